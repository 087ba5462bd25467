// A TLS server that is not an NTS server: GnuTLS's own gnutls-serv, started
// as a child of the test, for the handshakes chronyd never gets wrong (an
// older TLS version, another application protocol or none).
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace lab {

struct TlsPeerOptions {
    int port = 4470; // gnutls-serv listens on every address of the namespace
    std::string cert, key;
    std::string priority;          // e.g. "NORMAL:-VERS-ALL:+VERS-TLS1.2"; empty: its default
    std::vector<std::string> alpn; // protocols it accepts; with alpn_fatal it refuses any other
    bool alpn_fatal = false;
};

class TlsPeer {
public:
    explicit TlsPeer(const TlsPeerOptions &options);
    ~TlsPeer(); // kills and reaps it
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    // Waits until 127.0.0.1:port takes a connection.
    bool wait_ready(double seconds = 60);

private:
    TlsPeerOptions options_;
    pid_t pid_ = -1;
};

bool gnutls_serv_available();

} // namespace lab
