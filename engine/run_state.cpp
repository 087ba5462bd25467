#include "engine/run_state.h"
#include "engine/server.h"
#include "support/floor.h"
#include "support/name_lookup.h"
#include "support/options.h"

namespace quodlet {

int debug_level = 0;
uint32_t current_tick = 0;

int query_only = 0;
int unprivileged_port = 0;
int unprivileged_port_default = 0;
int verbose = 0;
int always_step = 0;
int always_slew = 0;
int lookup_family = 0; // AF_UNSPEC
int auth_enabled = 0;
uint32_t sys_authkey = 0;
uint32_t encryption_delay = 0;
const char *key_file_path = "/etc/ntp.keys";
int request_version = default_request_version;
int sample_count = 4;
int rate = 0;
int reply_timeout = 5; // one second
int server_count = 0;
int completed_count = 0;
int nts_server_count = 0;
int answered_count = 0;
int names_resolved = 0;
int nts_servers_named = 0;
volatile sig_atomic_t tick_pending = 0;

void engine_reset() {
    request_version = default_request_version;
    debug_level = 0;
    always_step = 0;
    always_slew = 0;
    option_index = 0;
    query_only = 0;
    unprivileged_port = unprivileged_port_default;
    rate = 0;
    auth_enabled = 0;
    sys_authkey = 0;
    encryption_delay = 0;
    verbose = 0;
    reset_run_floor();
    engine_reset_series();
}

void engine_reset_series() {
    tick_pending = 0;
    server_count = 0;
    current_tick = 0;
    completed_count = 0;
    nts_server_count = 0;
    answered_count = 0;
    names_resolved = 0;
    nts_servers_named = 0;
    // A run keeps only its own servers. The records of an earlier run are
    // left allocated (nothing else may still point into them) but forgotten.
    server_list = nullptr;
    // A new attempt asks the name servers again, but never starts a second
    // lookup beside one of an earlier attempt that is still going on.
    name_lookup_forget_finished();
}

} // namespace quodlet
