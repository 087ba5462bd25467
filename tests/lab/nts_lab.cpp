/*
 * Makes the certificates for a whole test suite at once and trusts the lab's authority for the
 * length of a single test. Suite set-up fills the shared pointer only when certtool can run, so
 * SetUp checks certtool, then the pointer, then ok before it reads the authority's file name. A
 * test then hands one of the issued certificates to start_chronyd and owns the peer it gets back.
 */
#include "tests/lab/nts_lab.h"

#include <cstdlib>

namespace lab {

NtsCertificates::NtsCertificates() {
    CertificateOptions other_name;
    other_name.ip_addresses = {"127.0.0.9"};
    other_name.dns_names = {"elsewhere.example"};
    CertificateOptions past;
    past.not_before = "2020-01-01 00:00:00";
    past.not_after = "2021-01-01 00:00:00";
    CertificateOptions future;
    future.not_before = "2040-01-01 00:00:00";
    future.not_after = "2041-01-01 00:00:00";
    // The chain stops at the first failure, so ok is true only if all three authorities and all
    // six certificates were made.
    ok = authority.ok() && stranger.ok() && expired_authority.ok() && authority.issue({}, &genuine) &&
         stranger.issue({}, &untrusted) && expired_authority.issue({}, &under_expired_root) &&
         authority.issue(other_name, &wrong_name) && authority.issue(past, &expired) &&
         authority.issue(future, &not_yet_valid);
}

NtsCertificates *NtsLabTest::certificates = nullptr;

void NtsLabTest::SetUpTestSuite() {
    if (certtool_available())
        certificates = new NtsCertificates;
}

void NtsLabTest::TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
}

void NtsLabTest::SetUp() {
    ASSERT_TRUE(certtool_available()) << "certtool is not installed (scripts/setup installs it)";
    ASSERT_TRUE(certificates != nullptr && certificates->ok);
    setenv("SSL_CERT_FILE", certificates->authority.ca_file().c_str(), 1);
}

void NtsLabTest::TearDown() {
    unsetenv("SSL_CERT_FILE");
}

std::unique_ptr<ChronyPeer> NtsLabTest::start_chronyd(const IssuedCertificate &certificate,
                                                      const std::string &address,
                                                      const std::string &ntp_server) {
    ChronyOptions options;
    options.address = address;
    options.nts_cert = certificate.cert;
    options.nts_key = certificate.key;
    options.nts_ntp_server = ntp_server;
    auto peer = std::make_unique<ChronyPeer>(options);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void; the
    // caller gets the peer even if it did not become ready.
    EXPECT_TRUE(peer->wait_ready());
    return peer;
}

} // namespace lab
