// JSON, from Jansson: the server list is read and the malfeasance report
// written with it. Only Roughtime needs them, so the distribution build opens
// the library with dlopen when a list is read or a report made, as Nettle's
// public-key library is opened for the signatures, and a run that asks no
// Roughtime never maps it; the static build links the library's archive in.
// The callers use the functions through this table alone (the header's own
// inline helpers name the library's symbols, so they are left unused).
#pragma once
#include <jansson.h>
#include <memory>
#include <string>

namespace quodlet {

struct json_functions {
    json_t *(*loadb)(const char *buffer, size_t length, size_t flags, json_error_t *error);
    void (*destroy)(json_t *value); // json_delete: a document's root, held once
    json_t *(*object_get)(const json_t *object, const char *key);
    size_t (*array_size)(const json_t *array);
    json_t *(*array_get)(const json_t *array, size_t index);
    const char *(*string_value)(const json_t *string);
    size_t (*string_length)(const json_t *string);
    json_int_t (*integer_value)(const json_t *integer);
    json_t *(*object)();
    json_t *(*array)();
    json_t *(*string)(const char *text);
    int (*object_set_new)(json_t *object, const char *key, json_t *value);
    int (*array_append_new)(json_t *array, json_t *value);
    char *(*dumps)(const json_t *value, size_t flags);
};

// The library, loaded on the first call; nullptr with *error saying why when
// it can't be had (the same on every call).
const json_functions *load_json(std::string *error);

// A document's root, released whole when the holder goes.
struct json_release {
    const json_functions *functions;
    void operator()(json_t *value) const { functions->destroy(value); }
};
using json_document = std::unique_ptr<json_t, json_release>;

} // namespace quodlet
