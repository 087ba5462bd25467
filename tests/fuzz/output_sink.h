// What the code under test prints, caught in memory: for its lifetime the
// standard output and error streams write into one buffer. The sanitizers
// and libFuzzer write their reports to the descriptors, not to these
// streams, so a crash is still shown.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

class OutputSink {
public:
    OutputSink() : saved_out_(stdout), saved_err_(stderr), sink_(open_memstream(&text_, &size_)) {
        if (sink_ == nullptr)
            std::abort();
        stdout = sink_;
        stderr = sink_;
    }
    ~OutputSink() {
        restore();
        std::free(text_);
    }
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    // Everything printed so far; the streams go back to their places.
    std::string_view text() {
        restore();
        return {text_, size_};
    }

private:
    void restore() {
        if (sink_ == nullptr)
            return;
        stdout = saved_out_;
        stderr = saved_err_;
        std::fclose(sink_);
        sink_ = nullptr;
    }

    FILE *saved_out_;
    FILE *saved_err_;
    char *text_ = nullptr;
    size_t size_ = 0;
    FILE *sink_;
};
