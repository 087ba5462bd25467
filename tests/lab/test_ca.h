// A private certificate authority made by the test itself with certtool:
// the authority for SSL_CERT_FILE and server certificates it signs, genuine
// or odd (another name, validity times in the past).
#pragma once
#include <string>
#include <vector>

namespace lab {

struct CertificateOptions {
    std::vector<std::string> ip_addresses = {"127.0.0.2", "::1"};
    std::vector<std::string> dns_names = {"localhost"};
    // "YYYY-MM-DD HH:MM:SS" UTC; empty: from the moment it is made, for 30 days.
    std::string not_before, not_after;
};

struct IssuedCertificate {
    std::string cert; // PEM file of the server's certificate
    std::string key;  // PEM file of its private key
};

class TestCa {
public:
    // validity: the authority's own times; empty ones: from now, for 60 days.
    explicit TestCa(const std::string &name = "Zorvel lab authority",
                    const CertificateOptions &validity = {});
    ~TestCa(); // removes every file it made
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    bool ok() const { return ok_; }
    const std::string &ca_file() const { return ca_cert_; } // PEM, for SSL_CERT_FILE
    // A new server key and a certificate signed by this authority. False
    // (with certtool's output on standard error) when certtool fails.
    bool issue(const CertificateOptions &options, IssuedCertificate *issued);

private:
    bool run_certtool(const std::vector<std::string> &args);
    std::string file(const std::string &name);

    std::string dir_;
    std::string ca_key_, ca_cert_;
    std::vector<std::string> files_;
    int issued_ = 0;
    bool ok_ = false;
};

// Whether certtool (gnutls-bin) is installed.
bool certtool_available();

} // namespace lab
