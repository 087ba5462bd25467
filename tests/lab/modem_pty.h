// The modem in the lab: a real pseudo-terminal. The program under test opens
// the slave side (ZORVEL_MODEM points there); the test reads what arrived
// from the master side.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace lab {

// Bytes read from the master side in one read, with the time they were read.
struct PtyChunk {
    std::string bytes;
    std::chrono::steady_clock::time_point arrival;
};

class ModemPty {
public:
    // Opens the pair and puts it in raw mode, so that "\r" and zero bytes
    // arrive as they were written. The test keeps the slave side open, so
    // that reads on the master never end in EIO between two writers.
    ModemPty();
    ~ModemPty();
    ModemPty(const ModemPty &) = delete;
    ModemPty &operator=(const ModemPty &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string &slave_path() const { return slave_path_; }

    // Reads until `bytes` bytes have arrived in all or `seconds` have passed.
    std::vector<PtyChunk> read_chunks(size_t bytes, double seconds);
    // Everything that arrives until the channel has been quiet for `quiet_seconds`.
    std::string read_output(double quiet_seconds = 0.2);
    // Writes into the channel from the slave side until it takes no more, so
    // that the next writer finds it full. Returns the bytes it took.
    size_t fill();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// The bytes of the chunks, in order.
std::string joined(const std::vector<PtyChunk> &chunks);

// The calendar fields of one whole clock command (its text and zero byte)
// read as universal time, in seconds since 1970; -1 for anything else.
long long clock_command_seconds(const std::string &command);

} // namespace lab
