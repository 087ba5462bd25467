// Every exit status the documentation names, run: one row per documented
// case, each row holding the words quodlet(8) and the README use for it.
// The man page's list is read from the page itself and checked against the
// table both ways, so that neither can name a case the other lacks.
#include "tests/lab/child_run.h"
#include "tests/lab/ntp_responder.h"
#include "tests/lab/temp_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Lab {
    nothing,        // no server anywhere
    answering,      // the lab's responder on 127.0.0.2
    key_file,       // a key file holding key 5, named by -k
    port_123_held,  // another socket holds the wildcard address on port 123
    clock_refusing, // the responder answers 0.1 s ahead, and the clock refuses every change
};

struct StatusRow {
    const char *name;
    std::vector<std::string> args; // after the program name; "KEYS" stands for the key file
    Lab lab;
    int status;
    std::string message;      // on standard error, without the log heads ("" when none is asked for)
    std::string manual;       // the words of quodlet(8) for the case, under its status
    std::string readme;       // the words of the README's list, under its status
    std::string warning = {}; // on standard output before the end, without the log heads ("" when none)
};
void PrintTo(const StatusRow &row, std::ostream *out) {
    *out << row.name;
}

const StatusRow status_rows[] = {
    {"clock_slewed",
     {"127.0.0.2"},
     Lab::answering,
     0,
     "",
     "The clock was stepped or slewed",
     "the clock was stepped or slewed"},
    {"clock_stepped",
     {"-b", "127.0.0.2"},
     Lab::answering,
     0,
     "",
     "The clock was stepped or slewed",
     "the clock was stepped or slewed"},
    {"query",
     {"-q", "127.0.0.2"},
     Lab::answering,
     0,
     "",
     "under -q or -d, it would have been",
     "or would have been, under `-q` or `-d`"},
    {"debug",
     {"-d", "127.0.0.2"},
     Lab::answering,
     0,
     "",
     "under -q or -d, it would have been",
     "or would have been, under `-q` or `-d`"},
    {"no_server_usable",
     {"-q"},
     Lab::nothing,
     1,
     "no servers can be used, exiting\n",
     "no servers can be used, exiting",
     "no server could be used"},
    {"none_suitable",
     {"-q", "-p", "1", "-t", "0.2", "127.0.0.2"},
     Lab::nothing,
     1,
     "no server suitable for synchronization found\n",
     "no server suitable for synchronization found",
     "none was suitable"},
    {"key_file_unreadable",
     {"-q", "-a", "5", "-k", "/nonexistent/ntp.keys", "127.0.0.2"},
     Lab::nothing,
     1,
     "no key file </nonexistent/ntp.keys>, exiting\n",
     "no key file <file>, exiting",
     "the key file could not be read"},
    {"key_unknown",
     {"-q", "-a", "0", "-k", "KEYS", "127.0.0.2"},
     Lab::key_file,
     1,
     "authentication key 0 unknown\n",
     "authentication key key# unknown",
     "the key was not known"},
    {"key_missing",
     {"-q", "-a", "2", "-k", "KEYS", "127.0.0.2"},
     Lab::answering,
     1,
     "no server suitable for synchronization found\n",
     "authentication key key# is not in file: every reply will be untrusted",
     "the key was not in the key file",
     "authentication key 2 is not in KEYS: every reply will be untrusted\n"},
    {"clock_change_refused",
     {"127.0.0.2"},
     Lab::clock_refusing,
     1,
     "Can't adjust the time of day: Operation not permitted\n",
     "the system refused the clock change",
     "the system refused the clock change"},
    {"sockets_not_opened",
     {"127.0.0.2"},
     Lab::port_123_held,
     1,
     "the NTP socket is in use, exiting\n",
     "the NTP socket is in use, exiting",
     "the sockets could not be opened"},
    {"option_error",
     {"-p", "0", "127.0.0.2"},
     Lab::nothing,
     2,
     "quodlet: number of samples (0) is invalid\n",
     "Option errors",
     "option errors"},
    {"malformed_nts_server",
     {"nts://127.0.0.2:0"},
     Lab::nothing,
     2,
     "quodlet: bad NTS server nts://127.0.0.2:0: port 0\n",
     "bad NTS server server: fault",
     "a malformed `nts://` server"},
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Font changes and escapes out, "\-" as "-", the lines of a paragraph joined.
std::string plain_roff(const std::string &text) {
    std::string plain = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    plain = std::regex_replace(plain, std::regex(R"(\\-)"), "-");
    return std::regex_replace(plain, std::regex("\n"), " ");
}

// The man page's EXIT STATUS list: each ".TP" / ".B N" entry's text by N.
std::map<int, std::string> manual_statuses() {
    std::string page = read_file(std::string(ZORVEL_SOURCE_DIR) + "/docs/quodlet.8");
    size_t start = page.find(".SH EXIT STATUS\n");
    if (start == std::string::npos)
        return {};
    size_t end = page.find("\n.SH ", start + 1);
    std::string section = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::map<int, std::string> statuses;
    static const std::regex entry(R"(\.TP\n\.B ([0-9]+)\n((?:[^.][^\n]*\n?)+))");
    for (std::sregex_iterator it(section.begin(), section.end(), entry), done; it != done; ++it)
        statuses[std::stoi((*it)[1])] = plain_roff((*it)[2]);
    return statuses;
}

// The README's table of exit statuses: "| N | text |" by N.
std::map<int, std::string> readme_statuses() {
    std::string readme = read_file(std::string(ZORVEL_SOURCE_DIR) + "/README.md");
    std::map<int, std::string> statuses;
    static const std::regex row(R"(\n\| ([0-9]) \| ([^|\n]+) \|)");
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), done; it != done; ++it)
        statuses[std::stoi((*it)[1])] = (*it)[2];
    return statuses;
}

// A socket on the wildcard address, port 123, that does not share it.
class PortHolder {
public:
    PortHolder() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        struct sockaddr_in wildcard {};
        wildcard.sin_family = AF_INET;
        wildcard.sin_port = htons(123);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&wildcard), sizeof wildcard) == 0;
    }
    ~PortHolder() {
        if (fd_ >= 0)
            close(fd_);
    }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

class ExitStatus : public testing::TestWithParam<StatusRow> {};

TEST_P(ExitStatus, IsTheOneTheManualAndTheReadmeName) {
    const StatusRow &row = GetParam();
    std::map<int, std::string> manual = manual_statuses();
    std::map<int, std::string> readme = readme_statuses();
    ASSERT_EQ(1u, manual.count(row.status)) << "quodlet(8) lists no status " << row.status;
    ASSERT_EQ(1u, readme.count(row.status)) << "the README lists no status " << row.status;
    EXPECT_NE(std::string::npos, manual[row.status].find(row.manual)) << manual[row.status];
    EXPECT_NE(std::string::npos, readme[row.status].find(row.readme)) << readme[row.status];

    lab::TempFile keys("5 M lab-secret\n");
    std::optional<lab::NtpResponder> responder;
    std::unique_ptr<PortHolder> holder;
    lab::ChildOptions options;
    options.hang_limit = 60;
    if (row.lab == Lab::answering || row.lab == Lab::clock_refusing) {
        // A refused change needs a change to refuse: with the responder on
        // the same clock the offset can round to nothing, and nothing is
        // slewed.
        lab::ResponderOptions responder_options;
        if (row.lab == Lab::clock_refusing)
            responder_options.shift = 0.1;
        responder.emplace(std::vector<lab::Step>{}, responder_options);
        ASSERT_TRUE(responder->ready());
    }
    if (row.lab == Lab::clock_refusing)
        options.clock.set_time_errno = options.clock.adjust_errno = options.clock.set_seconds_errno = EPERM;
    if (row.lab == Lab::port_123_held) {
        holder = std::make_unique<PortHolder>();
        ASSERT_TRUE(holder->bound());
    }
    std::vector<std::string> args = {"quodlet"};
    for (const std::string &arg : row.args)
        args.push_back(arg == "KEYS" ? keys.path() : arg);
    lab::ChildResult result = lab::run_engine(args, options);

    ASSERT_TRUE(result.exited);
    EXPECT_EQ(row.status, result.status) << result.out << result.err;
    if (!row.message.empty()) {
        EXPECT_NE(std::string::npos, lab::strip_log_heads(result.err).find(row.message)) << result.err;
    }
    if (!row.warning.empty()) {
        std::string warning = std::regex_replace(row.warning, std::regex("KEYS"), keys.path());
        // First of all: before the series, whose report -q prints.
        EXPECT_EQ(0u, lab::strip_log_heads(result.out).find(warning)) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ExitStatus, testing::ValuesIn(status_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// The other way round: every status the documents list, and every message
// quodlet(8) quotes for one, is a case of the table.
TEST(ExitStatusList, NamesNoCaseTheTableLacks) {
    std::map<int, std::string> manual = manual_statuses();
    std::map<int, std::string> readme = readme_statuses();
    ASSERT_FALSE(manual.empty()) << "no EXIT STATUS list in quodlet(8)";
    for (const auto &[status, text] : manual) {
        bool covered = false;
        for (const StatusRow &row : status_rows)
            covered = covered || row.status == status;
        EXPECT_TRUE(covered) << "quodlet(8) names status " << status << " and no row runs it";
        static const std::regex quoted("\"([^\"]+)\"");
        for (std::sregex_iterator it(text.begin(), text.end(), quoted), done; it != done; ++it) {
            bool quoted_case = false;
            for (const StatusRow &row : status_rows)
                quoted_case = quoted_case || (row.status == status && row.manual == (*it)[1].str());
            EXPECT_TRUE(quoted_case) << "quodlet(8) quotes \"" << (*it)[1] << "\" under " << status
                                     << " and no row runs it";
        }
    }
    std::vector<int> manual_numbers, readme_numbers;
    for (const auto &entry : manual)
        manual_numbers.push_back(entry.first);
    for (const auto &entry : readme)
        readme_numbers.push_back(entry.first);
    EXPECT_EQ(manual_numbers, readme_numbers);
}

} // namespace
