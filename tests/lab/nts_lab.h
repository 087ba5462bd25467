// What the NTS tests share: the lab's authorities with the certificates the
// tests ask for, made once per suite (certtool takes a moment per key), a
// fixture that trusts the lab's authority through SSL_CERT_FILE, and chronyd
// serving NTS under one of those certificates.
#pragma once
#include "tests/lab/chrony_peer.h"
#include "tests/lab/test_ca.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace lab {

struct NtsCertificates {
    TestCa authority{"Zorvel lab authority"};
    TestCa stranger{"Zorvel lab stranger"};
    // An authority whose own validity ended on 2021-01-01.
    TestCa expired_authority{"Zorvel lab expired authority",
                             {{}, {}, "2020-01-01 00:00:00", "2021-01-01 00:00:00"}};
    // genuine: for 127.0.0.2, ::1 and localhost; untrusted: the same names
    // from the stranger; wrong_name: for 127.0.0.9 and elsewhere.example;
    // expired: 2020 to 2021; not_yet_valid: 2040 to 2041; under_expired_root:
    // valid from now, from the expired authority.
    IssuedCertificate genuine, untrusted, wrong_name, expired, not_yet_valid, under_expired_root;
    bool ok = false;
    NtsCertificates();
};

class NtsLabTest : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;    // trusts the lab's authority
    void TearDown() override; // and forgets it

    // chronyd on address serving NTS with this certificate, answering;
    // ntp_server: the NTP server its key exchange names, when not itself.
    static std::unique_ptr<ChronyPeer> start_chronyd(const IssuedCertificate &certificate,
                                                     const std::string &address = "127.0.0.2",
                                                     const std::string &ntp_server = "");

    static NtsCertificates *certificates;
};

} // namespace lab
