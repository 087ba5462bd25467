#include "nts/tls_library.h"
#include "nts/tls_time.h"
#include "support/known_time.h"
#include "support/sysclock.h"

#include <cmath>

#include <dlfcn.h>
#include <pthread.h>

namespace quodlet {
namespace {

// The soname of GnuTLS 3.x, the ABI these headers describe.
constexpr char tls_soname[] = "libgnutls.so.30";

int load_state = 0; // 0 not tried, 1 loaded, -1 failed
// The key exchanges of a run start side by side. A POSIX mutex: std::mutex
// would bring the C++ library's error categories into every run.
pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;
std::string load_error;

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

bool resolve_all(void *handle) {
#define QUODLET_TLS_RESOLVE(name)                                                                            \
    tls_library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                            \
    if (tls_library.name == nullptr) {                                                                       \
        load_error = std::string("NTS needs the GnuTLS library (") + tls_soname + "), which lacks " #name;   \
        return false;                                                                                        \
    }
    QUODLET_TLS_FUNCTIONS(QUODLET_TLS_RESOLVE)
#undef QUODLET_TLS_RESOLVE
    if (const char *missing = resolve_tls_time_functions(handle); missing != nullptr) {
        load_error = std::string("NTS needs the GnuTLS library (") + tls_soname + "), which lacks " + missing;
        return false;
    }
    return true;
}

// Under load_lock.
int load_once(std::string *error) {
    if (load_state == 0) {
        void *handle = dlopen(tls_soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            load_error = std::string("NTS needs the GnuTLS library (") + tls_soname +
                         "), which can't be loaded: " + (why != nullptr ? why : "not found");
            load_state = -1;
        } else if (!resolve_all(handle)) {
            tls_library = {};
            dlclose(handle);
            load_state = -1;
        } else {
            set_tls_clock(seam_seconds);
            load_state = 1;
        }
    }
    if (load_state < 0)
        *error = load_error;
    return load_state > 0 ? 1 : 0;
}

} // namespace

tls_library_table tls_library;

int load_tls_library(std::string *error) {
    pthread_mutex_lock(&load_lock);
    int loaded = load_once(error);
    pthread_mutex_unlock(&load_lock);
    return loaded;
}

} // namespace quodlet
