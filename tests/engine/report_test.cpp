// The server report of query and debug runs, byte for byte.
#include "engine/report.h"
#include "engine/selection.h"
#include "tests/engine/record_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using quodlet::server_rec;
using record_builder::address_of;
using record_builder::seconds_of;
using record_builder::ServerList;

namespace {

// Timestamps are printed in local time; these tests read them in UTC.
class Report : public testing::Test {
protected:
    // The old zone is copied into a string before setenv runs, since the pointer from getenv may
    // stop being valid once the environment changes. An unset TZ leaves saved_zone_ without a
    // value, which differs from a TZ set to empty text.
    void SetUp() override {
        if (const char *zone = getenv("TZ"))
            saved_zone_ = zone;
        setenv("TZ", "UTC", 1);
        // Time conversion functions such as localtime_r need not reread TZ by themselves, so the
        // new zone is taken up here.
        tzset();
    }
    // A variable that was unset is removed again rather than set to empty text, because later
    // tests in the same process share the environment.
    void TearDown() override {
        if (saved_zone_)
            setenv("TZ", saved_zone_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // print_server at the given debug level, as the text it wrote.
    std::string report_of(const server_rec &record, int debug) {
        char *text = nullptr;
        size_t length = 0;
        // The stream writes into a growing heap buffer. text and length are final only after
        // fclose, so the string is built after it, and the buffer is then this function's to free.
        FILE *stream = open_memstream(&text, &length);
        // Left set on return; the destructor of list_ puts the earlier level back when the test
        // ends.
        quodlet::debug_level = debug;
        quodlet::print_server(&record, stream);
        fclose(stream);
        std::string result(text, length);
        free(text);
        return result;
    }

    // Gives the line that begins with start, without its newline, or empty text if there is none.
    // The search needs a newline in front, so the first line of a block is not found; the port
    // test cuts that one out itself.
    std::string line_of(const std::string &block, const std::string &start) {
        size_t at = block.find("\n" + start);
        if (at == std::string::npos)
            return "";
        size_t end = block.find('\n', at + 1);
        // If the last line has no newline, end is npos and the huge count makes substr stop at the
        // end of the text.
        return block.substr(at + 1, end - at - 1);
    }

    ServerList list_;
    std::optional<std::string> saved_zone_;
};

constexpr quodlet::fixed64 ref_time = {0xc8a5f4e0, 0x80000000};
constexpr quodlet::fixed64 org_time = {0xc8a5f4e1, 0};
constexpr quodlet::fixed64 xmt_time = {0xc8a5f4e1, 0x40000000};

server_rec &stratum_two(ServerList &list) {
    server_rec &record = list.add_blank("127.0.0.2");
    record.stratum = 2;
    record.precision = -20;
    const uint8_t upstream[4] = {127, 0, 0, 1};
    memcpy(record.refid, upstream, 4);
    record.delay = 1024;
    record.dispersion = 0x8000;
    record.offset = seconds_of(-0.123456);
    record.sent_count = 4;
    record.filter_count = 4;
    record.ref_time = ref_time;
    record.org = org_time;
    record.xmt = xmt_time;
    // In units of 1/65536 s: 1024 is 0.015625 s, midway between two five-decimal values and
    // expected as 0.01563; 0x10000 is 1 s and 0x8000 is half a second.
    const quodlet::fixed32 delays[4] = {1024, 1024, 0x10000, 0x8000};
    const double offsets[4] = {-0.123456, 0.25, -1.5, 12.5};
    for (int i = 0; i < 4; ++i) {
        record.filter_delay[i] = delays[i];
        record.filter_offset[i] = seconds_of(offsets[i]);
    }
    return record;
}

TEST_F(Report, QueryRunPrintsOneLine) {
    server_rec &record = stratum_two(list_);
    EXPECT_EQ("server 127.0.0.2, stratum 2, offset -0.123456, delay 0.01563\n", report_of(record, 0));
    server_rec &far = list_.add_blank("::1");
    far.stratum = 16;
    // One unit below zero, about -0.0000153 s: the line has to keep the sign and round to
    // -0.00002.
    far.delay = -1;
    far.offset = seconds_of(3);
    EXPECT_EQ("server ::1, stratum 16, offset 3.000000, delay -0.00002\n", report_of(far, 0));
}

// Filter offsets are expected cut to eight characters, not rounded: -0.123456 becomes -0.12345,
// while the closing offset line keeps all six decimals.
TEST_F(Report, DebugRunPrintsTheWholeRecord) {
    server_rec &record = stratum_two(list_);
    EXPECT_EQ("server 127.0.0.2, port 123\n"
              "stratum 2, precision -20, leap 00, trust 000\n"
              "refid [127.0.0.2], delay 0.01563, dispersion 0.50000\n"
              "transmitted 4, in filter 4\n"
              "reference time:    c8a5f4e0.80000000  Mon, Sep  4 2006  0:42:08.500\n"
              "originate timestamp: c8a5f4e1.00000000  Mon, Sep  4 2006  0:42:09.000\n"
              "transmit timestamp:  c8a5f4e1.40000000  Mon, Sep  4 2006  0:42:09.250\n"
              "filter delay:  0.01563  0.01563  1.00000  0.50000 \n"
              "         0.00000  0.00000  0.00000  0.00000 \n"
              "filter offset: -0.12345 0.250000 -1.50000 12.50000\n"
              "         0.000000 0.000000 0.000000 0.000000\n"
              "delay 0.01563, dispersion 0.50000\n"
              "offset -0.123456\n"
              "\n",
              report_of(record, 1));
}

// The filter has to run before the report, as it is what sets the dispersion to 64 s when no
// register holds a delay. Timestamps of zero print as the start of the NTP era that begins in
// 2036.
TEST_F(Report, ServerThatNeverAnswered) {
    server_rec &record = list_.add_blank("::1");
    record.sent_count = 4;
    record.filter_count = 4;
    record.xmt = xmt_time;
    quodlet::sample_count = 4;
    quodlet::filter_samples(&record);
    EXPECT_EQ("server ::1, port 123\n"
              "stratum 0, precision 0, leap 00, trust 000\n"
              "refid [::1], delay 0.00000, dispersion 64.00000\n"
              "transmitted 4, in filter 4\n"
              "reference time:    00000000.00000000  Thu, Feb  7 2036  6:28:16.000\n"
              "originate timestamp: 00000000.00000000  Thu, Feb  7 2036  6:28:16.000\n"
              "transmit timestamp:  c8a5f4e1.40000000  Mon, Sep  4 2006  0:42:09.250\n"
              "filter delay:  0.00000  0.00000  0.00000  0.00000 \n"
              "         0.00000  0.00000  0.00000  0.00000 \n"
              "filter offset: 0.000000 0.000000 0.000000 0.000000\n"
              "         0.000000 0.000000 0.000000 0.000000\n"
              "delay 0.00000, dispersion 64.00000\n"
              "offset 0.000000\n"
              "\n",
              report_of(record, 1));
}

TEST_F(Report, PortIsShownInHostOrder) {
    struct {
        const char *address;
        uint16_t port;
        const char *line;
    } rows[] = {{"127.0.0.2", 123, "server 127.0.0.2, port 123\n"},
                {"::1", 123, "server ::1, port 123\n"},
                {"127.0.0.5", 0x1234, "server 127.0.0.5, port 4660\n"}};
    for (const auto &row : rows) {
        server_rec &record = list_.add_blank(row.address);
        // address_of stores the port in network order; on a little-endian host 0x1234 printed
        // without swapping back would read 13330 instead of 4660.
        record.address = address_of(row.address, row.port);
        std::string block = report_of(record, 1);
        EXPECT_EQ(row.line, block.substr(0, block.find('\n') + 1));
    }
}

TEST_F(Report, ReferenceOfAPrimaryServerIsItsName) {
    struct {
        const char *name;
        uint8_t refid[4];
        const char *line;
    } rows[] = {
        {"four letters", {'L', 'O', 'C', 'L'}, "refid [LOCL], delay 0.00000, dispersion 0.00000"},
        {"cut at the first zero byte", {'G', 'P', 'S', 0}, "refid [GPS], delay 0.00000, dispersion 0.00000"},
        {"a leading zero byte", {0, 'A', 'B', 'C'}, "refid [], delay 0.00000, dispersion 0.00000"},
        {"bytes that would drive a terminal",
         {0x1b, '[', '2', 'J'},
         "refid [?[2J], delay 0.00000, dispersion 0.00000"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        server_rec &record = list_.add_blank("127.0.0.3");
        record.stratum = 1;
        // The four bytes need no terminator, so a name such as LOCL fills the field and the report
        // has to stop after the fourth byte.
        memcpy(record.refid, row.refid, 4);
        EXPECT_EQ(row.line, line_of(report_of(record, 1), "refid "));
    }
}

// Leap is expected as two binary digits and trust as three octal ones: 255 is 3 * 64 + 7 * 8 + 7,
// hence 377.
TEST_F(Report, LeapBitsAndTrustInOctal) {
    struct {
        uint8_t leap;
        uint8_t trust;
        const char *line;
    } rows[] = {{3, 0, "stratum 1, precision -6, leap 11, trust 000"},
                {1, 5, "stratum 1, precision -6, leap 01, trust 005"},
                {2, 255, "stratum 1, precision -6, leap 10, trust 377"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        server_rec &record = list_.add_blank("127.0.0.4");
        record.stratum = 1;
        record.precision = -6;
        record.leap = row.leap;
        record.trust = row.trust;
        EXPECT_EQ(row.line, line_of(report_of(record, 1), "stratum "));
    }
}

} // namespace
