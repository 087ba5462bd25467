// Compiled with the C library's default time_t, the one GnuTLS was built
// with (the build undoes _TIME_BITS=64 for this file alone): every time_t
// below is the library's. C headers and <limits> only, so that nothing of
// the C++ library that carries a time is seen here with another time_t.
#include "nts/tls_time.h"

#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <limits>
#include <time.h>

namespace quodlet {
namespace {

decltype(&::gnutls_global_set_time_function) set_time_function = nullptr;
decltype(&::gnutls_x509_crt_get_expiration_time) get_expiration_time = nullptr;
int64_t (*clock_source)() = nullptr;

// A clock past what the library's time_t holds is never handed over: key
// exchanges are refused before then (tls_time_holds); the limit is kept
// here all the same, so that no value wraps.
time_t library_time(time_t *out) {
    int64_t now = clock_source != nullptr ? clock_source() : -1;
    time_t held = tls_time_holds(now) ? static_cast<time_t>(now) : std::numeric_limits<time_t>::max();
    if (out != nullptr)
        *out = held;
    return held;
}

} // namespace

const char *resolve_tls_time_functions(void *handle) {
    set_time_function =
        reinterpret_cast<decltype(set_time_function)>(dlsym(handle, "gnutls_global_set_time_function"));
    if (set_time_function == nullptr)
        return "gnutls_global_set_time_function";
    get_expiration_time =
        reinterpret_cast<decltype(get_expiration_time)>(dlsym(handle, "gnutls_x509_crt_get_expiration_time"));
    if (get_expiration_time == nullptr)
        return "gnutls_x509_crt_get_expiration_time";
    return nullptr;
}

void set_tls_clock(int64_t (*now)()) {
    clock_source = now;
    set_time_function(library_time);
}

int64_t tls_certificate_expiration(gnutls_x509_crt_t certificate) {
    time_t expires = get_expiration_time(certificate);
    return expires == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(expires);
}

bool tls_time_holds(int64_t seconds) {
    return seconds >= std::numeric_limits<time_t>::min() && seconds <= std::numeric_limits<time_t>::max();
}

} // namespace quodlet
