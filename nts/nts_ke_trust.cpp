#include "nts/nts_ke_trust.h"
#include "nts/tls_time.h"
#include "support/floor.h"
#include "support/known_time.h"
#include "support/log.h"
#include "support/sysclock.h"

#include <cstdint>
#include <cstdlib>
#include <nettle/sha2.h>
#include <syslog.h>

namespace quodlet {
namespace {

const char *clock_day_text(time_t seconds) {
    return seconds == static_cast<time_t>(-1) ? "unknown" : day_text(seconds);
}

} // namespace

int load_trust_store(gnutls_certificate_credentials_t credentials, std::string *cause) {
    const char *file = getenv("SSL_CERT_FILE");
    int loaded = 0;
    if (file != nullptr && *file != '\0') {
        loaded = tls_library.gnutls_certificate_set_x509_trust_file(credentials, file, GNUTLS_X509_FMT_PEM);
        if (loaded <= 0)
            *cause = std::string("no trusted certificates in ") + file + " (SSL_CERT_FILE)";
    } else {
        loaded = tls_library.gnutls_certificate_set_x509_system_trust(credentials);
        if (loaded <= 0)
            *cause = "no trusted certificates in the system's store";
    }
    return loaded > 0 ? 1 : 0;
}

// A one-shot setter often runs exactly when the clock is wrong, and a wrong
// clock makes every certificate look expired or not yet valid. Where the
// clock reads before our own build date it is certainly wrong; the true time
// is then at least the build date, so a certificate still valid at the build
// date or later may be valid now. Chain and name are checked as always.
int apply_clock_policy(gnutls_certificate_credentials_t credentials, const std::string &host) {
    struct timeval now {};
    time_t clock = sysclock.get_time(&now) == 0 ? now.tv_sec : static_cast<time_t>(-1);
    // Roughtime servers agreed on the time (the clock was lost, or a
    // certificate was refused on its dates alone): GnuTLS checks both dates
    // at its start (nts/tls_library.cpp), check_times_against_floor the end
    // of validity at its end, so the certificate holds across all of it.
    if (known_time_held())
        return 1;
    int64_t floor = run_floor();
    if (floor == 0 || (clock != static_cast<time_t>(-1) && clock >= floor))
        return 0;
    tls_library.gnutls_certificate_set_verify_flags(credentials, GNUTLS_VERIFY_DISABLE_TIME_CHECKS);
    if (run_floor_origin() != nullptr)
        log_msg(LOG_WARNING,
                "NTS: the clock reads %s, before the floor %s kept in %s: the certificates of %s are "
                "checked against that floor",
                clock_day_text(clock), day_text(floor), run_floor_origin(), host.c_str());
    else
        log_msg(LOG_WARNING,
                "NTS: the clock reads %s, before this program's build date %s: the certificates of %s are "
                "checked against the build date",
                clock_day_text(clock), day_text(floor), host.c_str());
    return 1;
}

int clock_within_tls_time(std::string *cause) {
    struct timeval now {};
    if (sysclock.get_time(&now) != 0 || tls_time_holds(now.tv_sec))
        return 1;
    *cause = std::string("the clock reads ") + day_text(now.tv_sec) +
             ", past the last date this GnuTLS can check certificates at (2038-01-19)";
    return 0;
}

namespace {

constexpr int max_authorities = 16; // above the leaf: more than any real chain holds

// A floor and the earliest end of validity seen so far (0: none yet).
struct time_judgement {
    int64_t floor;
    int64_t earliest_end;
};

// Only the end of validity counts: with the clock known to be wrong, all
// that is known of the true time is that it is after the floor.
bool valid_after_floor(gnutls_x509_crt_t certificate, time_judgement *judged, std::string *cause) {
    int64_t expires = tls_certificate_expiration(certificate);
    if (expires == -1) {
        *cause = "can't read the server's certificate";
        return false;
    }
    if (judged->earliest_end == 0 || expires < judged->earliest_end)
        judged->earliest_end = expires;
    double earliest = 0, latest = 0;
    if (known_time_now(&earliest, &latest)) {
        if (static_cast<double>(expires) >= latest)
            return true;
        *cause = std::string("certificate expires on ") + day_text(expires) +
                 ", within the time Roughtime servers agreed on";
        return false;
    }
    if (expires < judged->floor) {
        bool kept = judged->floor > build_floor_seconds && run_floor_origin() != nullptr;
        *cause = std::string("certificate expired on ") + day_text(expires) +
                 (kept ? std::string(", before the floor kept in ") + run_floor_origin()
                       : std::string(", before this program's build date"));
        return false;
    }
    return true;
}

// The server's certificates, in the order sent; the last one stays for the
// caller (null when none could be read).
bool peers_valid_after_floor(const gnutls_datum_t *chain, unsigned count, time_judgement *judged,
                             gnutls_x509_crt_t *last, std::string *cause) {
    for (unsigned i = 0; i < count; ++i) {
        gnutls_x509_crt_t certificate = nullptr;
        if (tls_library.gnutls_x509_crt_init(&certificate) < 0) {
            *cause = "can't read the server's certificate";
            return false;
        }
        if (*last != nullptr)
            tls_library.gnutls_x509_crt_deinit(*last);
        *last = certificate;
        if (tls_library.gnutls_x509_crt_import(certificate, &chain[i], GNUTLS_X509_FMT_DER) < 0) {
            *cause = "can't read the server's certificate";
            return false;
        }
        if (!valid_after_floor(certificate, judged, cause))
            return false;
    }
    return true;
}

// The authorities above the chain come from the trust store, and a server
// need not send them: each one up to the root is judged as the chain is.
// The store owns what it hands out.
bool authorities_valid_after_floor(gnutls_certificate_credentials_t credentials, gnutls_x509_crt_t subject,
                                   time_judgement *judged, std::string *cause) {
    for (int depth = 0; depth < max_authorities; ++depth) {
        gnutls_x509_crt_t issuer = nullptr;
        if (tls_library.gnutls_certificate_get_issuer(credentials, subject, &issuer, 0) < 0)
            return true; // the chain ended in what the server sent, judged already
        if (!valid_after_floor(issuer, judged, cause))
            return false;
        if (tls_library.gnutls_x509_crt_check_issuer(issuer, issuer) != 0)
            return true; // self-signed: the root
        subject = issuer;
    }
    return true;
}

} // namespace

int check_times_against_floor(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                              int64_t floor, std::string *cause, int64_t *earliest) {
    time_judgement judged{floor, 0};
    unsigned count = 0;
    const gnutls_datum_t *chain = tls_library.gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0) {
        *cause = "server sent no certificate";
        return 0;
    }
    gnutls_x509_crt_t last = nullptr;
    bool valid = peers_valid_after_floor(chain, count, &judged, &last, cause) &&
                 authorities_valid_after_floor(credentials, last, &judged, cause);
    if (last != nullptr)
        tls_library.gnutls_x509_crt_deinit(last);
    if (earliest != nullptr)
        *earliest = judged.earliest_end;
    return valid ? 1 : 0;
}

std::string server_key_hash(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t *chain = tls_library.gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0)
        return "";
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_pubkey_t key = nullptr;
    std::string hash;
    // An RSA key of 16384 bits takes about 2 kB in this form.
    unsigned char info[8192];
    size_t length = sizeof info;
    if (tls_library.gnutls_x509_crt_init(&certificate) >= 0 &&
        tls_library.gnutls_x509_crt_import(certificate, &chain[0], GNUTLS_X509_FMT_DER) >= 0 &&
        tls_library.gnutls_pubkey_init(&key) >= 0 &&
        tls_library.gnutls_pubkey_import_x509(key, certificate, 0) >= 0 &&
        tls_library.gnutls_pubkey_export(key, GNUTLS_X509_FMT_DER, info, &length) >= 0) {
        struct sha256_ctx context;
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_init(&context);
        sha256_update(&context, length, info);
        sha256_digest(&context, sizeof digest, digest);
        hash.assign(reinterpret_cast<const char *>(digest), sizeof digest);
    }
    if (key != nullptr)
        tls_library.gnutls_pubkey_deinit(key);
    if (certificate != nullptr)
        tls_library.gnutls_x509_crt_deinit(certificate);
    return hash;
}

std::string certificate_refusal_text(unsigned status, const std::string &host) {
    if ((status & GNUTLS_CERT_SIGNER_NOT_FOUND) != 0)
        return "certificate not trusted (unknown authority)";
    if ((status & GNUTLS_CERT_SIGNER_NOT_CA) != 0)
        return "certificate not trusted (signer is not an authority)";
    if ((status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0)
        return "certificate does not match the name " + host;
    if ((status & GNUTLS_CERT_EXPIRED) != 0)
        return "certificate expired";
    if ((status & GNUTLS_CERT_NOT_ACTIVATED) != 0)
        return "certificate not yet valid";
    if ((status & GNUTLS_CERT_REVOKED) != 0)
        return "certificate revoked";
    if ((status & GNUTLS_CERT_INSECURE_ALGORITHM) != 0)
        return "certificate signed with an insecure algorithm";
    if ((status & GNUTLS_CERT_SIGNATURE_FAILURE) != 0)
        return "certificate signature does not verify";
    return "certificate not verified";
}

} // namespace quodlet
