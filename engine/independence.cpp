/*
 * Groups server records into sources by union-find: number_sources tests each pair with
 * independent and joins the pairs that fail. Since independent calls can_be_independent first, its
 * later reads of given_name and origin need no null checks. claimed_interval turns one record's
 * sample into a time interval carrying the source number its caller passes.
 */
#include "engine/independence.h"
#include "engine/nts_server.h"
#include "engine/server.h"
#include "nts/nts_ke.h"

#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace quodlet {
namespace {

constexpr double fixed32_unit = 1.0 / 65536; // seconds of one fixed32 step

// The name as given, without nts://, port and brackets, in lower case.
std::string plain_name(const char *argument) {
    std::string host;
    uint16_t port = 0;
    std::string name = parse_nts_server(argument, &host, &port) > 0 ? host : argument;
    for (char &c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

// The host part only: a server does not become another by another port.
bool same_host(const struct sockaddr_storage &a, const struct sockaddr_storage &b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in &>(a).sin_addr,
                      &reinterpret_cast<const sockaddr_in &>(b).sin_addr, sizeof(in_addr)) == 0;
    return memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

double seconds_of(fixed32 value) {
    // Read as unsigned, so a value with the top bit set stays a large bound: 0x80000000 gives
    // 32768 s, not -32768 s.
    return static_cast<double>(static_cast<uint32_t>(value)) * fixed32_unit;
}

int root_of(int *parent, int i) {
    // Each step points i at its grandparent, which shortens later searches.
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

} // namespace

void name_new_records(const char *argument) {
    for (server_rec *record = server_list; record != nullptr; record = record->next)
        if (record->given_name == nullptr)
            record->given_name = argument;
}

bool can_be_independent(const server_rec *record) {
    if (record->given_name == nullptr)
        return false;
    // Without a key hash an NTS record can't be told from another.
    return record->nts == nullptr || (record->origin != nullptr && !record->origin->key_hash.empty());
}

bool independent(const server_rec *a, const server_rec *b) {
    if (!can_be_independent(a) || !can_be_independent(b))
        return false;
    if (same_host(a->address, b->address) || plain_name(a->given_name) == plain_name(b->given_name))
        return false;
    return a->nts == nullptr || b->nts == nullptr || a->origin->key_hash != b->origin->key_hash;
}

time_interval claimed_interval(const server_rec *record, double now, int source) {
    double bound = seconds_of(record->root_delay) / 2 + seconds_of(record->root_dispersion) +
                   seconds_of(record->delay) / 2 + seconds_of(record->dispersion);
    // Only the seconds word is signed; the fraction always adds: 0xFFFFFFFF and 0x80000000 give -1
    // + 0.5 = -0.5 s.
    double offset = static_cast<double>(static_cast<int32_t>(record->offset.seconds)) +
                    static_cast<double>(record->offset.fraction) / 4294967296.0;
    return {now + offset - bound, now + offset + bound, source};
}

void number_sources(server_rec *const *records, int count, int *source) {
    for (int i = 0; i < count; ++i)
        source[i] = i;
    // source serves as the parent array. If 0 matches 1 and 1 matches 2, all three end at 0, even
    // when 0 and 2 differ.
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (!independent(records[i], records[j]))
                source[root_of(source, j)] = root_of(source, i);
    // The numbers are record indexes and may have gaps, such as 0, 0, 2.
    for (int i = 0; i < count; ++i)
        source[i] = root_of(source, i);
}

} // namespace quodlet
