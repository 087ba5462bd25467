// The calls into GnuTLS that carry a time: the clock it judges certificates
// by, and a certificate's expiry. On 32-bit processors this program keeps a
// 64-bit time_t, while the GnuTLS it finds there may keep the C library's
// old 32-bit one (Debian 12's on armhf and armel does). nts/tls_time.cpp is
// compiled with the library's own time_t and is the one place such a value
// crosses, so that no 8-byte time is stored into a 4-byte slot. Where the
// library's time_t holds 32 bits, its certificate checks end on 2038-01-19:
// key exchanges are refused from then on (tls_time_holds).
#pragma once
#include <cstdint>
#include <gnutls/x509.h>

namespace quodlet {

// Resolves the time-carrying functions in the opened library. Returns the
// name of the first one missing, or nullptr when all are there.
const char *resolve_tls_time_functions(void *handle);

// Makes GnuTLS judge times by now(), in seconds since 1970.
void set_tls_clock(int64_t (*now)());

// A certificate's expiry in seconds since 1970; -1 when it can't be read.
int64_t tls_certificate_expiration(gnutls_x509_crt_t certificate);

// Whether the library's time_t can hold this many seconds since 1970.
bool tls_time_holds(int64_t seconds);

} // namespace quodlet
