// The Roughtime servers a run may ask, known by their long-term keys: the
// list file QUODLET_ROUGHTIME names, in the ecosystem's JSON form
// ({"servers": [{"name", "version", "publicKeyType", "publicKey",
// "addresses": [{"protocol", "address"}]}]}).
#pragma once
#include "roughtime/rt_request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quodlet {

struct rt_server {
    std::string name;
    uint32_t version = 0;
    uint8_t key[rt_key_length] = {};
    std::string host; // of its first UDP address; IPv6 without its brackets
    uint16_t port = 0;
};

// Reads the text of a list. False when it is damaged (*error says how, and
// no server is kept); a server this program can't ask is left out with a
// line in *skipped.
bool rt_parse_server_list(const std::string &text, std::vector<rt_server> *servers, std::string *error,
                          std::vector<std::string> *skipped);

// The list QUODLET_ROUGHTIME names (read with secure_getenv, so a program
// run with raised rights ignores it). False when none is named, or with
// one line when it can't be read or is damaged: no Roughtime then.
bool rt_read_server_list(std::vector<rt_server> *servers);

} // namespace quodlet
