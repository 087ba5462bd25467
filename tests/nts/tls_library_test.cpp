// GnuTLS opened at run time: only by a key exchange, and one clear line
// when what is found under its name can't be used.
#include "nts/nts_ke.h"
#include "tests/lab/child_run.h"
#include "tests/lab/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glob.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

bool gnutls_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libgnutls.so") != std::string::npos;
}

// Runs one test of this binary alone in a new process (so that GnuTLS is
// not loaded yet), with extra_env; its output is returned.
lab::ChildResult fresh_run(const std::string &test, std::vector<std::string> extra_env) {
    extra_env.emplace_back("ZORVEL_FRESH_PROCESS=1");
    return lab::run_built_program("/proc/self/exe", {"engine_tests", "--gtest_filter=" + test}, extra_env);
}

bool in_fresh_process() {
    return getenv("ZORVEL_FRESH_PROCESS") != nullptr;
}

// GnuTLS costs megabytes of resident memory: nothing but a key exchange
// brings it into the process.
TEST(NtsTlsLibrary, IsLoadedOnlyByTheFirstKeyExchange) {
    if (!in_fresh_process()) {
        lab::ChildResult run = fresh_run("NtsTlsLibrary.IsLoadedOnlyByTheFirstKeyExchange", {});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << run.out;
        return;
    }
    EXPECT_FALSE(gnutls_mapped());
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(quodlet::parse_nts_server("nts://127.0.0.2", &host, &port), 1);
    EXPECT_FALSE(gnutls_mapped());
    quodlet::nts_ke_result result;
    std::string error;
    quodlet::nts_key_exchange("127.0.0.2", 4461, AF_INET, 1000, &result, &error); // nothing listens there
    EXPECT_TRUE(gnutls_mapped());
}

// A library found under GnuTLS's name that is no GnuTLS, or none that
// loads: one line says so. The loader's search path puts ours first.
TEST(NtsTlsLibrary, ALibraryThatCantBeUsedIsNamed) {
    if (in_fresh_process()) {
        quodlet::nts_ke_result result;
        std::string error;
        EXPECT_EQ(quodlet::nts_key_exchange("127.0.0.2", 4460, AF_INET, 1000, &result, &error), 0);
        printf("error: %s\n", error.c_str());
        return;
    }
    char folder[] = "/tmp/zorvel-tls-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string library = std::string(folder) + "/libgnutls.so.30";
    glob_t nettle{};
    ASSERT_EQ(glob((lab::loader_root() + "/lib/*/libnettle.so.8").c_str(), 0, nullptr, &nettle), 0);
    ASSERT_EQ(symlink(nettle.gl_pathv[0], library.c_str()), 0); // a library without its functions
    globfree(&nettle);
    lab::ChildResult other =
        fresh_run("NtsTlsLibrary.ALibraryThatCantBeUsedIsNamed", {std::string("LD_LIBRARY_PATH=") + folder});
    unlink(library.c_str());
    { std::ofstream(library) << "not a library\n"; }
    lab::ChildResult junk =
        fresh_run("NtsTlsLibrary.ALibraryThatCantBeUsedIsNamed", {std::string("LD_LIBRARY_PATH=") + folder});
    unlink(library.c_str());
    rmdir(folder);
    EXPECT_EQ(other.status, 0) << other.out;
    EXPECT_NE(other.out.find("error: NTS key exchange with 127.0.0.2 port 4460 failed: NTS needs the GnuTLS "
                             "library (libgnutls.so.30), which lacks gnutls_alert_get\n"),
              std::string::npos)
        << other.out;
    EXPECT_EQ(junk.status, 0) << junk.out;
    EXPECT_NE(junk.out.find("error: NTS key exchange with 127.0.0.2 port 4460 failed: NTS needs the GnuTLS "
                            "library (libgnutls.so.30), which can't be loaded: " +
                            library + ": "),
              std::string::npos)
        << junk.out;
}

} // namespace
