#include "tests/lab/launcher.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace lab {

std::vector<std::string> launch_command(const std::string &program, const std::vector<std::string> &args) {
    std::string path = program;
    if (path == "/proc/self/exe") {
        char target[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
        if (n > 0)
            path.assign(target, static_cast<size_t>(n));
    }
    std::vector<std::string> command;
    const char *launcher = getenv("ZORVEL_LAUNCHER");
    if (launcher != nullptr && *launcher != '\0') {
        std::istringstream words(launcher);
        for (std::string word; words >> word;)
            command.push_back(word);
        // qemu-user's -0 sets the emulated program's argv[0].
        if (!args.empty())
            command.insert(command.end(), {"-0", args[0]});
    }
    command.push_back(path);
    if (!args.empty())
        command.insert(command.end(), args.begin() + 1, args.end());
    return command;
}

} // namespace lab
