// The static build's way to JSON: a static program can't open a shared
// library of its own, so Jansson's archive is linked in.
#include "roughtime/json_library.h"

namespace quodlet {

const json_functions *load_json(std::string *) {
    static const json_functions linked = {
        json_loadb,        json_delete,         json_object_get,       json_array_size, json_array_get,
        json_string_value, json_string_length,  json_integer_value,    json_object,     json_array,
        json_string,       json_object_set_new, json_array_append_new, json_dumps};
    return &linked;
}

} // namespace quodlet
