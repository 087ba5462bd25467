/*
 * Answers DNS questions over UDP from a thread of its own, and gives a child process resolver
 * files that lead to such a server. The constructor binds the socket and starts serve(), which
 * sleeps in poll until a question, a stop byte or the nearest due reply. take_question() builds a
 * reply and adds it to a list that lives in serve(), which sends it when its time has come. The
 * lock guards questions_, which the thread extends while callers read it.
 */
#include "tests/lab/name_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr int dns_port = 53;
constexpr size_t header_length = 12;
constexpr uint16_t type_a = 1;
constexpr uint16_t type_aaaa = 28;
constexpr uint16_t flags_answer = 0x8180; // a response, recursion desired and available, no error
constexpr uint32_t ttl_seconds = 60;

// Network byte order: the bytes 0x00 0x1c give 28, the AAAA type.
uint16_t read16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void put16(std::vector<unsigned char> *out, uint16_t value) {
    out->push_back(static_cast<unsigned char>(value >> 8));
    out->push_back(static_cast<unsigned char>(value & 0xff));
}

// The question's name as text, and where its type starts; false for a
// question this stand-in cannot read (compression is not used in questions).
bool read_question(const unsigned char *query, size_t length, std::string *name, size_t *type_at) {
    size_t at = header_length;
    name->clear();
    while (at < length && query[at] != 0) {
        size_t label = query[at];
        // A length byte above 63 is no plain label. A label may end exactly at the datagram's end;
        // the loop then stops and the check after it refuses the question.
        if (label > 63 || at + 1 + label > length)
            return false;
        if (!name->empty())
            *name += '.';
        name->append(reinterpret_cast<const char *>(query + at + 1), label);
        at += 1 + label;
    }
    // The closing zero byte, the type and the class take 1 + 2 + 2 bytes. This check lets the
    // caller read the type and copy the question without looking at the length again.
    if (at + 5 > length)
        return false;
    *type_at = at + 1;
    return true;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    // fclose comes first in the condition, so the file is closed even after a failed fputs; a full
    // disk may show only here, when the buffer is flushed.
    return fclose(file) == 0 && ok;
}

bool bind_over(const std::string &source, const std::string &target) {
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

NameServer::NameServer(std::map<std::string, NameAnswer> names, const std::string &address)
    : names_(std::move(names)), address_(address) {
    struct sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(dns_port);
    // Each early return leaves ready_ false and no thread running; the destructor closes whatever
    // was opened by then.
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&where), sizeof where) != 0)
        return;
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    ready_ = true;
    server_ = LabThread([this] { serve(); });
}

NameServer::~NameServer() {
    if (server_.joinable()) {
        // The byte wakes a poll that may have no time limit. The join must precede the closing
        // below, or the thread could still use the descriptors.
        ssize_t n = write(stop_pipe_[1], "x", 1);
        (void)n;
        server_.join();
    }
    if (fd_ >= 0)
        close(fd_);
    for (int fd : stop_pipe_)
        if (fd >= 0)
            close(fd);
}

std::vector<std::string> NameServer::questions() const {
    std::lock_guard<std::mutex> hold(lock_);
    return questions_;
}

// A known name's A question gets its address, its AAAA question an empty
// answer; both after the name's delay. Anything else is read and dropped.
void NameServer::take_question(std::vector<Due> *due) {
    unsigned char query[512];
    Due reply{};
    reply.to_length = sizeof reply.to;
    ssize_t length = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<struct sockaddr *>(&reply.to),
                              &reply.to_length);
    std::string name;
    size_t type_at = 0;
    // The signed comparison also catches the -1 of a failed recvfrom, before length is passed on
    // as an unsigned size.
    if (length < static_cast<ssize_t>(header_length) || !read_question(query, length, &name, &type_at))
        return;
    {
        // Noted before the lookup, so questions that get no answer are listed too, in the spelling
        // the client used.
        std::lock_guard<std::mutex> hold(lock_);
        questions_.push_back(name);
    }
    // DNS names ignore case, so the lookup is made in lower case: "Time.Lab" finds "time.lab". A
    // key of names_ with a capital letter is never found.
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto known = names_.find(key);
    uint16_t type = read16(query + type_at);
    if (known == names_.end() || (type != type_a && type != type_aaaa))
        return;
    struct in_addr address {};
    if (inet_pton(AF_INET, known->second.address.c_str(), &address) != 1)
        return;
    size_t question_end = type_at + 4;
    std::vector<unsigned char> &out = reply.reply;
    // The copy keeps the query's identifier and question and leaves out anything behind them, such
    // as an EDNS record. For the name "a.b" the type starts at 17 and the copy is 21 bytes long;
    // an A record adds 16 more.
    out.assign(query, query + question_end);
    out[2] = flags_answer >> 8;
    out[3] = flags_answer & 0xff;
    bool answered = type == type_a;
    out[6] = 0;
    out[7] = answered ? 1 : 0;
    std::fill(out.begin() + 8, out.begin() + 12, 0); // no authority or additional records
    if (answered) {
        // The two top bits mark a pointer, the rest is an offset: 0xc00c points at byte 12, right
        // behind the header.
        put16(&out, 0xc000 | header_length); // the question's name
        put16(&out, type_a);
        put16(&out, 1); // class IN
        put16(&out, ttl_seconds >> 16);
        put16(&out, ttl_seconds & 0xffff);
        put16(&out, 4);
        // inet_pton left the address in network order, so its bytes are copied as they stand.
        const auto *bytes = reinterpret_cast<const unsigned char *>(&address);
        out.insert(out.end(), bytes, bytes + 4);
    }
    reply.when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(known->second.delay));
    due->push_back(std::move(reply));
}

void NameServer::serve() {
    std::vector<Due> due;
    for (;;) {
        // A negative time out lets poll wait without limit while no reply is due.
        int wait_ms = -1;
        Clock::time_point now = Clock::now();
        for (const Due &each : due) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(each.when - now).count();
            // The cast cuts fractions off, so one is added: with 2.7 ms left poll waits 3 ms, not
            // 2, and does not wake just before the reply is due. An overdue reply gives 0.
            int left_ms = left < 0 ? 0 : static_cast<int>(left) + 1;
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        }
        struct pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int ready;
        {
            IdleWait idle;
            ready = poll(watched, 2, wait_ms);
        }
        // Stopping comes before sending: replies still waiting are dropped.
        if (ready > 0 && watched[1].revents != 0)
            return;
        if (ready > 0 && (watched[0].revents & POLLIN) != 0)
            take_question(&due);
        now = Clock::now();
        for (auto it = due.begin(); it != due.end();) {
            if (it->when > now) {
                ++it;
                continue;
            }
            sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<struct sockaddr *>(&it->to),
                   it->to_length);
            it = due.erase(it);
        }
    }
}

bool use_name_server(const std::string &server) {
    char folder[] = "/tmp/zorvel-resolver-XXXXXX";
    // The new mount namespace must come before the mounts. Making "/" private, with all below it,
    // keeps the bind mounts from spreading to the namespace this one was copied from.
    if (mkdtemp(folder) == nullptr || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::string dir = folder;
    // No search list: a name is asked as it is, once for A and once for AAAA.
    bool ok = write_file(dir + "/resolv.conf", "nameserver " + server + "\noptions timeout:5 attempts:2\n") &&
              write_file(dir + "/hosts", "127.0.0.1 localhost\n") &&
              write_file(dir + "/nsswitch.conf", "hosts: files dns\n") &&
              bind_over(dir + "/resolv.conf", "/etc/resolv.conf") &&
              bind_over(dir + "/hosts", "/etc/hosts") &&
              bind_over(dir + "/nsswitch.conf", "/etc/nsswitch.conf");
    // The bind mounts hold on to the files themselves, so their names in the temporary folder can
    // go at once, also when a step above failed.
    for (const char *file : {"/resolv.conf", "/hosts", "/nsswitch.conf"})
        unlink((dir + file).c_str());
    rmdir(folder);
    // The resolver's search list comes from this variable before the file.
    setenv("LOCALDOMAIN", "", 1);
    return ok;
}

} // namespace lab
