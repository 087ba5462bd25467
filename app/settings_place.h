// Where the settings file lives: beside the program where the user may keep
// it there, else in the user's own configuration folder.
#pragma once
#include <QByteArray>
#include <sys/types.h>

// What the choice rests on; settingsInputs() takes them from this process.
struct SettingsInputs {
    QByteArray program_folder;   // appDir; null when not known
    QByteArray installed_folder; // where the packages put the program: the system's, never a user's
    uid_t user = 0;              // the real user
    QByteArray config_home;      // $XDG_CONFIG_HOME
    QByteArray home;             // $HOME, else the user's home from the password database
};
SettingsInputs settingsInputs();

struct SettingsPlace {
    QByteArray read;  // the file read at start; it may not exist
    QByteArray write; // the file a save writes
};

// Beside the program ("FOLDER/ezxzorvel.cfg") when a file is there that the
// user may write, or when the folder is the user's own (owned by them and
// writable, and not the installed folder). Otherwise the user's own copy,
// "$XDG_CONFIG_HOME/zorvel/ezxzorvel.cfg" (~/.config when unset), which is
// read once it exists; until then a file beside the program is read.
SettingsPlace settingsPlace(const SettingsInputs &inputs);
