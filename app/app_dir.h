// The executable's directory, taken from argument 0.
#pragma once
#include <QByteArray>

// Cuts arg0 in place to its directory part and returns it: trailing slashes
// go, then everything from the last '/' on. "/a/b/prog" gives "/a/b",
// "/prog" the empty text, and a name without '/' stays whole. A missing
// argument 0 gives the empty text.
QByteArray cutToAppDir(char *arg0);
