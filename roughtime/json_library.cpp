#include "roughtime/json_library.h"

#include <dlfcn.h>
#include <pthread.h>

namespace quodlet {
namespace {

// Jansson 2's soname, the ABI its headers describe.
constexpr char jansson_soname[] = "libjansson.so.4";

int load_state = 0; // 0 not tried, 1 loaded, -1 failed
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;
json_functions functions;
std::string load_error;

template <typename F> bool find(void *handle, const char *name, F *function) {
    *function = reinterpret_cast<F>(dlsym(handle, name));
    if (*function != nullptr)
        return true;
    load_error =
        std::string("Roughtime needs the JSON library (") + jansson_soname + "), which lacks " + name;
    return false;
}

void load_once() {
    void *handle = dlopen(jansson_soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        load_error = std::string("Roughtime needs the JSON library (") + jansson_soname +
                     "), which can't be loaded: " + (why != nullptr ? why : "not found");
        load_state = -1;
        return;
    }
    json_functions &f = functions;
    if (!find(handle, "json_loadb", &f.loadb) || !find(handle, "json_delete", &f.destroy) ||
        !find(handle, "json_object_get", &f.object_get) || !find(handle, "json_array_size", &f.array_size) ||
        !find(handle, "json_array_get", &f.array_get) ||
        !find(handle, "json_string_value", &f.string_value) ||
        !find(handle, "json_string_length", &f.string_length) ||
        !find(handle, "json_integer_value", &f.integer_value) || !find(handle, "json_object", &f.object) ||
        !find(handle, "json_array", &f.array) || !find(handle, "json_string", &f.string) ||
        !find(handle, "json_object_set_new", &f.object_set_new) ||
        !find(handle, "json_array_append_new", &f.array_append_new) ||
        !find(handle, "json_dumps", &f.dumps)) {
        dlclose(handle);
        load_state = -1;
        return;
    }
    load_state = 1;
    // cppcheck-suppress resourceLeak // the library stays loaded for the process: its documents are used to
    // the end
}

} // namespace

const json_functions *load_json(std::string *error) {
    pthread_mutex_lock(&load_lock);
    if (load_state == 0)
        load_once();
    const json_functions *loaded = load_state > 0 ? &functions : nullptr;
    if (load_state < 0 && error != nullptr)
        *error = load_error;
    pthread_mutex_unlock(&load_lock);
    return loaded;
}

} // namespace quodlet
