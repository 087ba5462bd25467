// Three of the lab's Roughtime servers (127.0.0.30 to 127.0.0.32, distinct
// keys, the true time) for bench/roughtime-boot: writes their list to the
// path given, then serves until its standard input closes.
#include "tests/lab/roughtime_server.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIST-FILE\n", argv[0]);
        return 2;
    }
    std::vector<std::unique_ptr<lab::RoughtimeServer>> servers;
    std::string list = "{\"servers\": [";
    for (int i = 0; i < 3; ++i) {
        lab::RoughtimeServerOptions options;
        options.address = "127.0.0." + std::to_string(30 + i);
        options.seed = static_cast<uint8_t>(60 + i);
        servers.push_back(std::make_unique<lab::RoughtimeServer>(options));
        if (!servers.back()->ready())
            return 1;
        list += (i > 0 ? ", " : "") + servers.back()->list_entry("bench-" + std::to_string(i + 1));
    }
    std::ofstream(argv[1]) << list << "]}\n";
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
