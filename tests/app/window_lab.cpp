/*
 * Puts a window under test into a private world: settings in a temporary folder, scripted answers
 * instead of dialogs and links, and a lab program in place of the synchronisation child. WindowLab
 * installs these through process-wide globals and environment variables, then open() builds the
 * window against them. A test presses a key, lets settle() run the event loop until no child
 * remains, and reads what the scripted objects recorded. Since the state is global, two labs must
 * not be alive at once.
 */
#include "tests/app/window_lab.h"
#include "app/app_state.h"
#include "app/sync_child.h"
#include "app/sync_command.h"
#include "platform/util_cst.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <linux/capability.h>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace lab {

// Answers are used up from the front, one per call. Once they run out the choice is a null string,
// while the offer is still recorded and counted.
QString ScriptedPlatform::chooseProfile(const QStringList &names, const QString &current) {
    ++choices;
    offered = names;
    offered_current = current;
    if (answers.empty())
        return QString();
    QString answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

// Returns the stored entry, not the local copy, so the callers can add buttons, seconds or detail
// afterwards. They must finish with it before another box is recorded.
ShownBox &ScriptedPlatform::record(QWidget *parent, const QString &text) {
    ShownBox box;
    box.text = text.toStdString();
    box.has_parent = parent != nullptr;
    box.window_visible = window && window->isVisible();
    boxes.push_back(box);
    return boxes.back();
}

void ScriptedPlatform::showInformation(QWidget *parent, const QString &text, const QStringList &buttons) {
    ShownBox &box = record(parent, text);
    for (const QString &button : buttons)
        box.buttons.push_back(button.toStdString());
    if (echo)
        printf("box: %s [%s] %s\n", qPrintable(text), qPrintable(buttons.join(QLatin1Char(','))),
               box.window_visible ? "shown" : "hidden");
}

void ScriptedPlatform::showTimedDetail(QWidget *parent, const QString &text, const QString &detail,
                                       int seconds) {
    ShownBox &box = record(parent, text);
    box.seconds = seconds;
    box.detail = detail.toStdString();
    if (echo)
        printf("box: %s (%d s) %s\n", qPrintable(text), seconds, box.window_visible ? "shown" : "hidden");
    if (echo_detail)
        printf("detail: %s\n", qPrintable(detail));
}

void ScriptedPlatform::showTimedMessage(QWidget *parent, const QString &text, int seconds) {
    ShownBox &box = record(parent, text);
    box.seconds = seconds;
    if (echo)
        printf("box: %s (%d s) %s\n", qPrintable(text), seconds, box.window_visible ? "shown" : "hidden");
}

void RealNotes::showTimedMessage(QWidget *parent, const QString &text, int seconds) {
    // With this object still installed, platformHooks() would lead back here and recurse without
    // end. It is therefore taken out for the one call and put back afterwards.
    setPlatformHooks(nullptr);
    platformHooks().showTimedMessage(parent, text, seconds);
    setPlatformHooks(this);
}

void RealNotes::showTimedDetail(QWidget *parent, const QString &text, const QString &detail, int seconds) {
    setPlatformHooks(nullptr);
    platformHooks().showTimedDetail(parent, text, detail, seconds);
    setPlatformHooks(this);
}

namespace {

// Changes only the effective set of the calling thread. The permitted set is left alone, which is
// what lets ClockGivenUp raise the capability again later. CAP_SYS_TIME is 25, so it is bit 25 of
// word 0.
bool clockInEffect(bool wanted) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t bit = 1u << (CAP_SYS_TIME % 32);
    // The kernel refuses an effective bit that isn't permitted, so the mask keeps capset from
    // failing; maySetClock() then tells whether the wish came true.
    if (wanted)
        data[CAP_SYS_TIME / 32].effective |= data[CAP_SYS_TIME / 32].permitted & bit;
    else
        data[CAP_SYS_TIME / 32].effective &= ~bit;
    return syscall(SYS_capset, &header, data) == 0 && maySetClock() == wanted;
}

} // namespace

ClockGivenUp::ClockGivenUp() : ok_(clockInEffect(false)) {}

ClockGivenUp::~ClockGivenUp() {
    clockInEffect(true);
}

int ScriptedLink::openLink(const QString &profile, LinkEvents &events) {
    opened.push_back(profile);
    if (echo)
        printf("link: open %s\n", qPrintable(profile));
    // A negative id stands for a refusal at once: the attempt is recorded but no event follows.
    // Otherwise the event arrives before this call returns, and with an outcome that is neither up
    // nor fail the link stays pending.
    if (next_id < 0)
        return next_id;
    if (outcome == Outcome::up)
        events.linkUp(ZLinkInfo{next_id, profile});
    else if (outcome == Outcome::fail)
        events.linkFailed(next_id, 1, 2);
    return next_id;
}

void ScriptedLink::closeLink(int id) {
    closed.push_back(id);
    if (echo)
        printf("link: close %d\n", id);
}

namespace {

// Keeps unset apart from set but empty, which qgetenv() alone reports alike, so that
// restoreVariable() can put back either state.
std::optional<QByteArray> variable(const char *name) {
    return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
}

void restoreVariable(const char *name, const std::optional<QByteArray> &value) {
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

} // namespace

WindowLab::WindowLab() : saved_config_home_(variable("XDG_CONFIG_HOME")), saved_home_(variable("HOME")) {
    // Whatever a test saves stays in its own folder, never in a real home.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()) + "/config");
    qputenv("HOME", QFile::encodeName(dir.path()) + "/home");
    setPlatformHooks(&platform);
    setLinkBackend(&link);
    appDir = QFile::encodeName(dir.path());
    ntpServer = QString();
    dataProfile = QString();
    linkId = 0;
    diffHour = 0;
    diffMinute = 0;
    appArgc = 1;
    // Static because appArgv keeps pointing at them after the constructor returns.
    static char name[] = "zorvel";
    static char *argv[] = {name, nullptr};
    appArgv = argv;
    syncProgram = ZORVEL_SYNC_LAB;
    useSyncBody("record");
    useSyncStatus(0);
    manager = std::make_unique<WatchedManager>();
    sessionManager = manager.get();
}

WindowLab::~WindowLab() {
    // The window goes first, while the hooks, the link backend and the session manager it was
    // opened with are still in place.
    window_.reset();
    sessionManager = nullptr;
    serverLineEdit = nullptr;
    syncProgram = nullptr;
    unsetenv("ZORVEL_LAB_BODY");
    unsetenv("ZORVEL_LAB_STATUS");
    setPlatformHooks(nullptr);
    setLinkBackend(nullptr);
    restoreVariable("XDG_CONFIG_HOME", saved_config_home_);
    restoreVariable("HOME", saved_home_);
}

MyWidget &WindowLab::open() {
    // On a second call the new window is built before the old one is destroyed.
    window_ = std::make_unique<MyWidget>(nullptr, nullptr);
    platform.window = window_.get();
    window_->show();
    return *window_;
}

QString WindowLab::settingsPath() const {
    return dir.path() + QStringLiteral("/ezxzorvel.cfg");
}

void WindowLab::writeSettings(const QByteArray &content) const {
    QFile file(settingsPath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

QByteArray WindowLab::readSettings() const {
    QFile file(settingsPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// The first rounds let a pressed key's queued work start the child; without them waitForSync()
// could find nothing running and return at once.
void settle() {
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
    waitForSync();
}

bool waitForSync(double seconds) {
    QElapsedTimer waited;
    waited.start();
    while (SyncChild::anyRunning()) {
        if (waited.elapsed() > static_cast<qint64>(seconds) * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // The child's end may leave events queued, so these rounds deliver them before a test looks at
    // the results.
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
    return true;
}

QWidget *child(MyWidget &window, const char *name) {
    return window.findChild<QWidget *>(QString::fromLatin1(name));
}

void pressKey(MyWidget &window, int which) {
    auto *keys = qobject_cast<UTIL_CST *>(window.getCSTWidget());
    QPushButton *key = which == 0 ? keys->getLeftBtn() : which == 1 ? keys->getMidBtn() : keys->getRightBtn();
    key->click();
}

void useSyncBody(const char *body) {
    // Travels in the environment, so it must be set before the child starts.
    setenv("ZORVEL_LAB_BODY", body, 1);
}

void useSyncStatus(int status) {
    setenv("ZORVEL_LAB_STATUS", std::to_string(status).c_str(), 1);
}

} // namespace lab
