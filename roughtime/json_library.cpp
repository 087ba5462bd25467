#include "roughtime/json_library.h"
#include "support/optional_library.h"

namespace quodlet {
namespace {

// Jansson 2's soname, the ABI its headers describe.
optional_library jansson("libjansson.so.4", "Roughtime needs the JSON library");
json_functions functions;

template <typename F> bool find(void *handle, const char *name, F *function, const char **missing) {
    *function = reinterpret_cast<F>(optional_library::symbol(handle, name));
    if (*function == nullptr)
        *missing = name;
    return *function != nullptr;
}

const char *resolve(void *handle) {
    json_functions &f = functions;
    const char *missing = nullptr;
    if (!find(handle, "json_loadb", &f.loadb, &missing) ||
        !find(handle, "json_delete", &f.destroy, &missing) ||
        !find(handle, "json_object_get", &f.object_get, &missing) ||
        !find(handle, "json_array_size", &f.array_size, &missing) ||
        !find(handle, "json_array_get", &f.array_get, &missing) ||
        !find(handle, "json_string_value", &f.string_value, &missing) ||
        !find(handle, "json_string_length", &f.string_length, &missing) ||
        !find(handle, "json_integer_value", &f.integer_value, &missing) ||
        !find(handle, "json_object", &f.object, &missing) ||
        !find(handle, "json_array", &f.array, &missing) ||
        !find(handle, "json_string", &f.string, &missing) ||
        !find(handle, "json_object_set_new", &f.object_set_new, &missing) ||
        !find(handle, "json_array_append_new", &f.array_append_new, &missing) ||
        !find(handle, "json_dumps", &f.dumps, &missing))
        return missing;
    return nullptr;
}

} // namespace

const json_functions *load_json(std::string *error) {
    return jansson.load(resolve, error) ? &functions : nullptr;
}

} // namespace quodlet
