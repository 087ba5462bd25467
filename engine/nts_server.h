// nts:// servers: the key exchange, then a server record for the address it
// negotiated, holding the keys and cookies that its requests and replies use.
#pragma once
#include "nts/nts_ke.h"
#include <cstdint>
#include <string>
#include <vector>

namespace quodlet {

struct server_rec;
struct nts_renewal;

// Where an nts:// record's keys came from, and whether its one fresh key
// exchange of the run is still to be had.
struct nts_origin {
    std::string host;
    uint16_t port = 0;
    bool lost_after_nak = false;    // a request of the series went unanswered after a NAK
    bool renewed = false;           // the run's fresh key exchange has been started
    nts_renewal *running = nullptr; // that exchange, while it has not been taken up
    std::string key_hash;           // SHA-256 of the key-exchange server's public key; empty: not known
    // Non-zero: the end of validity of a certificate of its chain, which
    // ended before the kept floor (but after the build date). Such a server
    // still speaks in the agreement that may lower the floor; it is refused
    // when the floor stays above that date, with refusal.
    int64_t certificate_expires = 0;
    std::string refusal;
};

// Whether the record's certificate ended before the run's floor, as it
// stands after the agreement; the refusal is logged the first time.
bool nts_certificate_refused_at_floor(const server_rec *record);

// Test seam: the key exchange the engine calls, nts_key_exchange unless a
// test puts a stand-in in its place (to hand the engine keys and cookies for
// the lab's responder).
extern int (*nts_key_exchange_call)(const std::string &host, uint16_t port, int family, int timeout_ms,
                                    nts_ke_result *result, std::string *error, nts_ke_heard *heard);

// A stand-in is called from threads of the run, beside the exchange loop.

// Every server name of the arguments from first to argc - 1 looked up at
// once under the run's one limit (support/name_lookup.h), then the key
// exchanges of every nts:// argument, all at once under one time limit,
// except for servers whose keys and cookies were kept by an earlier run,
// then the NTP servers those exchanges named; resolve_nts_server and
// resolve_server then take their outcomes.
void exchange_nts_keys(int argc, char **argv, int first);

// The names a run looks up first, for the arguments from first to argc - 1:
// every plain server's, and every nts:// server's key-exchange host.
std::vector<std::string> server_names_to_look_up(int argc, char **argv, int first);

// After the run: the keys and cookies each nts:// server has left are kept
// in the state folder (when there is one) for the next run; a server that
// refused our cookies loses its entry.
void keep_nts_cookies();

// 0 for an argument that is not nts:// (a plain server). Otherwise 1, with
// either a record added, or one message naming the server and the cause.
int resolve_nts_server(const char *argument);

// The key exchange's time limit for a reply timeout of that many ticks.
int nts_key_exchange_timeout_ms(int reply_timeout_ticks);

// The one fresh key exchange a record may have in a run, once its series
// ended with requests lost after a NAK. It runs on a thread of its own,
// beside the exchange loop and every other such exchange, and all of them
// share one time limit: five reply timeouts from the first one's start.
// Returns -1 while it runs (ask again at the next tick); 1 when new keys
// and cookies are in place (and the record's address is the one the
// exchange named), the series to be made anew; 0 when none is due or it
// failed, with the cause logged, the record's keys and cookies then left
// as they were.
int nts_renew_keys(server_rec *record);

// Whether the record's fresh key exchange is still running.
bool nts_renewal_running(const server_rec *record);

} // namespace quodlet
