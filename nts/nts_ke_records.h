// The records of the NTS key exchange (RFC 8915, section 4): the request we
// send and the reading of the server's answer, apart from TLS so that every
// odd answer can be tried on bytes alone.
#pragma once
#include "nts/nts_ke.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quodlet {

constexpr uint16_t nts_next_protocol_ntpv4 = 0;
constexpr int nts_max_cookie_length = 512; // bytes; real servers hand out 100-200

// Next Protocol NTPv4, AEAD AES-SIV-CMAC-256, End of Message.
std::vector<uint8_t> nts_ke_request();

enum nts_ke_answer_status {
    nts_ke_answer_refused = -1,   // *error holds the cause
    nts_ke_answer_incomplete = 0, // no End of Message yet: read more
    nts_ke_answer_complete = 1,
};

// Reads the server's records in data[0, length). Fills result's aead,
// cookies, warnings and, when the server names them, ntp_host and ntp_port
// (the caller sets their defaults first). It reads from the start on every
// call, so the caller hands it all the bytes received so far each time.
nts_ke_answer_status nts_ke_parse_answer(const uint8_t *data, size_t length, nts_ke_result *result,
                                         std::string *error);

} // namespace quodlet
