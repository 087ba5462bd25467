// The state folder that runs keep between them (the boot unit's
// StateDirectory), named by QUODLET_STATE_DIR. It and every file in it are
// used only while they are the effective user's and writable by nobody
// else, as another user could otherwise choose what a run believes.
#pragma once
#include <string>

namespace quodlet {

// Opens the folder for this run. False without the variable (nothing is
// kept), or when the folder can't be opened or is not the user's alone
// (one line says so).
bool state_folder_open();
void state_folder_close();
bool state_folder_is_open();

// The path of a file of the folder, for messages.
std::string state_file_path(const std::string &name);

enum class state_read { read, absent, unusable };

// A file of the folder, read whole. unusable (one line, ending with
// consequence, e.g. "a new key exchange"; none for a null consequence) when
// it is not a regular file of the user's alone, can't be read, or is far too
// large for anything kept.
state_read state_file_read(const std::string &name, std::string *text, const char *consequence);

// Writes text as the file's new content: a new file of mode 0600 under a
// name nobody else can have made first, then renamed over the old one in
// the folder, so that a run that stops half-way leaves the old file whole.
// A failure is logged in one line and leaves the old file; false then.
bool state_file_write(const std::string &name, const std::string &text);

// The folder's exclusive lock, held while the object lives, so that runs
// at the same time read and replace a file one after another. The lock is
// on the folder: files are replaced by rename, and a lock on one would
// stay with the old file. Without an open folder it does nothing.
class state_folder_lock {
public:
    state_folder_lock();
    ~state_folder_lock();
    state_folder_lock(const state_folder_lock &) = delete;
    state_folder_lock &operator=(const state_folder_lock &) = delete;

private:
    int fd_;
};

void state_file_remove(const std::string &name);

} // namespace quodlet
