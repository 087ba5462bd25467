// The checks a Roughtime reply passes before its time is believed. Each
// refusal names its own reason, so that a log (and a test) tells a forged
// signature from a reply to someone else's request.
#pragma once
#include "roughtime/rt_request.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quodlet {

enum class rt_refusal {
    none,
    library,             // no Ed25519: the library can't be loaded
    request,             // our own request can't be read (a damaged report)
    longer_than_request, // a reply must never amplify its request
    frame,
    header,
    missing_tag,
    field_length,
    type,
    nonce,
    delegation_signature,
    response_signature,
    outside_delegation,
    radius,
    path_length,
    path_too_long,
    index_bits,
    root,
    version_not_offered,
    version_not_listed,
};

// One line's worth: "the reply's TYPE is not 1".
const char *rt_refusal_text(rt_refusal refusal);

constexpr size_t rt_max_path_steps = 32;

struct rt_reading {
    uint64_t midpoint = 0; // seconds since 1970, UTC, as the server signed it
    uint32_t radius = 0;   // seconds
    uint32_t version = 0;
    uint64_t valid_from = 0; // the delegation's MINT and MAXT
    uint64_t valid_until = 0;
};

// Checks reply against the request packet it answers and the server's
// long-term key. When the library can't be loaded, *library_error (when
// given) says why.
rt_refusal rt_check_reply(const uint8_t *reply, size_t reply_length, const uint8_t *request,
                          size_t request_length, const uint8_t key[rt_key_length], rt_reading *reading,
                          std::string *library_error = nullptr);

} // namespace quodlet
