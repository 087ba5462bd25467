// Starting a program of this build again from a test: quodlet, or the test
// binary itself for a fresh process. A build for another processor names its
// emulator in ZORVEL_LAUNCHER (qemu-user and its options, words parted by
// spaces); every such start goes through it. Without it, programs start
// directly. Programs of the host (chronyd, certtool, time) never do.
#pragma once
#include <string>
#include <vector>

namespace lab {

// The whole command line that starts program with args (args[0] is the name
// the program is called by): the launcher's words and the program's, or args
// alone with program first when there is no launcher. "/proc/self/exe" is
// resolved first, since the emulator's own would name the emulator.
std::vector<std::string> launch_command(const std::string &program, const std::vector<std::string> &args);

// Whether this build's programs run under a launcher (an emulator).
bool launched();

// How many times longer a timed step may take here: 1 natively; under an
// emulator, which translates every instruction of the test and of the lab's
// threads in it, 10. Hang bounds and the timing slack of loopback exchanges
// are multiplied by it; nothing else.
double time_scale();

// The folder under which the launcher's loader finds the target's /lib (its
// -L), as the host names it; "" without a launcher. A test that points the
// program at one of the target's own libraries looks there.
std::string loader_root();

} // namespace lab
