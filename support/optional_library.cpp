#include "support/optional_library.h"

#include <dlfcn.h>
#include <pthread.h>

namespace quodlet {
namespace {

// One lock for every such library: loads are rare and short. A POSIX mutex:
// std::mutex would bring the C++ library's error categories into every run.
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void *optional_library::symbol(void *handle, const char *name) {
    return dlsym(handle, name);
}

bool optional_library::load(resolver resolve, std::string *error) {
    pthread_mutex_lock(&load_lock);
    if (state_ == 0) {
        const std::string whose = std::string(needed_by_) + " (" + soname_ + "), which ";
        void *handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            error_ = whose + "can't be loaded: " + (why != nullptr ? why : "not found");
            state_ = -1;
        } else if (const char *missing = resolve(handle); missing != nullptr) {
            error_ = whose + "lacks " + missing;
            dlclose(handle);
            state_ = -1;
        } else {
            state_ = 1;
            // cppcheck-suppress resourceLeak // the library stays loaded for the process: what it returns is
            // used to the end
        }
    }
    const bool loaded = state_ > 0;
    if (!loaded && error != nullptr)
        *error = error_;
    pthread_mutex_unlock(&load_lock);
    return loaded;
}

} // namespace quodlet
