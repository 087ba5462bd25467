// Where the platform meets the person holding the phone: the profile chooser
// and the message boxes. Production shows real dialogs; tests install their
// own hooks to answer the chooser and dismiss boxes without a person.
#pragma once
#include <QString>
#include <QStringList>

class QWidget;

class PlatformHooks {
public:
    virtual ~PlatformHooks() = default;
    // The profile picked among names (current preselected when listed), or an
    // empty text when the choice was cancelled.
    virtual QString chooseProfile(const QStringList &names, const QString &current) = 0;
    // A modal box with the given buttons; returns once dismissed.
    virtual void showInformation(QWidget *parent, const QString &text, const QStringList &buttons) = 0;
    // A box without buttons that goes away by itself after seconds.
    virtual void showTimedMessage(QWidget *parent, const QString &text, int seconds) = 0;
    // A timed box with a line of detail under its text (the cause of a
    // failure): it stays the message's seconds plus the time to read the
    // detail, or until the user dismisses it. Hooks that know no detail
    // show the two lines as one timed message.
    virtual void showTimedDetail(QWidget *parent, const QString &text, const QString &detail, int seconds);
};

// nullptr brings back the real dialogs.
void setPlatformHooks(PlatformHooks *hooks);
PlatformHooks &platformHooks();
