/*
 * Takes a unique name from mkstemp, fills the file through a stream opened by that name, and
 * unlinks it when the object goes.
 */
#include "tests/lab/temp_file.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace lab {

TempFile::TempFile(const std::string &content) {
    char name[] = "/tmp/zorvel-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    path_ = name;
    // The stream is a temporary, so it is flushed and closed by the end of this statement and
    // readers find the content in place.
    std::ofstream(path_, std::ios::binary) << content;
}

TempFile::~TempFile() {
    unlink(path_.c_str());
}

} // namespace lab
