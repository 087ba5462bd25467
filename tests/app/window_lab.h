// The window's test lab: the platform's chooser and boxes answered by a
// script, a data link that comes up, fails or is refused on demand, the
// shared state reset, and the settings file in a directory of its own.
#pragma once
#include "app/my_widget.h"
#include "platform/link_backend.h"
#include "platform/platform_hooks.h"
#include "platform/zdatasessionmanager.h"

#include <QByteArray>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lab {

// One box the program showed.
struct ShownBox {
    std::string text;
    std::vector<std::string> buttons; // information boxes
    int seconds = 0;                  // timed messages
    std::string detail;               // the line under a timed message's text
    bool has_parent = false;
    bool window_visible = false; // the main window, while the box was up
};

class ScriptedPlatform : public PlatformHooks {
public:
    std::vector<QString> answers; // the chooser's answers in turn; "" or none left: cancelled
    int choices = 0;              // how often the chooser opened
    QStringList offered;          // the names it offered last
    QString offered_current;      // the profile it was opened with last
    std::vector<ShownBox> boxes;
    // Also print each box on standard output, for runs in a child:
    // "box: TEXT [BUTTONS] hidden" or "box: TEXT (SECONDS s) shown".
    bool echo = false;
    bool echo_detail = false; // also print "detail: LINE" after a box with one
    QPointer<QWidget> window;

    QString chooseProfile(const QStringList &names, const QString &current) override;
    void showInformation(QWidget *parent, const QString &text, const QStringList &buttons) override;
    void showTimedMessage(QWidget *parent, const QString &text, int seconds) override;
    void showTimedDetail(QWidget *parent, const QString &text, const QString &detail, int seconds) override;

private:
    ShownBox &record(QWidget *parent, const QString &text);
};

// The scripted chooser, and the timed notes a person sees.
class RealNotes : public ScriptedPlatform {
public:
    void showTimedMessage(QWidget *parent, const QString &text, int seconds) override;
    void showTimedDetail(QWidget *parent, const QString &text, const QString &detail, int seconds) override;
};

// This thread gives up using CAP_SYS_TIME while it lives, so that the window
// takes its user for one who may not set the clock; it takes it up again
// at its end.
class ClockGivenUp {
public:
    ClockGivenUp();
    ~ClockGivenUp();
    ClockGivenUp(const ClockGivenUp &) = delete;
    ClockGivenUp &operator=(const ClockGivenUp &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

class ScriptedLink : public LinkBackend {
public:
    enum class Outcome { up, fail, silent };
    int next_id = 7; // negative: requests are refused
    Outcome outcome = Outcome::up;
    std::vector<QString> opened; // profiles asked for, in order
    std::vector<int> closed;     // ids released, in order
    bool echo = false;           // also print "link: open PROFILE" and "link: close ID" on standard output

    int openLink(const QString &profile, LinkEvents &events) override;
    void closeLink(int id) override;
};

// The manager, with a look at who listens to it.
class WatchedManager : public ZDataSessionManager {
public:
    WatchedManager() : ZDataSessionManager(nullptr, nullptr) {}
    int connectedReceivers() const { return receivers(SIGNAL(connected(int, ZLinkInfo &))); }
    int failedReceivers() const { return receivers(SIGNAL(openFailed(int, unsigned short, unsigned short))); }
};

// Installs the scripted platform and link, resets the shared state, points
// appDir at a fresh directory, $XDG_CONFIG_HOME and $HOME below it, and makes
// the manager; undoes it all at the end.
class WindowLab {
public:
    WindowLab();
    ~WindowLab();

    MyWidget &open(); // the window, built now (reads the settings file)
    MyWidget &window() { return *window_; }

    QString settingsPath() const;
    void writeSettings(const QByteArray &content) const;
    QByteArray readSettings() const; // "<none>" when there is no file

    QTemporaryDir dir;
    ScriptedPlatform platform;
    ScriptedLink link;
    std::unique_ptr<WatchedManager> manager;

private:
    std::optional<QByteArray> saved_config_home_;
    std::optional<QByteArray> saved_home_;
    std::unique_ptr<MyWidget> window_;
};

// Lets queued signals (the link's end) arrive, and a synchronisation that
// was started run to its end.
void settle();
// Runs the event loop until no synchronisation runs; false after seconds.
bool waitForSync(double seconds = 90);
// The window's controls.
QWidget *child(MyWidget &window, const char *name);
void pressKey(MyWidget &window, int which); // 0 left, 1 middle, 2 right

// What the lab's synchronisation program runs: "record" (the default: it
// prints "engine: ARG ARG ..." on standard error and returns the status set
// with useSyncStatus), "handoff" (the real hand-off), "set_clock_then_wait"
// or "wait" (until it is stopped).
void useSyncBody(const char *body);
void useSyncStatus(int status);

} // namespace lab
