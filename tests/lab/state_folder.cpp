/*
 * Makes a uniquely named folder through mkdtemp and publishes it in the environment; path_ stays
 * empty when that fails, and then nothing is removed.
 */
#include "tests/lab/state_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lab {

StateFolder::StateFolder(const std::string &stem) {
    std::string name = "/tmp/" + stem + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        return;
    path_ = name;
    setenv("QUODLET_STATE_DIR", path_.c_str(), 1);
}

StateFolder::~StateFolder() {
    unsetenv("QUODLET_STATE_DIR");
    if (!path_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace lab
