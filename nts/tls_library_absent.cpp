// The static build's stand-in for the TLS library: a static program can't
// open GnuTLS, and no static p11-kit exists to link it in, so an nts://
// server fails its key exchange with this line and the rest of the run goes on.
#include "nts/tls_library.h"

namespace quodlet {

tls_library_table tls_library;

int load_tls_library(std::string *error) {
    *error = "NTS is not part of this build (a static build holds no TLS library)";
    return 0;
}

} // namespace quodlet
