// A real file with the given content, removed with the object.
#pragma once
#include <string>

namespace lab {

class TempFile {
public:
    explicit TempFile(const std::string &content);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace lab
