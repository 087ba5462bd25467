#include "roughtime/ed25519_library.h"

#include <dlfcn.h>
#include <pthread.h>

namespace quodlet {
namespace {

// The soname of Nettle 3.6 and later's public-key half, the ABI its headers describe.
constexpr char hogweed_soname[] = "libhogweed.so.6";

int load_state = 0; // 0 not tried, 1 loaded, -1 failed
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;
ed25519_verify_function verify = nullptr;
std::string load_error;

void load_once() {
    void *handle = dlopen(hogweed_soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        load_error = std::string("Roughtime needs Nettle's public-key library (") + hogweed_soname +
                     "), which can't be loaded: " + (why != nullptr ? why : "not found");
        load_state = -1;
        return;
    }
    verify = reinterpret_cast<ed25519_verify_function>(dlsym(handle, "nettle_ed25519_sha512_verify"));
    if (verify == nullptr) {
        load_error = std::string("Roughtime needs Nettle's public-key library (") + hogweed_soname +
                     "), which lacks nettle_ed25519_sha512_verify";
        dlclose(handle);
        load_state = -1;
        return;
    }
    load_state = 1;
    // cppcheck-suppress resourceLeak // the library stays loaded for the process: its check is used to the
    // end
}

} // namespace

ed25519_verify_function load_ed25519(std::string *error) {
    pthread_mutex_lock(&load_lock);
    if (load_state == 0)
        load_once();
    ed25519_verify_function loaded = verify;
    if (load_state < 0 && error != nullptr)
        *error = load_error;
    pthread_mutex_unlock(&load_lock);
    return loaded;
}

} // namespace quodlet
