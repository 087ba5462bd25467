// Symmetric MD5 keys: the key table, its pool and the current key.
#pragma once
#include <cstdint>

namespace quodlet {

constexpr int key_text_max = 32; // bytes of key text fed to the digest
constexpr int key_chains = 64;
constexpr uint32_t file_key_max = 65535; // larger numbers are reserved for autokey

constexpr uint16_t key_flag_trusted = 0x0001;
constexpr uint16_t key_flag_has_md5_key = 0x0200;

struct key_entry {
    key_entry *link;
    uint8_t key_text[key_text_max];
    uint32_t key_number;
    uint16_t flags;
    uint32_t lifetime; // tick after which ageing drops the key; 0 = none
    int32_t key_length;
};

// The key the digest works with, loaded by select_key.
struct current_key_state {
    uint32_t key_number;
    uint16_t flags;
    const uint8_t *key_text;
    int32_t key_length;
};
extern current_key_state current_key;

void init_key_table();
int read_key_file(const char *path);
// Opens the key file at path now, for a caller that gives up the rights to
// open it before the run: read_key_file of the same path then reads through
// this descriptor, from its start each time, and a failure to open it now
// is reported there, as that of any key file.
void open_key_file_now(const char *path);
void clear_file_keys();
void install_md5_key(uint32_t keyid, const char *text, int length);
void authtrust(uint32_t keyid, unsigned long trust);
int key_is_trusted(uint32_t keyid);
int select_key(uint32_t keyid);
void auth_agekeys();

// For tests and reports: the entry of a key number, or null.
const key_entry *find_key(uint32_t keyid);
unsigned long key_table_entries();

} // namespace quodlet
