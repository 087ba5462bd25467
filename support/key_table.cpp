// The key table: 64 chains of key entries, a pool of free entries, and the
// current key that spares the digest a look-up for every packet.
#include "support/key_table.h"
#include "support/engine_flags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quodlet {

current_key_state current_key = {};

namespace {

constexpr int pool_block = 12;        // entries allocated at once when the pool runs dry
constexpr uint32_t chain_mask = 0x3f; // low 6 bits of a key number pick its chain

key_entry *key_chain[key_chains];
key_entry *key_pool;
unsigned long pool_count;
unsigned long table_count;
unsigned long expired_count; // keys dropped by ageing since the process started

key_entry **chain_of(uint32_t keyid) {
    return &key_chain[keyid & chain_mask];
}

// Entries are never given back to the system, so a block is simply chained
// into the pool. When memory runs out the caller stores nothing.
bool fill_pool() {
    auto *block = static_cast<key_entry *>(calloc(pool_block, sizeof(key_entry)));
    if (block == nullptr)
        return false;
    for (int i = 0; i < pool_block; ++i) {
        block[i].link = key_pool;
        key_pool = &block[i];
    }
    pool_count += pool_block;
    return true;
}

// A zero-filled entry with the given number, linked at the head of its chain.
key_entry *new_entry(uint32_t keyid) {
    if (key_pool == nullptr && !fill_pool())
        return nullptr;
    key_entry *entry = key_pool;
    key_pool = entry->link;
    --pool_count;
    *entry = key_entry{};
    entry->key_number = keyid;
    key_entry **chain = chain_of(keyid);
    entry->link = *chain;
    *chain = entry;
    ++table_count;
    return entry;
}

// Returns the entry that *slot points to, which is unlinked from its chain, to the pool.
void release_entry(key_entry **slot) {
    key_entry *entry = *slot;
    *slot = entry->link;
    memset(entry, 0, sizeof *entry); // no key text lingers in the pool
    entry->link = key_pool;
    key_pool = entry;
    ++pool_count;
    --table_count;
}

// The link that points to the entry of keyid, or null when there is none.
key_entry **find_slot(uint32_t keyid) {
    for (key_entry **slot = chain_of(keyid); *slot != nullptr; slot = &(*slot)->link)
        if ((*slot)->key_number == keyid)
            return slot;
    return nullptr;
}

void clear_current_key() {
    current_key = current_key_state{};
}

// The current key copies an entry's flags and text, so changing the entry makes it stale.
void forget_if_current(uint32_t keyid) {
    if (current_key.key_number == keyid)
        clear_current_key();
}

void set_key_text(key_entry *entry, const char *text, int length) {
    int kept = length < 0 ? 0 : (length > key_text_max ? key_text_max : length);
    memset(entry->key_text, 0, sizeof entry->key_text);
    if (text != nullptr)
        memcpy(entry->key_text, text, strnlen(text, static_cast<size_t>(kept)));
    entry->key_length = kept;
    entry->flags |= key_flag_has_md5_key;
}

void set_trust(key_entry *entry, unsigned long trust) {
    entry->flags |= key_flag_trusted;
    entry->lifetime = trust == 1 ? 0 : static_cast<uint32_t>(current_tick + trust);
}

} // namespace

void init_key_table() {
    // Entries of an earlier run go back to the pool rather than being lost.
    for (auto &head : key_chain)
        while (head != nullptr)
            release_entry(&head);
    clear_current_key();
}

void clear_file_keys() {
    for (auto &head : key_chain) {
        key_entry **slot = &head;
        while (*slot != nullptr) {
            key_entry *entry = *slot;
            if (entry->key_number > file_key_max) {
                // Not a key a file can hold: leave it, but keep clearing the
                // file keys behind it in the chain.
                slot = &entry->link;
            } else if (entry->flags & key_flag_trusted) {
                memset(entry->key_text, 0, sizeof entry->key_text);
                entry->lifetime = 0;
                entry->key_length = 0;
                forget_if_current(entry->key_number);
                slot = &entry->link;
            } else {
                forget_if_current(entry->key_number);
                release_entry(slot);
            }
        }
    }
}

void install_md5_key(uint32_t keyid, const char *text, int length) {
    if (key_entry **slot = find_slot(keyid)) {
        set_key_text(*slot, text, length);
        forget_if_current(keyid);
        return;
    }
    if (key_entry *entry = new_entry(keyid))
        set_key_text(entry, text, length);
}

void authtrust(uint32_t keyid, unsigned long trust) {
    if (debug_level > 2)
        printf("authtrust: keyid %08x life %lu\n", keyid, trust);
    key_entry **slot = find_slot(keyid);
    if (slot == nullptr) {
        if (trust == 0)
            return;
        if (key_entry *entry = new_entry(keyid))
            set_trust(entry, trust);
        return;
    }
    forget_if_current(keyid);
    if (trust != 0)
        set_trust(*slot, trust);
    else
        release_entry(slot);
}

int key_is_trusted(uint32_t keyid) {
    if (keyid == current_key.key_number)
        return (current_key.flags & key_flag_trusted) != 0;
    const key_entry *entry = find_key(keyid);
    return entry != nullptr && (entry->flags & key_flag_trusted) != 0;
}

int select_key(uint32_t keyid) {
    if (keyid == 0 || keyid == current_key.key_number)
        return 1;
    const key_entry *entry = find_key(keyid);
    if (entry == nullptr || !(entry->flags & key_flag_trusted))
        return 0;
    current_key = current_key_state{keyid, entry->flags, nullptr, 0};
    if (!(entry->flags & key_flag_has_md5_key))
        return 0;
    current_key.key_text = entry->key_text;
    current_key.key_length = entry->key_length;
    return 1;
}

void auth_agekeys() {
    for (auto &head : key_chain) {
        key_entry *entry = head;
        while (entry != nullptr) {
            key_entry *next = entry->link; // authtrust returns the entry to the pool
            if (entry->lifetime != 0 && entry->lifetime < current_tick) {
                authtrust(entry->key_number, 0);
                ++expired_count;
            }
            entry = next;
        }
    }
    if (debug_level != 0)
        printf("auth_agekeys: at %lu keys %lu expired %lu\n", static_cast<unsigned long>(current_tick),
               table_count, expired_count);
}

const key_entry *find_key(uint32_t keyid) {
    key_entry **slot = find_slot(keyid);
    return slot == nullptr ? nullptr : *slot;
}

unsigned long key_table_entries() {
    return table_count;
}

} // namespace quodlet
