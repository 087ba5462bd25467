// placeholder: replaced by the real module
#include "support/key_table.h"
namespace quodlet {
current_key_state current_key = {};
void init_key_table() {}
void clear_file_keys() {}
void install_md5_key(uint32_t, const char *, int) {}
void authtrust(uint32_t, unsigned long) {}
int key_is_trusted(uint32_t) { return 0; }
int select_key(uint32_t) { return 0; }
void auth_agekeys() {}
const key_entry *find_key(uint32_t) { return nullptr; }
unsigned long key_table_entries() { return 0; }
}
