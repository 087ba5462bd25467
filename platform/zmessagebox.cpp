/*
 * Hands each box's text to the platform hooks, then calls returnFocus on the parent. The icon,
 * default button and modal arguments do not affect what is shown.
 */
#include "platform/zmessagebox.h"
#include "platform/dialog_place.h"
#include "platform/platform_hooks.h"

#include <QStringList>

int ZMessageBox::information(QWidget *parent, const QPixmap &, const QString &text, const QString &button0,
                             const QString &button1, const QString &button2, int) {
    QStringList buttons;
    // Only null texts are skipped: "OK", "" and a null string give two buttons, the second blank.
    for (const QString *button : {&button0, &button1, &button2})
        if (!button->isNull())
            buttons << *button;
    platformHooks().showInformation(parent, text, buttons);
    returnFocus(parent);
    return 0;
}

void ZMessageBox::timerMessage(QWidget *parent, const QPixmap &, const QString &text, int seconds, int) {
    platformHooks().showTimedMessage(parent, text, seconds);
    returnFocus(parent);
}

void ZMessageBox::timerMessage(QWidget *parent, const QPixmap &icon, const QString &text, int seconds,
                               int modal, const QString &detail) {
    // The plain overload calls returnFocus itself, so this branch does not.
    if (detail.isEmpty())
        timerMessage(parent, icon, text, seconds, modal);
    else {
        platformHooks().showTimedDetail(parent, text, detail, seconds);
        returnFocus(parent);
    }
}
