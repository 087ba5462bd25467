#include "tests/lab/chrony_peer.h"
#include <gtest/gtest.h>

TEST(ChronyPeerTmp, Starts) {
    for (auto addr : {"127.0.0.2", "::1"}) {
        lab::ChronyOptions o;
        o.address = addr;
        o.shift = 3;
        o.key_line = "5 MD5 ASCII:thekey";
        lab::ChronyPeer peer(o);
        EXPECT_TRUE(peer.wait_ready());
    }
    lab::ChronyOptions o;
    o.stratum = 0;
    o.address = "127.0.0.3";
    lab::ChronyPeer peer(o);
    EXPECT_TRUE(peer.wait_ready());
}
