// The keys and cookies of each nts:// server, kept between runs in the state
// folder (support/state_folder.h), so that a run after the first sends its
// first authenticated request at once, without a key exchange. Public NTS
// servers ask their clients to do just that.
#pragma once
#include "nts/nts_ke.h"
#include "nts/nts_packet.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace quodlet {

// Keys from an exchange older than this are not used again.
constexpr time_t nts_kept_keys_lifetime = 28 * 24 * 3600; // four weeks, in seconds

// A stored exchange date more than this after a clock that can be believed
// is no date at all: kept so, the keys would never age.
constexpr time_t nts_kept_future_slack = 24 * 3600; // a day, in seconds

// Takes the kept entry of the key-exchange server host:port, for a run
// whose time is now (the later of the clock and the floor; clock_known when
// the clock itself reads after the floor). 1 with result (the NTP server,
// the algorithm, the keys, up to wanted of the cookies, the key hash when
// the entry holds one: entries of earlier versions don't) and the time of
// its exchange; the cookies taken are gone from the file before this
// returns, all under the folder's lock, so that no other run sends one of
// them. 0 when a key exchange is needed: no entry, another server's, no
// cookie left, keys too old, a file that can't be rewritten, or one that is
// damaged (a date far past the clock counts so) or not the user's alone
// (those two say so in one line). Without an open state folder, 0.
int nts_store_take(const std::string &host, uint16_t port, time_t now, bool clock_known, int wanted,
                   nts_ke_result *result, time_t *exchanged_at);

// Replaces the entry of host:port with what state holds now, bound to that
// server and the NTP server ntp_host:ntp_port, with the hash of the
// key-exchange server's public key (when known), so that a run on kept
// cookies, which makes no handshake, can still tell servers apart. Cookies
// of the same keys still in the file (left for a run beside this one) stay
// after those of state, up to nts_max_cookies; an entry of a later exchange,
// written meanwhile by another run, is left as it is, unless its date is
// damage by nts_store_take's rule (now and clock_known as there). Written under a new name and
// renamed over the old one, so that a run that ends half-way leaves the old
// entry whole.
void nts_store_save(const std::string &host, uint16_t port, const std::string &ntp_host, uint16_t ntp_port,
                    time_t exchanged_at, const std::string &key_hash, const nts_state &state, time_t now,
                    bool clock_known);

// Removes the entry of host:port: its cookies are refused by the server.
void nts_store_forget(const std::string &host, uint16_t port);

} // namespace quodlet
