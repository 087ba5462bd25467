// A private state folder for one test: a fresh folder under /tmp named in
// QUODLET_STATE_DIR while the object lives, removed with all it holds after.
#pragma once
#include <string>

namespace lab {

class StateFolder {
public:
    explicit StateFolder(const std::string &stem);
    ~StateFolder();
    StateFolder(const StateFolder &) = delete;
    StateFolder &operator=(const StateFolder &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// What a file of the folder holds, whole; empty when it can't be read.
std::string read_file(const std::string &path);

} // namespace lab
