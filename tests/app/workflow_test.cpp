// A synchronisation through the real window, with the link, the chooser and
// the boxes scripted and the hand-off replaced by a recorder of its
// arguments ("engine: ..." on standard error).
#include "app/app_state.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QLineEdit>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// The line comes twice whenever a profile is in hand, whether read from the settings or just
// chosen; a cancelled choice prints it once, with an empty name.
const char *const twice_internet = "Profile 'Internet' selected\nProfile 'Internet' selected\n";

void typeServer(MyWidget &window, const QString &server) {
    qobject_cast<QLineEdit *>(lab::child(window, "leNServer1"))->setText(server);
}

// How many slots each of the manager's two signals reaches.
std::pair<int, int> listeners(const lab::WindowLab &lab) {
    // The connected signal comes first, the openFailed signal second.
    return {lab.manager->connectedReceivers(), lab.manager->failedReceivers()};
}
const std::pair<int, int> none{0, 0};

// Presses the middle key and lets the link's end arrive; stderr is returned.
std::string pressMiddle(MyWidget &window) {
    // The capture stays open until settle() has returned, so lines printed by queued handlers are
    // included as well as those printed during the click.
    testing::internal::CaptureStderr();
    lab::pressKey(window, 1);
    lab::settle();
    return testing::internal::GetCapturedStderr();
}

// With no settings file and no scripted answer, the chooser opens once and is cancelled. linkId
// then still holds the 0 set by the lab, which shows that no id was ever stored.
TEST(Workflow, CancelledChoiceRequestsNothing) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    EXPECT_EQ(pressMiddle(window), "Profile '' selected\n");
    EXPECT_EQ(lab.platform.choices, 1);
    EXPECT_TRUE(lab.link.opened.empty());
    EXPECT_TRUE(lab.platform.boxes.empty());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(linkId, 0);
    EXPECT_EQ(listeners(lab), none);
}

TEST(Workflow, ChosenProfileIsUsedAndWindowWaitsHidden) {
    lab::WindowLab lab;
    // No event follows the request, which freezes the window between asking for the link and
    // hearing of it: hidden, the id stored, and one listener on each signal.
    lab.link.outcome = lab::ScriptedLink::Outcome::silent;
    MyWidget &window = lab.open();
    // Setting the answer after open() is early enough, since the chooser is asked only when the
    // key is pressed.
    lab.platform.answers = {QStringLiteral("Work")};
    EXPECT_EQ(pressMiddle(window), "Profile 'Work' selected\nProfile 'Work' selected\nLinkid: 7\n");
    EXPECT_EQ(lab.link.opened, std::vector<QString>{"Work"});
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(linkId, 7);
    EXPECT_EQ(listeners(lab), std::make_pair(1, 1));
}

// Two rounds on the same window show that a failure cleans up after itself. A listener left over
// from the first round would show in the count of listeners, and could add a box to the second.
TEST(Workflow, LinkFailureShowsBoxOnceAndReturnsEachTime) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    lab.link.outcome = lab::ScriptedLink::Outcome::fail;
    MyWidget &window = lab.open();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(pressMiddle(window), std::string(twice_internet) + "Linkid: 7\n");
        ASSERT_EQ(lab.platform.boxes.size(), static_cast<size_t>(attempt));
        const lab::ShownBox &box = lab.platform.boxes.back();
        EXPECT_EQ(box.text, "Connection Failure");
        EXPECT_EQ(box.buttons, std::vector<std::string>{"OK"});
        EXPECT_FALSE(box.has_parent);
        // The box is up while the window is still hidden; the window is visible again by the time
        // the key press has settled.
        EXPECT_FALSE(box.window_visible);
        EXPECT_EQ(lab.link.opened.size(), static_cast<size_t>(attempt));
        // Parentheses make this a count and a value: the second attempt expects {7, 7}.
        EXPECT_EQ(lab.link.closed, std::vector<int>(attempt, 7));
        EXPECT_EQ(linkId, -1);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(listeners(lab), none);
    }
    // The profile came from the settings file, so the chooser never opened.
    EXPECT_EQ(lab.platform.choices, 0);
    EXPECT_EQ(lab.readSettings(), QByteArray("NetProfile=Internet\n"));
}

// A refused request is followed by no signal, so nothing is left connected to wait for one.
TEST(Workflow, RefusedRequestLeavesNothingConnected) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    lab.link.next_id = -3;
    MyWidget &window = lab.open();
    EXPECT_EQ(pressMiddle(window), std::string(twice_internet) + "Linkid: -3\n");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(lab.platform.boxes.empty());
    EXPECT_TRUE(lab.link.closed.empty());
    // The refused id stays in linkId, unlike after a failed link, where closing sets it to -1.
    // Nothing was opened, so nothing is closed.
    EXPECT_EQ(linkId, -3);
    EXPECT_EQ(listeners(lab), none);

    // A second request that is accepted and then fails must give exactly one box and one close, of
    // id 9. This shows that the refusal neither blocks the next try nor leaves a listener that
    // would answer twice.
    lab.link.next_id = 9;
    lab.link.outcome = lab::ScriptedLink::Outcome::fail;
    pressMiddle(window);
    EXPECT_EQ(lab.platform.boxes.size(), 1u);
    EXPECT_EQ(lab.link.opened.size(), 2u);
    EXPECT_EQ(lab.link.closed, std::vector<int>{9});
    EXPECT_EQ(listeners(lab), none);
}

// 100 characters is one more than the longest name accepted, which the longest_server_fits row
// covers. The refusal comes after the link was requested, so link 7 has to be closed again and the
// window brought back.
TEST(Workflow, TooLongServerIsRefusedAndNothingRuns) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    MyWidget &window = lab.open();
    typeServer(window, QString(100, QLatin1Char('s')));
    EXPECT_EQ(pressMiddle(window), std::string(twice_internet) + "Linkid: 7\n");
    ASSERT_EQ(lab.platform.boxes.size(), 1u);
    EXPECT_EQ(lab.platform.boxes[0].text, "Server name too long");
    EXPECT_EQ(lab.platform.boxes[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(lab.link.closed, std::vector<int>{7});
    EXPECT_EQ(linkId, -1);
    EXPECT_TRUE(window.isVisible());
    // The refused name was not saved; the file is as the test wrote it.
    EXPECT_EQ(lab.readSettings(), QByteArray("NetProfile=Internet\n"));
    EXPECT_EQ(listeners(lab), none);

    // The next try, with a name that fits, runs the engine once.
    typeServer(window, QStringLiteral("127.0.0.2"));
    // A finished synchronisation ends the program, so the key is pressed in a child. The 99 is
    // reached only if the program did not end by itself, and would then fail the status check.
    const lab::ChildResult run = lab::run_in_child([&]() {
        lab::pressKey(window, 1);
        lab::settle();
        return 99;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              std::string(twice_internet) +
                  "Linkid: 7\nConnected, running quodlet ...\nengine: ezxquodlet 127.0.0.2\nSync done...\n");
}

// From the middle key to the end of the program: what the engine receives,
// what the user sees, what the settings file holds afterwards.
struct SyncRow {
    const char *name;
    std::vector<std::string> args; // the program's own, as the application object left them
    QString typed;
    // What the recorder is told to return, as opposed to the status with which the whole program
    // then ends.
    int handoff_status;
    int exit_status;
    std::string engine_line;
    std::string boxes;
    QByteArray file_after;
};
// Found by GoogleTest through the argument's type; failures then name the row instead of dumping
// its bytes.
void PrintTo(const SyncRow &row, std::ostream *out) {
    *out << row.name;
}

// The longest name that is accepted. It must stay above sync_rows, whose initialiser reads it:
// within a file such objects are initialised in order of definition.
const std::string server_99(99, 'n');

const SyncRow sync_rows[] = {
    {"window_server",
     {"zorvel"},
     "127.0.0.2",
     0,
     0,
     "engine: ezxquodlet 127.0.0.2",
     "box: Synchronizing clock... (1 s) hidden\nbox: Clock Synchronized (2 s) hidden\n",
     "Server=127.0.0.2\nNetProfile=Internet\n"},
    {"own_arguments_win",
     {"zorvel", "-q", "127.0.0.2"},
     "ntp.example",
     0,
     0,
     "engine: ezxquodlet -q 127.0.0.2",
     "box: Synchronizing clock... (1 s) hidden\nbox: Clock Synchronized (2 s) hidden\n",
     "Server=ntp.example\nNetProfile=Internet\n"},
    {"empty_server_engine_alone",
     {"zorvel"},
     "",
     0,
     0,
     "engine: ezxquodlet",
     "box: Synchronizing clock... (1 s) hidden\nbox: Clock Synchronized (2 s) hidden\n",
     "Server=\nNetProfile=Internet\n"},
    {"longest_server_fits",
     {"zorvel"},
     QString::fromStdString(server_99),
     0,
     0,
     "engine: ezxquodlet " + server_99,
     "box: Synchronizing clock... (1 s) hidden\nbox: Clock Synchronized (2 s) hidden\n",
     QByteArray::fromStdString("Server=" + server_99 + "\nNetProfile=Internet\n")},
    {"handoff_failure",
     {"zorvel"},
     "127.0.0.2",
     1,
     1,
     "engine: ezxquodlet 127.0.0.2",
     "box: Synchronizing clock... (1 s) hidden\nbox: Error: Clock Sync fail (1 s) hidden\n",
     "Server=127.0.0.2\nNetProfile=Internet\n"},
};

class Sync : public testing::TestWithParam<SyncRow> {};

TEST_P(Sync, EndsTheProgram) {
    const SyncRow &row = GetParam();
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    // The boxes and link calls happen in the child, so they are printed and compared as its
    // standard output rather than read from the lab's vectors.
    lab.platform.echo = true;
    lab.link.echo = true;
    lab::useSyncStatus(row.handoff_status);
    // A copy, because argv needs writable characters and the row is const. Both vectors must
    // outlive the child's run, as appArgv points into them.
    std::vector<std::string> args = row.args;
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // This has to follow the lab's construction, which sets appArgc and appArgv to its own
    // defaults.
    appArgc = static_cast<int>(args.size());
    appArgv = argv.data();
    MyWidget &window = lab.open();
    typeServer(window, row.typed);
    const lab::ChildResult run = lab::run_in_child([&]() {
        lab::pressKey(window, 1);
        lab::settle();
        return 99;
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, row.exit_status);
    EXPECT_EQ(run.err, std::string(twice_internet) + "Linkid: 7\nConnected, running quodlet ...\n" +
                           row.engine_line + "\n" +
                           (row.exit_status == 0 ? "Sync done...\n" : "Sync fail...\n"));
    // One string checks the order too: the link opens before the first box and closes after the
    // last, on success and on failure alike.
    EXPECT_EQ(run.out, "link: open Internet\n" + row.boxes + "link: close 7\n");
    // Read after the child has ended, so this is what the program left on disk.
    EXPECT_EQ(lab.readSettings(), row.file_after);
}

INSTANTIATE_TEST_SUITE_P(Rows, Sync, testing::ValuesIn(sync_rows),
                         [](const testing::TestParamInfo<SyncRow> &row) {
                             // Turns each row's name into the end of the test's name, as in
                             // Rows/Sync.EndsTheProgram/window_server. Names must therefore be
                             // unique and use only letters, digits and underscores.
                             return std::string(row.param.name);
                         });

} // namespace
