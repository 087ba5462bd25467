/*
 * Reads a JSON list of servers from the file an environment variable names, and keeps the entries
 * this program can talk to. Faults are handled on two levels: a damaged document fails the whole
 * list, while a well-formed entry that can't be used is left out with a line saying why.
 * rt_parse_server_list works on text alone and hands those lines back; rt_read_server_list adds
 * the file and the log. Without the variable the list stays empty and nothing is logged.
 */
#include "roughtime/server_list.h"
#include "roughtime/json_library.h"
#include "support/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nettle/base64.h>

namespace quodlet {
namespace {

constexpr char list_variable[] = "QUODLET_ROUGHTIME";
constexpr size_t list_limit = 1 << 20; // bytes: far more than any list of servers
constexpr int level_warning = 4;
constexpr char draft_version_name[] = "IETF-Roughtime"; // the drafts' 0x8000000c

bool decode_key(const std::string &text, uint8_t key[rt_key_length]) {
    // The macro gives 48 here, used as a limit on characters: the 44 of a 32-byte key fit, and
    // whatever passes decodes to fewer bytes than the buffer holds.
    if (text.size() > BASE64_DECODE_LENGTH(64))
        return false;
    uint8_t out[BASE64_DECODE_LENGTH(64) + 1];
    size_t length = sizeof out;
    base64_decode_ctx context;
    base64_decode_init(&context);
    if (!base64_decode_update(&context, &length, out, text.size(), text.c_str()) ||
        !base64_decode_final(&context) || length != rt_key_length)
        return false;
    // Copied only after the length was found to be exact, so a refused text leaves key untouched.
    std::memcpy(key, out, rt_key_length);
    return true;
}

bool read_version(const json_functions &j, const json_t *value, uint32_t *version) {
    if (json_is_string(value) && std::strcmp(j.string_value(value), draft_version_name) == 0) {
        *version = rt_version_draft;
        return true;
    }
    // Negative numbers are turned away before the cast to unsigned. The compare is made in 64
    // bits, so that 4294967297 isn't cut down to 1 and taken for the RFC's version.
    if (json_is_integer(value) && j.integer_value(value) >= 0) {
        uint64_t number = static_cast<uint64_t>(j.integer_value(value));
        if (number == rt_version_rfc || number == rt_version_draft) {
            *version = static_cast<uint32_t>(number);
            return true;
        }
    }
    return false;
}

// "host:port", "[v6 address]:port".
bool split_address(const std::string &text, std::string *host, uint16_t *port) {
    // The last colon is the one before the port; those of a v6 address stay in the host part.
    size_t colon = text.rfind(':');
    // Refuses a missing colon, an empty host, an empty port and a port of more than five
    // characters, which also keeps the sum below from overflowing. In "a:65535" colon + 6 is 7,
    // the text's size, and it passes; "a:123456" has size 8 and doesn't.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
        return false;
    std::string name = text.substr(0, colon);
    if (name.front() == '[') {
        // "[::1]:2002" gives the name "[::1]" and then "::1"; "[]" is too short to hold an
        // address.
        if (name.size() < 3 || name.back() != ']')
            return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        // A v6 address without brackets is refused, since its last group can't be told from a
        // port.
        return false;
    }
    unsigned long number = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (number == 0 || number > 65535)
        return false;
    *host = name;
    *port = static_cast<uint16_t>(number);
    return true;
}

// A string member's text; "" when it is missing or not a string.
std::string text_of(const json_functions &j, const json_t *object, const char *key) {
    const json_t *value = j.object_get(object, key);
    if (!json_is_string(value))
        return "";
    return std::string(j.string_value(value), j.string_length(value));
}

// Takes the first UDP address that can be split and passes over the others, malformed ones
// included. split_address writes only on success, so a rejected address leaves no trace in server.
bool first_udp_address(const json_functions &j, const json_t *addresses, rt_server *server) {
    if (!json_is_array(addresses))
        return false;
    for (size_t i = 0; i < j.array_size(addresses); ++i) {
        const json_t *address = j.array_get(addresses, i);
        if (!json_is_object(address) || !json_is_string(j.object_get(address, "protocol")) ||
            !json_is_string(j.object_get(address, "address")))
            continue;
        if (text_of(j, address, "protocol") == "udp" &&
            split_address(text_of(j, address, "address"), &server->host, &server->port))
            return true;
    }
    return false;
}

// Reads one entry, or says in *why why it is left out.
bool read_server(const json_functions &j, const json_t *entry, size_t position, rt_server *server,
                 std::string *why) {
    std::string name = text_of(j, entry, "name");
    std::string shown = name.empty() ? "number " + std::to_string(position + 1) : name;
    // The name ends up in log lines, so control characters, line breaks among them, become
    // question marks. The server keeps this cleaned name too.
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    server->name = shown;
    std::string type = text_of(j, entry, "publicKeyType");
    // From here on each test can leave server half filled; the caller drops it when the result is
    // false.
    if (type != "ed25519") {
        *why = "Roughtime server " + shown + " skipped: its key type is not ed25519";
        return false;
    }
    if (!decode_key(text_of(j, entry, "publicKey"), server->key)) {
        *why = "Roughtime server " + shown + " skipped: its public key is not 32 bytes of base64";
        return false;
    }
    if (!read_version(j, j.object_get(entry, "version"), &server->version)) {
        *why = "Roughtime server " + shown + " skipped: it speaks no version this program offers";
        return false;
    }
    if (!first_udp_address(j, j.object_get(entry, "addresses"), server)) {
        *why = "Roughtime server " + shown + " skipped: it has no UDP address of the form host:port";
        return false;
    }
    return true;
}

bool read_file(const char *path, std::string *text, std::string *error) {
    // The "e" opens the file close-on-exec, so that a program started meanwhile doesn't inherit
    // it.
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        text->append(block, got);
        // Tested after each block, so the text never grows more than one block past the limit,
        // even for a file that has no end.
        if (text->size() > list_limit) {
            std::fclose(file);
            *error = "larger than 1 MB";
            return false;
        }
    }
    // Asked before fclose, after which the stream may no longer be used.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        *error = "read error";
    return !failed;
}

} // namespace

bool rt_parse_server_list(const std::string &text, std::vector<rt_server> *servers, std::string *error,
                          std::vector<std::string> *skipped) {
    // servers starts empty, but skipped is only added to, so the caller passes a fresh one.
    servers->clear();
    const json_functions *functions = load_json(error);
    if (functions == nullptr)
        return false;
    const json_functions &j = *functions;
    json_error_t parse_error;
    json_document list(j.loadb(text.data(), text.size(), 0, &parse_error), json_release{functions});
    if (!list) {
        *error = "not JSON";
        return false;
    }
    const json_t *entries = j.object_get(list.get(), "servers");
    if (!json_is_array(entries)) {
        *error = "no \"servers\" list";
        return false;
    }
    for (size_t i = 0; i < j.array_size(entries); ++i) {
        const json_t *entry = j.array_get(entries, i);
        if (!json_is_object(entry)) {
            // An entry that isn't an object counts as damage to the whole list, so the servers
            // read before it are dropped too.
            servers->clear();
            *error = "server number " + std::to_string(i + 1) + " is not an object";
            return false;
        }
        rt_server server;
        std::string why;
        if (read_server(j, entry, i, &server, &why))
            servers->push_back(server);
        else
            skipped->push_back(why);
    }
    return true;
}

bool rt_read_server_list(std::vector<rt_server> *servers) {
    servers->clear();
    // secure_getenv gives null in a program running with raised privileges, such as set-user-ID,
    // so there the variable has no effect.
    const char *path = secure_getenv(list_variable);
    if (path == nullptr || *path == '\0')
        return false;
    std::string text, error;
    std::vector<std::string> skipped;
    // The library is tried before the file, so that the log line gives the missing library as the
    // reason rather than calling the list damaged.
    if (load_json(&error) == nullptr || !read_file(path, &text, &error)) {
        log_msg(level_warning, "Roughtime server list %s can't be read (%s): no Roughtime in this run", path,
                error.c_str());
        return false;
    }
    if (!rt_parse_server_list(text, servers, &error, &skipped)) {
        log_msg(level_warning, "Roughtime server list %s is damaged (%s): no Roughtime in this run", path,
                error.c_str());
        servers->clear();
        return false;
    }
    for (const auto &line : skipped)
        log_msg(level_warning, "%s", line.c_str());
    // False as well when the list was sound but no entry could be used; the lines above have then
    // said why for each one skipped.
    return !servers->empty();
}

} // namespace quodlet
