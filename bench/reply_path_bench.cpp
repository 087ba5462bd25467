// The per-datagram work of a run: decode a reply, compute its sample, and
// the text forms the debug report prints. None of it should allocate.
#include "engine/ntp_packet.h"
#include "support/fixed_point.h"
#include "support/fixed_text.h"
#include <benchmark/benchmark.h>
#include <cstdint>

namespace {

using namespace quodlet;

void make_reply(uint8_t *bytes) {
    ntp_packet p;
    p.leap_version_mode = make_leap_version_mode(0, 4, ntp_mode_server);
    p.stratum = 2;
    p.precision = -20;
    p.org = {3900000000u, 0x12345678u};
    p.rec = {3900000003u, 0x22345678u};
    p.xmt = {3900000003u, 0x22445678u};
    encode_ntp_header(p, bytes);
}

void decode_and_sample(benchmark::State &state) {
    uint8_t bytes[ntp_buffer_length] = {};
    make_reply(bytes);
    const fixed64 arrival = {3900000000u, 0x12545678u};
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        ntp_packet p;
        benchmark::DoNotOptimize(decode_ntp_packet(bytes, ntp_header_length, &p));
        fixed64 offset =
            fixed64_add(fixed64_half(fixed64_sub(p.xmt, arrival)), fixed64_half(fixed64_sub(p.rec, p.org)));
        fixed32 delay =
            fixed64_to_fixed32(fixed64_sub(fixed64_sub(p.rec, p.org), fixed64_sub(p.xmt, arrival)));
        benchmark::DoNotOptimize(offset);
        benchmark::DoNotOptimize(delay);
    }
}
BENCHMARK(decode_and_sample);

void offset_text(benchmark::State &state) {
    const fixed64 offset = {3, 0x40000000u};
    for (auto _ : state) // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
        benchmark::DoNotOptimize(signed_fixed64_to_text(offset, 6));
}
BENCHMARK(offset_text);

} // namespace
