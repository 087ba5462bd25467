// When two authenticated records are two servers: they differ in address
// (the host, not the port), in the name given (without case, nts:// and
// port) and, for NTS, in the key-exchange server's public key.
#include "engine/independence.h"
#include "engine/nts_server.h"
#include "nts/nts_packet.h"
#include "tests/engine/record_builder.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Builds small sets of server records by hand and puts them to quodlet::independent, which judges
// a pair, and quodlet::number_sources, which gives each record of a set a source number. The table
// test turns the two sides of a row into records and expects both functions to give the same
// verdict. The second test covers what a pair can't show: records joined by way of another one.
// Source numbers are compared only with each other, so the tests don't fix their values.
struct Side {
    const char *address;
    uint16_t port;
    const char *name; // null: a server that made itself known
    bool nts;
    const char *key_hash; // with nts; "" for an entry without it
};

struct Row {
    const char *name;
    Side a, b;
    bool independent;
};

TEST(Independence, DifferentInAddressNameAndKey) {
    // Several rows change just one thing from an all-different pair, so a false there shows that a
    // single match, in host, name or key, is enough to make the two one source.
    const Row rows[] = {
        {"keyed, all different",
         {"127.0.0.2", 123, "one.lab", false, ""},
         {"127.0.0.3", 123, "two.lab", false, ""},
         true},
        {"the same argument twice",
         {"127.0.0.2", 123, "127.0.0.2", false, ""},
         {"127.0.0.2", 123, "127.0.0.2", false, ""},
         false},
        {"one name, two addresses",
         {"127.0.0.2", 123, "twice.lab", false, ""},
         {"127.0.0.3", 123, "twice.lab", false, ""},
         false},
        {"a name in other case",
         {"127.0.0.2", 123, "One.Lab", false, ""},
         {"127.0.0.3", 123, "one.lab", false, ""},
         false},
        {"two names, one host on two ports",
         {"127.0.0.2", 123, "one.lab", false, ""},
         {"127.0.0.2", 1123, "two.lab", false, ""},
         false},
        {"nts://, a port and brackets aside",
         {"::2", 123, "nts://[::2]:4461", true, "k1"},
         {"127.0.0.3", 123, "::2", false, ""},
         false},
        {"nts://NAME beside nts://ADDRESS of one server",
         {"127.0.0.2", 123, "nts://localhost", true, "k1"},
         {"127.0.0.2", 123, "nts://127.0.0.2", true, "k1"},
         false},
        {"NTS, all different",
         {"127.0.0.2", 123, "nts://one.lab", true, "k1"},
         {"127.0.0.3", 123, "nts://two.lab", true, "k2"},
         true},
        {"NTS, one key behind two names and addresses",
         {"127.0.0.2", 123, "nts://one.lab", true, "k1"},
         {"127.0.0.3", 123, "nts://two.lab", true, "k1"},
         false},
        {"NTS from an entry without the key",
         {"127.0.0.2", 123, "nts://one.lab", true, ""},
         {"127.0.0.3", 123, "nts://two.lab", true, "k2"},
         false},
        {"NTS beside keyed",
         {"127.0.0.2", 123, "nts://one.lab", true, "k1"},
         {"127.0.0.3", 123, "two.lab", false, ""},
         true},
        {"a server that made itself known",
         {"127.0.0.2", 123, nullptr, false, ""},
         {"127.0.0.3", 123, "two.lab", false, ""},
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        record_builder::ServerList list;
        quodlet::nts_state states[2] = {};
        // The records of NTS sides point into these two arrays, so both must outlive the calls
        // further down.
        quodlet::nts_origin origins[2];
        quodlet::server_rec *records[2];
        const Side *sides[2] = {&row.a, &row.b};
        for (int i = 0; i < 2; ++i) {
            quodlet::server_rec &record = list.add_good(sides[i]->address);
            record.address = record_builder::address_of(sides[i]->address, sides[i]->port);
            record.given_name = sides[i]->name;
            if (sides[i]->nts) {
                record.nts = &states[i];
                origins[i].key_hash = sides[i]->key_hash;
                record.origin = &origins[i];
            }
            // Kept while the next pass adds another record, so this relies on add_good leaving
            // earlier records where they are.
            records[i] = &record;
        }
        EXPECT_EQ(row.independent, quodlet::independent(records[0], records[1]));
        // The verdict must not depend on the order, which matters most where the sides differ in
        // kind, as with NTS beside keyed.
        EXPECT_EQ(row.independent, quodlet::independent(records[1], records[0]));
        int source[2];
        quodlet::number_sources(records, 2, source);
        EXPECT_EQ(row.independent, source[0] != source[1]);
    }
}

// Not independent of each other, directly or through a third: one source.
TEST(Independence, SourcesJoinThroughOthers) {
    record_builder::ServerList list;
    quodlet::server_rec *records[3];
    // Records 0 and 1 share neither name nor address. Record 2 has the name of 1 and the address
    // of 0, and comes last, so numbers given to the first two must still end up equal.
    const char *names[] = {"one.lab", "two.lab", "two.lab"};
    const char *addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.2"};
    for (int i = 0; i < 3; ++i) {
        records[i] = &list.add_good(addresses[i]);
        records[i]->given_name = names[i];
    }
    int source[3];
    quodlet::number_sources(records, 3, source);
    EXPECT_EQ(source[0], source[1]);
    EXPECT_EQ(source[1], source[2]);
}

} // namespace
