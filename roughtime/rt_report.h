// The RFC's malfeasance report: the chained requests and replies, in the
// order received, each with the blind its nonce was made with and the key
// the server was expected to sign with. Kept in the state folder, so that
// the proof that a server lied outlives the run that met it.
#pragma once
#include "roughtime/rt_chain.h"

#include <string>
#include <vector>

namespace quodlet {

constexpr int rt_reports_kept = 10;

// {"responses": [{"rand", "publicKey", "request", "response"}, ...]}, all
// values in base64; "rand" left out of the first.
std::string rt_report_json(const std::vector<rt_exchange> &exchanges);

// Reads a report again: every reply verifies against its request and key,
// every nonce after the first is H(previous reply || rand), and some
// earlier reply lies wholly after a later one. False with *why otherwise.
bool rt_report_proves_contradiction(const std::string &json, std::string *why);

// Writes the report as roughtime-malfeasance-N.json (mode 0600), N one more
// than the last report's, and removes the one ten reports older. Nothing
// without a state folder, nor for an empty text (no JSON library to make it).
void rt_keep_report(const std::string &json);

} // namespace quodlet
