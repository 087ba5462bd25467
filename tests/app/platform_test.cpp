// The phone platform stand-in: screen geometry, soft keys, the profile list
// and chooser, message boxes, the data-link manager and the application object.
#include "platform/profile_chooser.h"
#include "platform/util_cst.h"
#include "platform/zapplication.h"
#include "platform/zglobal.h"
#include "platform/zmainwidget.h"
#include "platform/zmessagebox.h"
#include "tests/app/window_lab.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <ostream>

namespace {

TEST(Screen, ContentAreaLiesBetweenTitleAndSoftKeys) {
    const QRect home = ZGlobal::getHomeR();
    // QRect's right and bottom are the last pixels inside, hence the + 1: edges of 0 and 239 give
    // a width of 240.
    EXPECT_EQ(home.right() - home.left() + 1, 240);
    EXPECT_GT(home.top(), 0);
    // The last content row is directly above the first soft key row, with neither gap nor overlap.
    // The soft keys end at row 319, the last of the 320 rows.
    EXPECT_EQ(home.bottom() + 1, ZGlobal::getCSTR().top());
    EXPECT_EQ(ZGlobal::getCSTR().bottom(), 319);

    ZMainWidget frame(QStringLiteral("Zorvel"), true, nullptr, "frame", 0);
    EXPECT_EQ(frame.size(), QSize(240, 320));
    EXPECT_EQ(frame.objectName(), QStringLiteral("frame"));
    // Made without a parent. setContentWidget gives it the frame as parent, which then deletes it,
    // so there is no delete here.
    auto *content = new QWidget;
    auto *keys = new QWidget;
    frame.setContentWidget(content);
    frame.setCSTWidget(keys);
    EXPECT_EQ(content->parentWidget(), &frame);
    EXPECT_EQ(content->geometry(), home);
    EXPECT_EQ(keys->geometry(), ZGlobal::getCSTR());
}

TEST(SoftKeys, StockNamesShowTheirWord) {
    QWidget window;
    // The two outer texts are stock names and appear as their word, Menu and Exit. The middle one
    // is plain text and appears unchanged.
    UTIL_CST keys(&window, QStringLiteral("Zorvel"), QStringLiteral("CST_Menu"), QStringLiteral("CST_Exit"));
    EXPECT_EQ(keys.getLeftBtn()->text(), QStringLiteral("Menu"));
    EXPECT_EQ(keys.getMidBtn()->text(), QStringLiteral("Zorvel"));
    EXPECT_EQ(keys.getRightBtn()->text(), QStringLiteral("Exit"));
}

// Points XDG_CONFIG_HOME at a temporary folder for each test, so the profile list is read from
// there and not from the user's own configuration.
class ProfileFile : public testing::Test {
protected:
    void SetUp() override {
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }
    // Replaces the whole list, creating the folder if needed. The file is closed when the function
    // returns, so its content is on disk before the caller reads it.
    void writeProfiles(const QByteArray &content) {
        QDir(home.path()).mkpath(QStringLiteral("zorvel"));
        QFile file(home.path() + QStringLiteral("/zorvel/profiles"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QTemporaryDir home;
    lab::ScriptedPlatform platform;

private:
    QByteArray saved_;
};

TEST_F(ProfileFile, ListsOneNamePerLine) {
    // Covers blanks around a name, a carriage return before the line end and an empty line. The
    // space inside Work WAP must survive the trimming.
    writeProfiles("Internet\n  Work WAP \r\n\nOperator\n");
    EXPECT_EQ(dataProfileNames(), (QStringList{"Internet", "Work WAP", "Operator"}));
}

TEST_F(ProfileFile, WithoutNamesOnlyInternet) {
    // No file has been written yet at this point; the second half has a file with nothing but
    // blank lines. Both must give the same single default.
    EXPECT_EQ(dataProfileNames(), QStringList{"Internet"});
    writeProfiles("\n \n");
    EXPECT_EQ(dataProfileNames(), QStringList{"Internet"});
}

TEST_F(ProfileFile, DefaultsToConfigBelowHome) {
    // Only this test needs the variable gone; TearDown sets it again.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(dataProfileFile(), QDir::homePath() + QStringLiteral("/.config/zorvel/profiles"));
}

TEST_F(ProfileFile, ChooserPicksOrLeavesProfileAlone) {
    writeProfiles("Internet\nWork\n");
    // The platform code now refers to the fixture's member, so the hook is taken out again at the
    // end, before that member is destroyed.
    setPlatformHooks(&platform);
    // Passed in as the current profile and overwritten only when a choice is made, as the
    // cancelled second call shows.
    QString profile = QStringLiteral("Internet");
    platform.answers = {QStringLiteral("Work")};
    EXPECT_TRUE(getProfileNamebySelect(profile));
    EXPECT_EQ(profile, QStringLiteral("Work"));
    EXPECT_EQ(platform.offered, (QStringList{"Internet", "Work"}));
    EXPECT_EQ(platform.offered_current, QStringLiteral("Internet"));
    EXPECT_FALSE(getProfileNamebySelect(profile)); // no answer left: cancelled
    EXPECT_EQ(profile, QStringLiteral("Work"));
    setPlatformHooks(nullptr);
}

TEST(MessageBoxes, NullButtonTextsAreLeftOut) {
    lab::ScriptedPlatform platform;
    setPlatformHooks(&platform);
    // The two default-constructed QStrings are null, so of three possible buttons only OK is
    // recorded.
    ZMessageBox::information(nullptr, QPixmap(), QStringLiteral("Connection Failure"), QStringLiteral("OK"),
                             QString(), QString(), 1);
    ZMessageBox::timerMessage(nullptr, QPixmap(), QStringLiteral("Clock Synchronized"), 2, 1);
    setPlatformHooks(nullptr);
    // Stops the test here if a box is missing, because the lines below index both.
    ASSERT_EQ(platform.boxes.size(), 2u);
    EXPECT_EQ(platform.boxes[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(platform.boxes[1].text, "Clock Synchronized");
    EXPECT_EQ(platform.boxes[1].seconds, 2);
}

// The end of a link request arrives from the event loop, so that the caller
// has stored the id before any slot runs.
struct LinkRow {
    const char *name;
    int id;
    lab::ScriptedLink::Outcome outcome;
    int connected, failed;
};
void PrintTo(const LinkRow &row, std::ostream *out) {
    *out << row.name;
}

// The refused row sets the outcome to up on purpose: with a negative id, neither signal may come,
// whatever the link would have done.
const LinkRow link_rows[] = {
    {"comes_up", 4, lab::ScriptedLink::Outcome::up, 1, 0},
    {"fails", 4, lab::ScriptedLink::Outcome::fail, 0, 1},
    {"refused", -2, lab::ScriptedLink::Outcome::up, 0, 0},
};

class LinkManager : public testing::TestWithParam<LinkRow> {};

// What a manager signalled: the ids, in order.
struct LinkSignals {
    // The lambdas hold this object's address and have no context object, so the connections last
    // as long as the manager. The recorder must therefore stay alive and in place while the
    // manager can still signal.
    explicit LinkSignals(ZDataSessionManager &manager) {
        QObject::connect(&manager, &ZDataSessionManager::connected, [this](int id, ZLinkInfo &info) {
            connected.push_back(id);
            profiles.push_back(info.profile);
        });
        QObject::connect(&manager, &ZDataSessionManager::openFailed,
                         [this](int id, unsigned short, unsigned short) { failed.push_back(id); });
    }
    std::vector<int> connected, failed;
    QStringList profiles;
};

TEST_P(LinkManager, SignalsOnlyFromTheEventLoop) {
    const LinkRow &row = GetParam();
    lab::ScriptedLink link;
    link.next_id = row.id;
    link.outcome = row.outcome;
    setLinkBackend(&link);
    ZDataSessionManager manager(nullptr, nullptr);
    manager.init(true);
    LinkSignals seen(manager);
    // openLink returns the id directly, and the two checks after it show that no signal was sent
    // during the call. Only settle, which runs the event loop, lets them arrive.
    EXPECT_EQ(manager.openLink(QStringLiteral("Work")), row.id);
    EXPECT_TRUE(seen.connected.empty());
    EXPECT_TRUE(seen.failed.empty());
    lab::settle();
    // Count and value in parentheses: one signal with id 4 gives {4}, and a count of 0 gives an
    // empty list. Braces would make a list of both numbers instead.
    EXPECT_EQ(seen.connected, std::vector<int>(row.connected, row.id));
    EXPECT_EQ(seen.failed, std::vector<int>(row.failed, row.id));
    EXPECT_EQ(seen.profiles, QStringList(row.connected, QStringLiteral("Work")));
    // The close is handed on to the backend for every row, the refused id -2 included.
    manager.closeLink(row.id);
    EXPECT_EQ(link.closed, std::vector<int>{row.id});
    setLinkBackend(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkManager, testing::ValuesIn(link_rows),
                         [](const testing::TestParamInfo<LinkRow> &row) {
                             return std::string(row.param.name);
                         });

TEST(LinkManagerDefault, MachineNetworkComesUpWithPositiveIds) {
    ZDataSessionManager manager(nullptr, nullptr);
    LinkSignals seen(manager);
    const int first = manager.openLink(QStringLiteral("Internet"));
    // Opened before the loop has run, so two requests wait at once. Their ids must differ and
    // rise, and the signals must arrive in the order of the requests.
    const int second = manager.openLink(QStringLiteral("Internet"));
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_TRUE(seen.connected.empty());
    lab::settle();
    EXPECT_EQ(seen.connected, (std::vector<int>{first, second}));
    EXPECT_TRUE(seen.failed.empty());
    manager.closeLink(first);
    manager.closeLink(second);
}

TEST(Application, HidingTheMainWidgetKeepsTheLoopClosingEndsIt) {
    auto *app = qobject_cast<ZApplication *>(qApp);
    ASSERT_NE(app, nullptr);
    QWidget window;
    app->setMainWidget(&window);
    window.show();
    bool closed = false;
    // Fires once exec is running. The inner timer can only fire if the loop outlived the hide, so
    // closed being true proves that hiding did not end it; the close after it must.
    QTimer::singleShot(0, [&]() {
        window.hide();
        QTimer::singleShot(50, [&]() {
            closed = true;
            window.close();
        });
    });
    // The distinct status 3 makes a loop that never ended fail the check for 0 below.
    QTimer::singleShot(10000, [app]() { app->exit(3); }); // a hang, not a result
    EXPECT_EQ(ZApplication::exec(), 0);
    EXPECT_TRUE(closed);
    // The window is a local variable, so the application lets go of it before it is destroyed.
    app->setMainWidget(nullptr);
}

} // namespace
