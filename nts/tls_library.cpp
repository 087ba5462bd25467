#include "nts/tls_library.h"
#include "nts/tls_time.h"
#include "support/known_time.h"
#include "support/optional_library.h"
#include "support/sysclock.h"

#include <cmath>

namespace quodlet {
namespace {

// The soname of GnuTLS 3.x, the ABI these headers describe.
optional_library gnutls("libgnutls.so.30", "NTS needs the GnuTLS library");

// Certificate validity times are judged against the clock the rest of the
// program sees, through the clock seam, so that tests can set it; when the
// clock was lost and Roughtime servers agreed on the time, at the start of
// what they agreed on (nts/nts_ke_trust.cpp judges the end).
int64_t seam_seconds() {
    double earliest = 0, latest = 0;
    if (known_time_now(&earliest, &latest))
        return static_cast<int64_t>(std::floor(earliest));
    return static_cast<int64_t>(sysclock_now());
}

const char *resolve_all(void *handle) {
#define QUODLET_TLS_RESOLVE(name)                                                                            \
    tls_library.name = reinterpret_cast<decltype(&::name)>(optional_library::symbol(handle, #name));         \
    if (tls_library.name == nullptr) {                                                                       \
        tls_library = {};                                                                                    \
        return #name;                                                                                        \
    }
    QUODLET_TLS_FUNCTIONS(QUODLET_TLS_RESOLVE)
#undef QUODLET_TLS_RESOLVE
    if (const char *missing = resolve_tls_time_functions(handle); missing != nullptr) {
        tls_library = {};
        return missing;
    }
    set_tls_clock(seam_seconds);
    return nullptr;
}

} // namespace

tls_library_table tls_library;

int load_tls_library(std::string *error) {
    return gnutls.load(resolve_all, error) ? 1 : 0;
}

} // namespace quodlet
