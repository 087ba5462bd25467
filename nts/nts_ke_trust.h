// The certificate side of the key exchange: which authorities are trusted,
// how the validity times are judged when the clock is known to be wrong, and
// the cause named when a certificate is refused.
#pragma once
#include "nts/tls_library.h"
#include <cstdint>
#include <ctime>
#include <string>

namespace quodlet {

// The trust store: the PEM file named by SSL_CERT_FILE when that is set,
// else the system's. Returns 0 with *cause when it holds no certificate.
int load_trust_store(gnutls_certificate_credentials_t credentials, std::string *cause);

// Chooses how the validity times are checked. A clock at or after the run's
// floor (support/floor.h, the build date unless raised): the standard check
// (by GnuTLS, against that clock). A clock before it
// (or unreadable): GnuTLS checks chain and name without times, the line
// saying so is logged, and 1 is returned: the caller must then pass the
// handshake's certificates through check_times_against_floor. With a time
// known from Roughtime (support/known_time.h), no line and no wrong-clock
// mode: GnuTLS checks at its start, and 1 is returned for the check at its end.
int apply_clock_policy(gnutls_certificate_credentials_t credentials, const std::string &host);

// Whether GnuTLS can judge certificates at the clock's time: not past
// 2038-01-19 where the library keeps a 32-bit time_t (nts/tls_time.h).
// Returns 0 with *cause saying so when it can't.
int clock_within_tls_time(std::string *cause);

// Refuses (0, *cause) when a certificate of the chain expired before floor
// (the run's, or the build date; with a time known from Roughtime: expires
// before its end): those the server sent and the authorities of the trust
// store above them, the trusted root included. Their start of validity is
// not judged here. earliest, when given, receives the earliest end of
// validity among those judged (all of them when none was refused).
int check_times_against_floor(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                              int64_t floor, std::string *cause, int64_t *earliest = nullptr);

// SHA-256 of the SubjectPublicKeyInfo of the server's own certificate, the
// first one it sent: what tells two key-exchange servers apart, whatever
// their names. Empty when it can't be read.
std::string server_key_hash(gnutls_session_t session);

// The cause of a refused certificate, from GnuTLS's verification status.
std::string certificate_refusal_text(unsigned status, const std::string &host);

} // namespace quodlet
