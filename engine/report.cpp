// What a query or debug run learned about one server: a summary line, or the
// whole record with its filter registers.
#include "engine/report.h"
#include "support/address_text.h"
#include "support/date_text.h"
#include "support/engine_flags.h"
#include "support/fixed_text.h"
#include "support/printable_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quodlet {
namespace {

constexpr int delay_digits = 5;
constexpr int offset_digits = 6;
constexpr int filter_row_length = 4;
constexpr uint8_t primary_stratum = 1;

const char *delay_text(fixed32 delay) {
    return signed_fixed32_to_text(delay, delay_digits);
}
const char *offset_text(fixed64 offset) {
    return signed_fixed64_to_text(offset, offset_digits);
}
const char *dispersion_text(fixed32 dispersion) {
    return fixed32_to_text(static_cast<uint32_t>(dispersion), 0, delay_digits);
}

// The port field sits at the same place in IPv4 and IPv6 addresses.
int address_port(const struct sockaddr_storage *address) {
    return ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
}

// A primary server names its reference source; for any other the refid is an
// address, and the server's own address is what the reader wants to see.
// The name comes from the network: bytes that could drive a terminal are
// shown as '?'.
const char *reference_text(const server_rec *record, char name[5]) {
    if (record->stratum != primary_stratum)
        return address_to_text(&record->address);
    for (int i = 0; i < 4; ++i) {
        unsigned char byte = record->refid[i];
        name[i] = byte == 0 ? '\0' : printable_byte(byte); // a NUL ends a shorter name
    }
    name[4] = '\0';
    return name;
}

void print_filter_row(FILE *stream, const char *label, const char *const texts[filter_stages]) {
    fputs(label, stream);
    for (int i = 0; i < filter_stages; ++i) {
        if (i == filter_row_length)
            fputs("\n        ", stream);
        fprintf(stream, " %-8.8s", texts[i]);
    }
    fputc('\n', stream);
}

void print_filters(const server_rec *record, FILE *stream) {
    const char *texts[filter_stages];
    for (int i = 0; i < filter_stages; ++i)
        texts[i] = delay_text(record->filter_delay[i]);
    print_filter_row(stream, "filter delay: ", texts);
    for (int i = 0; i < filter_stages; ++i)
        texts[i] = offset_text(record->filter_offset[i]);
    print_filter_row(stream, "filter offset:", texts);
}

void print_block(const server_rec *record, FILE *stream) {
    char name[5];
    fprintf(stream, "server %s, port %d\n", address_to_text(&record->address),
            address_port(&record->address));
    fprintf(stream, "stratum %d, precision %d, leap %c%c, trust %03o\n", record->stratum, record->precision,
            (record->leap & 2) ? '1' : '0', (record->leap & 1) ? '1' : '0', record->trust);
    fprintf(stream, "refid [%s], delay %s, dispersion %s\n", reference_text(record, name),
            delay_text(record->delay), dispersion_text(record->dispersion));
    fprintf(stream, "transmitted %d, in filter %d\n", record->sent_count, record->filter_count);
    fprintf(stream, "reference time:    %s\n", timestamp_to_text(record->ref_time));
    fprintf(stream, "originate timestamp: %s\n", timestamp_to_text(record->org));
    fprintf(stream, "transmit timestamp:  %s\n", timestamp_to_text(record->xmt));
    print_filters(record, stream);
    fprintf(stream, "delay %s, dispersion %s\n", delay_text(record->delay),
            dispersion_text(record->dispersion));
    fprintf(stream, "offset %s\n\n", offset_text(record->offset));
}

} // namespace

void print_server(const server_rec *record, FILE *stream) {
    if (debug_level > 0) {
        print_block(record, stream);
        return;
    }
    fprintf(stream, "server %s, stratum %d, offset %s, delay %s\n", address_to_text(&record->address),
            record->stratum, offset_text(record->offset), delay_text(record->delay));
}

} // namespace quodlet
