// What the fuzz targets that reach the network or the clock share: the
// test lab's private namespace, so that nothing they send leaves it and no
// clock change can succeed, and one UDP socket as the engine's endpoint.
#pragma once
#include "engine/endpoint.h"
#include "tests/lab/namespace.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>

inline void enter_fuzz_lab() {
    if (!lab::enter_private_namespace())
        std::abort();
}

// Requests go out of an unbound socket into the private loopback, where no
// one listens.
inline void open_stub_endpoint() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        std::abort();
    quodlet::endpoint_count = 1;
    quodlet::endpoint_family[0] = AF_INET;
    quodlet::endpoint_poll[0] = {fd, POLLIN, 0};
    // cppcheck-suppress resourceLeak // the socket stays open for the process, in endpoint_poll
}
