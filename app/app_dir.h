// The executable's directory, taken from argument 0.
#pragma once
#include <QByteArray>

// The directory part of arg0, which is left as it is: trailing slashes go,
// then everything from the last '/' on. "/a/b/prog" gives "/a/b", "/prog"
// the empty text (the root). A name without '/' was found on the search
// path, so the folder is that of the running program (self, a link to it)
// instead; a null text when that cannot be read. A missing argument 0 gives
// the empty text.
QByteArray programFolder(const char *arg0, const char *self = "/proc/self/exe");
