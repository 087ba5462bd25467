// A shared library that only some runs need (GnuTLS for NTS; Nettle's
// public-key half and Jansson for Roughtime), opened with dlopen on first
// use, once for the process, so that a run that needs none never maps it.
#pragma once
#include <string>

namespace quodlet {

class optional_library {
public:
    // soname: the ABI the headers describe; needed_by: who needs it, for the
    // error text ("NTS needs the GnuTLS library").
    constexpr optional_library(const char *soname, const char *needed_by)
        : soname_(soname), needed_by_(needed_by) {}

    // Finds what the caller needs in the opened handle: nullptr when all was
    // found, else the name of a symbol it lacks.
    using resolver = const char *(*)(void *handle);

    // Opens the library and resolves it on the first call (from any thread);
    // true when it is there, else false with *error saying why, the same on
    // every call. A library that lacks a symbol is closed again; a loaded one
    // stays for the process, as what it returns is used to the end.
    bool load(resolver resolve, std::string *error);

    // The symbol's address in handle, or nullptr.
    static void *symbol(void *handle, const char *name);

private:
    const char *soname_;
    const char *needed_by_;
    int state_ = 0; // 0 not tried, 1 loaded, -1 failed
    std::string error_;
};

} // namespace quodlet
