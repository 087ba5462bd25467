/*
 * Splits ZORVEL_LAUNCHER into words afresh on each call, so no state is kept and the other
 * functions follow the environment as it stands.
 */
#include "tests/lab/launcher.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace lab {
namespace {

std::vector<std::string> launcher_words() {
    std::vector<std::string> words;
    const char *launcher = getenv("ZORVEL_LAUNCHER");
    std::istringstream text(launcher != nullptr ? launcher : "");
    for (std::string word; text >> word;)
        words.push_back(word);
    return words;
}

} // namespace

std::vector<std::string> launch_command(const std::string &program, const std::vector<std::string> &args) {
    std::string path = program;
    if (path == "/proc/self/exe") {
        char target[PATH_MAX];
        // readlink adds no terminating zero, so its count gives the length; on failure the link's
        // own name stays.
        ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
        if (n > 0)
            path.assign(target, static_cast<size_t>(n));
    }
    std::vector<std::string> command = launcher_words();
    // qemu-user's -0 sets the emulated program's argv[0].
    if (!command.empty() && !args.empty())
        command.insert(command.end(), {"-0", args[0]});
    // Launcher "emu -L /t", program "/b/p" and args {"p", "-v"} give: emu -L /t -0 p /b/p -v.
    // Without a launcher args[0] is dropped: /b/p -v.
    command.push_back(path);
    if (!args.empty())
        command.insert(command.end(), args.begin() + 1, args.end());
    return command;
}

bool launched() {
    return !launcher_words().empty();
}

double time_scale() {
    return launched() ? 10 : 1;
}

std::string loader_root() {
    std::vector<std::string> words = launcher_words();
    // Stopping one word early keeps words[i + 1] in range: a trailing "-L" yields "".
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-L")
            return words[i + 1];
    return "";
}

} // namespace lab
