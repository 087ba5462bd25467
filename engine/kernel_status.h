// After a correction, the kernel is told that the clock is synchronised, so
// that it reports so (timedatectl, adjtimex) and, where it keeps a hardware
// clock in step, copies the corrected time into it.
#pragma once

namespace quodlet {

struct server_rec;

// Reads the kernel's status, then writes it back with only STA_UNSYNC
// cleared and the error bounds of the chosen server's sample; never an
// offset, which would cancel a slew just started. A refusal is logged in
// one line and changes nothing else.
void tell_kernel_synchronised(const server_rec *chosen);

} // namespace quodlet
