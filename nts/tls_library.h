// GnuTLS, opened at run time. Only the NTS key exchange needs TLS, and the
// library costs about 2.6 MB of resident memory, so a run that names no
// nts:// server never loads it: the first key exchange opens it with dlopen
// and resolves exactly the functions below (GnuTLS's headers give their
// types; the program is never linked with it). The two that carry a time
// are resolved and called in nts/tls_time.cpp alone.
#pragma once
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string>

namespace quodlet {

#define QUODLET_TLS_FUNCTIONS(X)                                                                             \
    X(gnutls_alert_get)                                                                                      \
    X(gnutls_alert_get_name)                                                                                 \
    X(gnutls_alpn_get_selected_protocol)                                                                     \
    X(gnutls_alpn_set_protocols)                                                                             \
    X(gnutls_bye)                                                                                            \
    X(gnutls_certificate_allocate_credentials)                                                               \
    X(gnutls_certificate_free_credentials)                                                                   \
    X(gnutls_certificate_get_issuer)                                                                         \
    X(gnutls_certificate_get_peers)                                                                          \
    X(gnutls_certificate_set_verify_flags)                                                                   \
    X(gnutls_certificate_set_x509_system_trust)                                                              \
    X(gnutls_certificate_set_x509_trust_file)                                                                \
    X(gnutls_credentials_set)                                                                                \
    X(gnutls_deinit)                                                                                         \
    X(gnutls_error_is_fatal)                                                                                 \
    X(gnutls_handshake)                                                                                      \
    X(gnutls_init)                                                                                           \
    X(gnutls_prf_rfc5705)                                                                                    \
    X(gnutls_priority_set_direct)                                                                            \
    X(gnutls_pubkey_deinit)                                                                                  \
    X(gnutls_pubkey_export)                                                                                  \
    X(gnutls_pubkey_import_x509)                                                                             \
    X(gnutls_pubkey_init)                                                                                    \
    X(gnutls_protocol_get_version)                                                                           \
    X(gnutls_record_check_pending)                                                                           \
    X(gnutls_record_get_direction)                                                                           \
    X(gnutls_record_recv)                                                                                    \
    X(gnutls_record_send)                                                                                    \
    X(gnutls_server_name_set)                                                                                \
    X(gnutls_session_get_verify_cert_status)                                                                 \
    X(gnutls_session_set_verify_cert)                                                                        \
    X(gnutls_strerror)                                                                                       \
    X(gnutls_transport_set_int2)                                                                             \
    X(gnutls_x509_crt_check_issuer)                                                                          \
    X(gnutls_x509_crt_deinit)                                                                                \
    X(gnutls_x509_crt_import)                                                                                \
    X(gnutls_x509_crt_init)

struct tls_library_table {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration's name can't be parenthesised
#define QUODLET_TLS_POINTER(name) decltype(&::name) name;
    QUODLET_TLS_FUNCTIONS(QUODLET_TLS_POINTER)
#undef QUODLET_TLS_POINTER
};

// Filled by load_tls_library; the library stays loaded for the process.
extern tls_library_table tls_library;

// Opens the library on the first call. Returns 1 when every function was
// found, else 0 with *error saying what is missing (the same on every call).
int load_tls_library(std::string *error);

} // namespace quodlet
