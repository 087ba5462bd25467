/*
 * Runs certtool to make an authority and the server certificates it signs, all inside one
 * temporary folder. For a certificate, a template file is written first, then a private key is
 * generated, and then the certificate is made from both. Paths come from file(), which remembers
 * them, so that the destructor can remove the files and then the empty folder. If the authority
 * could not be made, issue() refuses at once.
 */
#include "tests/lab/test_ca.h"
#include "tests/lab/child_run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace lab {
namespace {

constexpr char certtool_path[] = "/usr/bin/certtool";

// certtool reads its answers from a template file; the quotes keep names as
// they are.
std::string quoted_list(const char *key, const std::vector<std::string> &values) {
    // A certtool template takes a list as repeated lines: two addresses under ip_address give two
    // ip_address lines, and an empty list gives no text.
    std::string text;
    for (const std::string &v : values)
        text += std::string(key) + " = \"" + v + "\"\n";
    return text;
}

std::string validity_lines(const CertificateOptions &options, int days = 30) {
    // One date alone is enough to leave the default, and then both lines are written, so callers
    // set both times or neither.
    if (options.not_before.empty() && options.not_after.empty())
        return "expiration_days = " + std::to_string(days) + "\n";
    return "activation_date = \"" + options.not_before + "\"\nexpiration_date = \"" + options.not_after +
           "\"\n";
}

} // namespace

bool certtool_available() {
    return access(certtool_path, X_OK) == 0;
}

std::string TestCa::file(const std::string &name) {
    std::string path = dir_ + "/" + name;
    // Recorded before the file exists; if certtool does not get to make it, the later unlink just
    // fails without effect.
    files_.push_back(path);
    return path;
}

bool TestCa::run_certtool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"certtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult run = run_program(certtool_path, argv, {}, 30);
    if (run.exited && run.status == 0)
        return true;
    fprintf(stderr, "test lab: certtool failed:\n%s%s\n", run.out.c_str(), run.err.c_str());
    return false;
}

TestCa::TestCa(const std::string &name, const CertificateOptions &validity) {
    char folder[] = "/tmp/zorvel-ca-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("test lab: mkdtemp");
        return;
    }
    dir_ = folder;
    ca_key_ = file("ca.key");
    ca_cert_ = file("ca.pem");
    std::string template_path = file("ca.tmpl");
    // The stream is closed at the end of the statement, so the template is complete before
    // certtool reads it.
    std::ofstream(template_path) << "cn = \"" << name << "\"\nca\ncert_signing_key\n"
                                 << validity_lines(validity, 60);
    ok_ = run_certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", ca_key_}) &&
          run_certtool({"--generate-self-signed", "--load-privkey", ca_key_, "--template", template_path,
                        "--outfile", ca_cert_});
}

TestCa::~TestCa() {
    for (const std::string &path : files_)
        unlink(path.c_str());
    if (!dir_.empty())
        rmdir(dir_.c_str());
}

bool TestCa::issue(const CertificateOptions &options, IssuedCertificate *issued) {
    if (!ok_)
        return false;
    std::string stem = "server" + std::to_string(++issued_);
    issued->key = file(stem + ".key");
    issued->cert = file(stem + ".pem");
    std::string template_path = file(stem + ".tmpl");
    // The first IP address becomes the common name, or else the first DNS name; with both lists
    // empty, at(0) throws std::out_of_range.
    std::string cn = !options.ip_addresses.empty() ? options.ip_addresses[0] : options.dns_names.at(0);
    std::ofstream(template_path) << "cn = \"" << cn << "\"\n"
                                 << quoted_list("ip_address", options.ip_addresses)
                                 << quoted_list("dns_name", options.dns_names) << validity_lines(options)
                                 << "tls_www_server\nsigning_key\n";
    return run_certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", issued->key}) &&
           run_certtool({"--generate-certificate", "--load-privkey", issued->key, "--load-ca-certificate",
                         ca_cert_, "--load-ca-privkey", ca_key_, "--template", template_path, "--outfile",
                         issued->cert});
}

} // namespace lab
