// Server records made by hand for the selection, correction and report tests:
// a scope that links them into the engine's server list and puts the list and
// the settings they depend on back afterwards.
#pragma once
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/engine_flags.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <string>

namespace record_builder {

// A socket address of a numeric IPv4 or IPv6 text, port in host order.
inline sockaddr_storage address_of(const std::string &text, uint16_t port = quodlet::ntp_port) {
    sockaddr_storage storage{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return storage;
}

// Signed seconds as a two's-complement 32.32 value, rounded to the nearest unit.
inline quodlet::fixed64 seconds_of(double seconds) {
    auto units = static_cast<int64_t>(std::llround(std::ldexp(seconds, 32)));
    auto bits = static_cast<uint64_t>(units);
    return {static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
}

// A 16.16 value widened to the 32.32 value it was cut from.
inline quodlet::fixed64 widen(quodlet::fixed32 value) {
    return {static_cast<uint32_t>(value >> 16), static_cast<uint32_t>(value) << 16};
}

constexpr uint32_t some_ntp_seconds = 3900000000u; // in 2023

// Links records into quodlet::server_list for the life of the scope.
class ServerList {
public:
    ServerList()
        : saved_list_(quodlet::server_list), saved_samples_(quodlet::sample_count),
          saved_debug_(quodlet::debug_level), saved_query_(quodlet::query_only),
          saved_step_(quodlet::always_step), saved_slew_(quodlet::always_slew) {
        quodlet::server_list = nullptr;
    }
    ~ServerList() {
        quodlet::server_list = saved_list_;
        quodlet::sample_count = saved_samples_;
        quodlet::debug_level = saved_debug_;
        quodlet::query_only = saved_query_;
        quodlet::always_step = saved_step_;
        quodlet::always_slew = saved_slew_;
    }
    ServerList(const ServerList &) = delete;
    ServerList &operator=(const ServerList &) = delete;

    // A zero record at the end of the list.
    quodlet::server_rec &add_blank(const std::string &address) {
        quodlet::server_rec &record = records_.emplace_back(); // value-initialised: all zero
        record.address = address_of(address);
        quodlet::server_rec **tail = &quodlet::server_list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = &record;
        return record;
    }

    // A record that passes every screening test, as filter_samples would
    // leave it: stratum 2, delay 1/16 s, no dispersion, offset 0.
    quodlet::server_rec &add_good(const std::string &address) {
        quodlet::server_rec &record = add_blank(address);
        record.stratum = 2;
        record.precision = -20;
        record.delay = 0x1000;
        record.org = {some_ntp_seconds, 0};
        record.ref_time = {some_ntp_seconds - 100, 0};
        return record;
    }

    // A record with one stored sample, for runs of correct_clock, which
    // filters the registers itself.
    quodlet::server_rec &add_answered(const std::string &address, quodlet::fixed64 offset) {
        quodlet::server_rec &record = add_good(address);
        record.stratum = 1;
        record.delay = 0;
        record.filter_count = 1;
        record.sent_count = 1;
        record.filter_delay[0] = 0x1000;
        record.filter_offset[0] = offset;
        record.filter_offset32[0] = quodlet::fixed64_to_fixed32(offset);
        return record;
    }

private:
    std::deque<quodlet::server_rec> records_;
    quodlet::server_rec *saved_list_;
    int saved_samples_, saved_debug_, saved_query_, saved_step_, saved_slew_;
};

} // namespace record_builder
