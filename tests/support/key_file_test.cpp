// Reading key files: accepted lines, the message of each rejected line, and
// what the table holds afterwards. Files are real; messages are read from the
// standard error of a child, since the log writes there.
#include "support/key_table.h"
#include "support/log.h"
#include "tests/lab/child_run.h"
#include "tests/lab/temp_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quodlet;

// A key the table should hold after the read. The size of the text is also the expected length, so
// "abc\r" stands for a key of length 4.
struct Key {
    uint32_t number;
    std::string text;
};

struct Row {
    const char *name;
    // The content to write to a temporary file, not a path.
    std::string file;
    std::string messages;  // standard error without the log heads
    std::vector<Key> keys; // every entry the table holds afterwards
};

// One line per expected key: its number, length and bytes as the table has them.
std::string describe(uint32_t number, const key_entry *entry) {
    // An absent key gets a line of its own, so a lost entry shows up as a text mismatch instead of
    // a null dereference in the child.
    if (entry == nullptr)
        return "key " + std::to_string(number) + " absent\n";
    // The stored length bounds the copy, so nothing here relies on a terminating zero, and a key
    // of length 0 prints as [].
    std::string text(reinterpret_cast<const char *>(entry->key_text), static_cast<size_t>(entry->key_length));
    return "key " + std::to_string(number) + " length " + std::to_string(entry->key_length) + " [" + text +
           "]\n";
}

// Must build the same text as describe() and the entry count printed in read_in_child(), byte for
// byte, since the two are compared as whole strings.
std::string expected_table(const std::vector<Key> &keys) {
    std::string out;
    for (const auto &key : keys)
        out += "key " + std::to_string(key.number) + " length " + std::to_string(key.text.size()) + " [" +
               key.text + "]\n";
    return out + "entries " + std::to_string(keys.size()) + "\n";
}

// The child fills its own table and sets its own log variables, so nothing carries over from one
// row to the next. Its standard output carries the table, its standard error the messages, and its
// exit status whether the read returned 1.
lab::ChildResult read_in_child(const std::string &path, const std::vector<Key> &keys) {
    return lab::run_in_child([&path, &keys] {
        log_to_syslog = 0;
        log_progname = "quodlet";
        init_key_table();
        int result = read_key_file(path.c_str());
        // Only the keys a row expects are looked up; a key that should not be there is caught by
        // the entry count below.
        for (const auto &key : keys)
            fputs(describe(key.number, find_key(key.number)).c_str(), stdout);
        printf("entries %lu\n", key_table_entries());
        // Rejected lines do not make the read fail: rows whose only line is refused still expect
        // status 0 here.
        return result == 1 ? 0 : 10;
    });
}

// Trailing blanks lengthen a line without adding a field: "5 M whole" has 9 characters and gets
// 502 spaces to reach 511. A text longer than the width would be cut.
std::string padded_to(std::string text, size_t width) {
    text.resize(width, ' ');
    return text;
}

// Ten digits, 26 small letters and four capitals; the 32 characters that are kept end at "v". It
// stands before the rows because their initializers use it.
const std::string key40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A row with {} expects "entries 0", so it also checks that the refused line left nothing behind.
// The last rows turn on pieces of 511 characters: "#" and 510 times "c" fill one piece exactly, so
// "7 M revealed" starts the next one and counts as a key line, no longer as part of the comment.
const Row rows[] = {
    {"nine character key", "5 MD5 123456789\n", "", {{5, "123456789"}}},
    {"forty characters cut to thirty-two", "6 M " + key40 + "\n", "", {{6, key40.substr(0, 32)}}},
    {"carriage return ends belong to the key", "5 M abc\r\n6 md5 de\r\n", "", {{5, "abc\r"}, {6, "de\r"}}},
    {"tabs separate fields", "\t5\tM\tsecret\t\n", "", {{5, "secret"}}},
    {"comments, empty and blank lines",
     "# 1 M commented\n\n   \t \n5 M key#comment\n6 M other # more\n",
     "",
     {{5, "key"}, {6, "other"}}},
    {"last line without newline", "5 M last", "", {{5, "last"}}},
    {"further fields are ignored", "5 M key extra 9 M x\n", "", {{5, "key"}}},
    {"types m and Mxyz are MD5", "7 m lower\n8 Mxyz upper\n", "", {{7, "lower"}, {8, "upper"}}},
    {"number read like strtol", "12abc M key\n+13 M plus\n", "", {{12, "key"}, {13, "plus"}}},
    {"largest file key", "65535 M top\n", "", {{65535, "top"}}},
    {"later line wins", "5 M first-longer\n5 M second\n", "", {{5, "second"}}},
    {"key number 0", "0 M abc\n", "cannot change keyid 0, key entry `0' ignored\n", {}},
    {"first field without digits", "abc M key\n", "cannot change keyid 0, key entry `abc' ignored\n", {}},
    {"key number above 65535",
     "70000 M key\n",
     "keyid's > 65535 reserved for autokey, key entry `70000' ignored\n",
     {}},
    {"negative key number",
     "-3 M key\n",
     "keyid's > 65535 reserved for autokey, key entry `-3' ignored\n",
     {}},
    {"no key type", "7\n", "no key type for key number 7, entry ignored\n", {}},
    {"comment right after the number", "7#M key\n", "no key type for key number 7, entry ignored\n", {}},
    {"invalid key type", "7 X key\n", "invalid key type for key number 7, entry ignored\n", {}},
    {"no key field", "7 M\n", "no key for number 7 entry, entry ignored\n", {}},
    {"comment right after the type", "7 M#key\n", "no key for number 7 entry, entry ignored\n", {}},
    {"one message per bad line, the rest is read",
     "0 M a\n7 X b\n5 M good\n99999 M c\n8\n9 M\n",
     "cannot change keyid 0, key entry `0' ignored\n"
     "invalid key type for key number 7, entry ignored\n"
     "keyid's > 65535 reserved for autokey, key entry `99999' ignored\n"
     "no key type for key number 8, entry ignored\n"
     "no key for number 9 entry, entry ignored\n",
     {{5, "good"}}},
    {"a line of 511 characters is read whole", padded_to("5 M whole", 511) + "\n", "", {{5, "whole"}}},
    {"a longer line goes on as a line of its own",
     padded_to("5 M first", 511) + "6 M second\n",
     "",
     {{5, "first"}, {6, "second"}}},
    {"a comment longer than a piece", "#" + std::string(510, 'c') + "7 M revealed\n", "", {{7, "revealed"}}},
};

TEST(KeyFile, LinesAndTheirMessages) {
    for (const auto &row : rows) {
        lab::TempFile file(row.file);
        auto result = read_in_child(file.path(), row.keys);
        EXPECT_TRUE(result.exited && result.status == 0) << row.name << ": " << result.err;
        // The heads hold the time and the process id, which differ from run to run.
        EXPECT_EQ(row.messages, lab::strip_log_heads(result.err)) << row.name;
        EXPECT_EQ(expected_table(row.keys), result.out) << row.name;
    }
}

TEST(KeyFile, KeyTextIsNeverLogged) {
    // Three lines refused for different reasons and one accepted, so both outcomes are covered.
    lab::TempFile file("0 M secret-zero\n7 X secret-seven\n70000 M secret-big\n5 M good-secret\n");
    auto result = read_in_child(file.path(), {{5, "good-secret"}});
    // Only standard error is searched, because describe() prints the accepted key's text on
    // standard output on purpose.
    for (const char *secret : {"secret-zero", "secret-seven", "secret-big", "good-secret"})
        EXPECT_EQ(std::string::npos, result.err.find(secret)) << secret;
}

TEST(KeyFile, MissingFileIsReportedAndLeavesTheTableAlone) {
    auto result = lab::run_in_child([] {
        log_to_syslog = 0;
        log_progname = "quodlet";
        init_key_table();
        // Installed before the failing read: if the table were emptied before the file is opened,
        // key 5 would be gone and the child would return 10.
        install_md5_key(5, "kept", 4);
        int read = read_key_file("/nonexistent/zorvel/ntp.keys");
        return read == 0 && find_key(5) != nullptr ? 0 : 10;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("can't open key file /nonexistent/zorvel/ntp.keys: No such file or directory\n",
              lab::strip_log_heads(result.err));
}

TEST(KeyFile, ReadingAgainReplacesTheKeysOfTheFirstFile) {
    lab::TempFile first("1 M one\n2 M two\n");
    lab::TempFile second("3 M three\n");
    auto result = lab::run_in_child([&first, &second] {
        init_key_table();
        read_key_file(first.path().c_str());
        // Has to come between the two reads, since trust is what sets key 1 apart from key 2 when
        // the second file replaces the first.
        authtrust(1, 1);
        read_key_file(second.path().c_str());
        for (uint32_t number : {1u, 2u, 3u})
            fputs(describe(number, find_key(number)).c_str(), stdout);
        printf("trusted %d\n", key_is_trusted(1));
        return 0;
    });
    // The trusted key stays, without text; the untrusted one is gone.
    EXPECT_EQ("key 1 length 0 []\nkey 2 absent\nkey 3 length 5 [three]\ntrusted 1\n", result.out);
}

// Opened before the rights to open it go: every later read goes through
// that descriptor, from the file's start, though the name is gone; and a
// failure to open it then is said when the file is read, in the same words.
TEST(KeyFile, OpenedAheadIsReadThroughWhatWasOpened) {
    auto result = lab::run_in_child([] {
        log_to_syslog = 0;
        log_progname = "quodlet";
        const std::string path = "/tmp/zorvel-early-keys-" + std::to_string(getpid());
        // The unnamed stream is destroyed at the end of this statement, which writes the line out
        // and closes the file before it is opened below.
        std::ofstream(path) << "4 M early\n";
        open_key_file_now(path.c_str());
        // With the name gone, opening the path again would fail, so a result of 1 from the reads
        // below shows that the open descriptor was used.
        unlink(path.c_str());
        init_key_table();
        const int first = read_key_file(path.c_str());
        // A read that went on from where the first one stopped would find no lines, and key 4
        // would be missing from the output.
        const int second = read_key_file(path.c_str());
        fputs(describe(4, find_key(4)).c_str(), stdout);
        open_key_file_now("/nonexistent/zorvel/ntp.keys");
        const int missing = read_key_file("/nonexistent/zorvel/ntp.keys");
        return first == 1 && second == 1 && missing == 0 ? 0 : 10;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("key 4 length 5 [early]\n", result.out);
    // The message is expected once, though the path is used twice: by the opening ahead and by the
    // read.
    EXPECT_EQ("can't open key file /nonexistent/zorvel/ntp.keys: No such file or directory\n",
              lab::strip_log_heads(result.err));
}

} // namespace
