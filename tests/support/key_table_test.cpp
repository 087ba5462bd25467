// The key table: trust, removal, the current key, the pool and ageing.
#include "support/engine_flags.h"
#include "support/key_table.h"
#include "tests/lab/child_run.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace quodlet;

// Runs the key table inside the test process, where the entries, the current key, the tick and the
// debug level are globals shared by all tests. Each test therefore starts from an emptied table at
// tick 0, installs keys, changes their trust with authtrust() and looks at the result through
// find_key(), select_key() and the entry count. Installing alone never makes a key trusted. The
// printing test at the end uses a child instead, because it has to capture standard output.
class KeyTable : public testing::Test {
protected:
    // Tick 0 gives lifetimes a known start, and the entry counts in the tests hold only because
    // the table is set up anew here.
    void SetUp() override {
        debug_level = 0;
        current_tick = 0;
        init_key_table();
    }
    void TearDown() override {
        debug_level = 0;
        current_tick = 0;
    }
    static void install(uint32_t keyid, const std::string &text) {
        install_md5_key(keyid, text.c_str(), static_cast<int>(text.size()));
    }
    // The entry must not be null. The text is taken by its length, as a full key need not end in a
    // zero byte.
    static std::string text_of(const key_entry *entry) {
        return std::string(reinterpret_cast<const char *>(entry->key_text),
                           static_cast<size_t>(entry->key_length));
    }
};

TEST_F(KeyTable, TrustedKeyHoldsItsTextAndLength) {
    install(5, "123456789");
    authtrust(5, 1);
    EXPECT_EQ(1, key_is_trusted(5));
    const key_entry *entry = find_key(5);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ("123456789", text_of(entry));
    EXPECT_EQ(9, entry->key_length);
    // Compared for equality, so a further flag would fail too.
    EXPECT_EQ(key_flag_trusted | key_flag_has_md5_key, entry->flags);
    EXPECT_EQ(0u, entry->lifetime);
    for (int i = 9; i < key_text_max; ++i)
        EXPECT_EQ(0, entry->key_text[i]) << "padding byte " << i;
}

TEST_F(KeyTable, KeyTextIsCutTo32Bytes) {
    // A longer key is shortened, not refused, and the length then tells what was stored: 32, not
    // 40.
    install(6, std::string(40, 'x'));
    const key_entry *entry = find_key(6);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(32, entry->key_length);
    EXPECT_EQ(std::string(32, 'x'), text_of(entry));
}

TEST_F(KeyTable, KeyFromFileIsNotTrustedUntilMarked) {
    install(5, "secret");
    EXPECT_EQ(0, key_is_trusted(5));
    EXPECT_EQ(0, select_key(5));
    EXPECT_EQ(key_flag_has_md5_key, find_key(5)->flags);
}

TEST_F(KeyTable, NewTextKeepsTrustAndReplacesTheOldTextWhole) {
    install(5, "longer-first-key");
    authtrust(5, 1);
    install(5, "ab");
    const key_entry *entry = find_key(5);
    EXPECT_EQ("ab", text_of(entry));
    // Byte 2 was the "n" of the longer key; zero here shows that the old rest was wiped, not just
    // hidden by the shorter length.
    EXPECT_EQ(0, entry->key_text[2]);
    EXPECT_EQ(1, key_is_trusted(5));
    // The same number reuses its entry instead of adding a second one.
    EXPECT_EQ(1u, key_table_entries());
}

TEST_F(KeyTable, TrustWithoutKeyTextCannotBeSelectedForDigests) {
    authtrust(9, 1);
    EXPECT_EQ(1, key_is_trusted(9));
    EXPECT_EQ(0, select_key(9));
    // The key is current all the same; the digest then finds no key text.
    EXPECT_EQ(1, select_key(9));
    EXPECT_EQ(9u, current_key.key_number);
    EXPECT_EQ(0, current_key.flags & key_flag_has_md5_key);
}

TEST_F(KeyTable, KeyZeroIsNeverTrustedWhileNoKeyIsCurrent) {
    authtrust(0, 1);
    EXPECT_EQ(0, key_is_trusted(0));
}

TEST_F(KeyTable, TrustZeroRemovesTheKey) {
    install(5, "secret");
    authtrust(5, 1);
    authtrust(5, 0);
    EXPECT_EQ(0, key_is_trusted(5));
    EXPECT_EQ(nullptr, find_key(5));
    // The entry itself is gone, not merely its trusted flag.
    EXPECT_EQ(0u, key_table_entries());
    authtrust(77, 0); // absent: nothing to do
    EXPECT_EQ(0u, key_table_entries());
}

TEST_F(KeyTable, SelectKeyRows) {
    install(3, "untrusted");
    install(4, "trusted");
    authtrust(4, 1);
    struct Row {
        const char *name;
        uint32_t keyid;
        int result;
    } rows[] = {
        {"key number 0 needs no key", 0, 1}, {"absent key", 8, 0},
        {"present but not trusted", 3, 0},   {"trusted with key text", 4, 1},
        {"the current key again", 4, 1},
    };
    // The order of the rows matters: the last one repeats key 4 while the row before it has made
    // that key current.
    for (const auto &row : rows)
        EXPECT_EQ(row.result, select_key(row.keyid)) << row.name;
    EXPECT_EQ(4u, current_key.key_number);
    EXPECT_EQ(7, current_key.key_length);
    EXPECT_EQ(0, memcmp(current_key.key_text, "trusted", 7));
}

TEST_F(KeyTable, ChangingTheCurrentKeyClearsIt) {
    install(4, "first");
    authtrust(4, 1);
    ASSERT_EQ(1, select_key(4));
    // A change to the key in use must drop the current copy, or digests would go on with the old
    // text. Number 0 then means that no key is current.
    install(4, "second");
    EXPECT_EQ(0u, current_key.key_number);
    ASSERT_EQ(1, select_key(4));
    EXPECT_EQ(6, current_key.key_length);
    // Even trust that the key already has clears the current key, so it has to be selected again.
    authtrust(4, 1);
    EXPECT_EQ(0u, current_key.key_number);
    EXPECT_EQ(0, current_key.flags);
    ASSERT_EQ(1, select_key(4));
    authtrust(4, 0);
    EXPECT_EQ(0u, current_key.key_number);
    EXPECT_EQ(0, key_is_trusted(4));
    EXPECT_EQ(0, select_key(4));
}

TEST_F(KeyTable, KeysSharingAChainStayApart) {
    // 5, 69 and 133 have the same low six bits.
    install(5, "five");
    install(69, "sixty-nine");
    install(133, "one-three-three");
    // Being installed second, 69 lies between the other two in the chain, so its removal has to
    // join its neighbours: losing the link would lose one of them.
    authtrust(69, 0);
    ASSERT_NE(nullptr, find_key(5));
    ASSERT_NE(nullptr, find_key(133));
    EXPECT_EQ(nullptr, find_key(69));
    EXPECT_EQ("five", text_of(find_key(5)));
    EXPECT_EQ("one-three-three", text_of(find_key(133)));
    EXPECT_EQ(2u, key_table_entries());
}

TEST_F(KeyTable, ManyKeysOutgrowOnePoolBlockAndRemovedOnesAreReused) {
    constexpr uint32_t keys = 100;
    for (uint32_t id = 1; id <= keys; ++id)
        install(id, "k" + std::to_string(id));
    EXPECT_EQ(keys, key_table_entries());
    for (uint32_t id = 1; id <= keys; ++id) {
        ASSERT_NE(nullptr, find_key(id)) << id;
        EXPECT_EQ("k" + std::to_string(id), text_of(find_key(id)));
    }
    // Removes the 50 odd numbers from 1 to 99; the 50 installs from 1001 on bring the count back
    // to 100.
    for (uint32_t id = 1; id <= keys; id += 2)
        authtrust(id, 0);
    for (uint32_t id = 1001; id <= 1050; ++id)
        install(id, "again");
    EXPECT_EQ(keys, key_table_entries());
    EXPECT_EQ("k100", text_of(find_key(100)));
    EXPECT_EQ(nullptr, find_key(99));
}

TEST_F(KeyTable, ClearingFileKeysKeepsTrustedEntriesWithoutText) {
    install(1, "trusted-one");
    authtrust(1, 1);
    install(2, "untrusted-two");
    authtrust(3, 1); // trusted, no text
    clear_file_keys();
    const key_entry *one = find_key(1);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(0, one->key_length);
    // The flag for key text stays although the text is wiped, so the flag alone does not prove
    // that there is any text.
    EXPECT_EQ(key_flag_trusted | key_flag_has_md5_key, one->flags);
    for (uint8_t byte : one->key_text)
        EXPECT_EQ(0, byte);
    EXPECT_EQ(nullptr, find_key(2));
    ASSERT_NE(nullptr, find_key(3));
    EXPECT_EQ(2u, key_table_entries());
}

TEST_F(KeyTable, ClearingFileKeysLeavesLargeNumbersButClearsTheKeysBehindThem) {
    // 70000 shares chain 48 with 48; it is linked in front of the older 48.
    install(48, "old-file-key");
    authtrust(70000, 1);
    // Numbers above 65535 are not file keys and stay. The walk has to go on behind 70000, since
    // stopping there would leave the old 48 in place.
    clear_file_keys();
    EXPECT_NE(nullptr, find_key(70000));
    EXPECT_EQ(nullptr, find_key(48));
}

TEST_F(KeyTable, ClearingFileKeysForgetsTheCurrentKey) {
    install(1, "trusted-one");
    authtrust(1, 1);
    ASSERT_EQ(1, select_key(1));
    // Without this reset the current key would still hold text that the table has already wiped.
    clear_file_keys();
    EXPECT_EQ(0u, current_key.key_number);
}

TEST_F(KeyTable, LifetimeEndsTheKeyWhenAgeingPassesIt) {
    current_tick = 100;
    install(5, "short-lived");
    authtrust(5, 10);
    authtrust(6, 25); // a new entry gets the lifetime it asked for too
    // The entry stores the tick at which it ends, not the duration: 100 + 10 = 110.
    EXPECT_EQ(110u, find_key(5)->lifetime);
    EXPECT_EQ(125u, find_key(6)->lifetime);
    // The end tick itself still counts as valid; the key goes only once the tick is greater, at
    // 111.
    current_tick = 110;
    auth_agekeys();
    EXPECT_EQ(1, key_is_trusted(5));
    current_tick = 111;
    auth_agekeys();
    EXPECT_EQ(0, key_is_trusted(5));
    EXPECT_EQ(nullptr, find_key(5));
    EXPECT_EQ(1, key_is_trusted(6));
    current_tick = 200;
    auth_agekeys();
    EXPECT_EQ(0u, key_table_entries());
}

TEST_F(KeyTable, TrustOfOneMeansNoLifetime) {
    current_tick = 50;
    install(5, "key");
    authtrust(5, 20);
    // The value 1 is special: it clears the end tick of 70 set just before, instead of setting 50
    // + 1 = 51.
    authtrust(5, 1);
    EXPECT_EQ(0u, find_key(5)->lifetime);
    current_tick = 1000;
    auth_agekeys();
    EXPECT_EQ(1, key_is_trusted(5));
}

TEST(KeyTablePrints, AuthtrustAndAgeingReportNumbersOnly) {
    auto result = lab::run_in_child([] {
        init_key_table();
        debug_level = 1;
        current_tick = 0;
        auth_agekeys(); // the expired count runs for the whole process: a baseline
        install_md5_key(5, "do-not-print", 12);
        debug_level = 2;
        authtrust(5, 1); // quiet below level 3
        debug_level = 3;
        current_tick = 7;
        // Ends at tick 7 + 3 = 10, so ageing at 20 removes it. The printed line shows the life
        // asked for, 3, and the number in hexadecimal.
        authtrust(0x1234, 3);
        // Removal by hand prints a line but does not add to the expired count, which rises by one
        // only, for 0x1234.
        authtrust(5, 0);
        current_tick = 20;
        // Ageing removes a key through authtrust() with life 0, so at level 3 that line comes
        // before the summary.
        auth_agekeys();
        debug_level = 0;
        auth_agekeys(); // quiet at level 0
        return 0;
    });
    ASSERT_TRUE(result.exited);
    unsigned long expired_before = 0;
    // sscanf only proves that a number was read, not the text after it; the rebuilt baseline line
    // is compared in full below.
    ASSERT_EQ(1, sscanf(result.out.c_str(), "auth_agekeys: at 0 keys 0 expired %lu\n", &expired_before))
        << result.out;
    std::string baseline = "auth_agekeys: at 0 keys 0 expired " + std::to_string(expired_before) + "\n";
    EXPECT_EQ(baseline +
                  "authtrust: keyid 00001234 life 3\n"
                  "authtrust: keyid 00000005 life 0\n"
                  "authtrust: keyid 00001234 life 0\n"
                  "auth_agekeys: at 20 keys 0 expired " +
                  std::to_string(expired_before + 1) + "\n",
              result.out);
    EXPECT_EQ(std::string::npos, result.out.find("do-not-print"));
}

} // namespace
