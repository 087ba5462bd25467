// A real NTP server in the lab: chronyd, started as a child of the test and
// killed with it.
#pragma once
#include <string>
#include <sys/types.h>

namespace lab {

struct ChronyOptions {
    std::string address = "127.0.0.2"; // bindaddress; 127.0.0.2 and above, or an IPv6 address
    int stratum = 1;                   // "local stratum N"; 0 leaves the server unsynchronised
    double shift = 0;                  // seconds, through libfaketime (whole-second shifts are exact)
    std::string key_line;              // chronyd key file line, e.g. "5 MD5 ASCII:thekey"
    // NTS: with a certificate and its key (PEM files), chronyd also serves the
    // key exchange on nts_port (TCP; it binds the IPv6 wildcard there too).
    std::string nts_cert;
    std::string nts_key;
    int nts_port = 4460;
    std::string nts_ntp_server; // "ntsntpserver": the NTP server the key exchange names, if any
};

class ChronyPeer {
public:
    explicit ChronyPeer(const ChronyOptions &options = {});
    ~ChronyPeer(); // kills and reaps chronyd
    ChronyPeer(const ChronyPeer &) = delete;
    ChronyPeer &operator=(const ChronyPeer &) = delete;

    // Waits for the first reply to a client request (chronyd needs about
    // half a second) and, when it serves NTS, for its key-exchange port to
    // take a connection. False when it does not answer in time.
    bool wait_ready(double seconds = 60);
    const std::string &address() const { return options_.address; }
    pid_t pid() const { return pid_; }

private:
    ChronyOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
};

// Whether chronyd (and libfaketime, for shifted peers) can be found.
// The chronyd the lab runs: the one the setup unpacked into the project's
// cache, or $ZORVEL_CHRONYD.
std::string chronyd_path();
bool chronyd_available();
bool faketime_available();

} // namespace lab

// The tests that need a real peer fail without one rather than skip: the
// setup installs both, and a quiet skip would hide a missing install.
#define LAB_REQUIRE_CHRONYD()                                                                                \
    do {                                                                                                     \
        if (!lab::chronyd_available())                                                                       \
            GTEST_FAIL() << "chronyd is not unpacked (scripts/setup unpacks it)";                            \
    } while (0)
#define LAB_REQUIRE_FAKETIME()                                                                               \
    do {                                                                                                     \
        if (!lab::faketime_available())                                                                      \
            GTEST_FAIL() << "libfaketime is not installed (scripts/setup installs it)";                      \
    } while (0)

namespace lab {} // namespace lab
