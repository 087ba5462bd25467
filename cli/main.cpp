// quodlet: the engine as a command of its own.
#include "engine/engine.h"

#ifdef ZORVEL_STATIC_PROGRAM
#include <nss.h>
#endif

int main(int argc, char **argv) {
#ifdef ZORVEL_STATIC_PROGRAM
    // A static program can use only the name services built into its own C
    // library. Services listed in nsswitch.conf beside "files" (Debian
    // names "db") would each send it searching for a shared module to open:
    // the loader's cache mapped, four folders tried, and, where one is
    // found, a library of another C library's build loaded into this one.
    // The service "ntp" is still looked up by its name, in /etc/services.
    __nss_configure_lookup("services", "files");
#endif
    return quodlet::engine_main(argc, argv);
}
