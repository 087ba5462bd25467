// Fuzzes the Roughtime server list: any text is read without a crash or an
// exception, a damaged list keeps no server and says why, and every kept
// server has a host, a port and a version this program offers.
#include "roughtime/server_list.h"
#include "tests/fuzz/check.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<quodlet::rt_server> servers;
    std::string error;
    std::vector<std::string> skipped;
    bool read = quodlet::rt_parse_server_list(text, &servers, &error, &skipped);
    if (!read) {
        FUZZ_CHECK(servers.empty());
        FUZZ_CHECK(!error.empty());
    }
    for (const auto &server : servers) {
        FUZZ_CHECK(!server.host.empty());
        FUZZ_CHECK(server.port != 0);
        FUZZ_CHECK(server.version == quodlet::rt_version_rfc || server.version == quodlet::rt_version_draft);
    }
    for (const auto &line : skipped)
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    return 0;
}
