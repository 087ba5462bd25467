// Run inside the boot test's container before it is ever booted: the
// container must not be able to move this machine's clock. It asks to set the
// clock to the time it has just read (a step of microseconds, were it ever
// allowed) and to write back the kernel's clock status unchanged, and ends 0
// only when both are refused with EPERM.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/timex.h>
#include <time.h>

static const char *outcome(int error) {
    return error == 0 ? "allowed" : strerror(error);
}

int main(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        perror("clock-probe: clock_gettime");
        return 1;
    }
    int set_error = clock_settime(CLOCK_REALTIME, &now) == 0 ? 0 : errno;

    struct timex current;
    memset(&current, 0, sizeof current);
    int status_error = 0;
    if (adjtimex(&current) == -1) {
        status_error = errno;
    } else {
        struct timex same;
        memset(&same, 0, sizeof same);
        same.modes = ADJ_STATUS;
        same.status = current.status;
        status_error = adjtimex(&same) == -1 ? errno : 0;
    }

    printf("clock-probe: clock_settime: %s\n", outcome(set_error));
    printf("clock-probe: adjtimex(ADJ_STATUS): %s\n", outcome(status_error));
    return set_error == EPERM && status_error == EPERM ? 0 : 1;
}
