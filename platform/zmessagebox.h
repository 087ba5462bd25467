// The platform's message boxes.
#pragma once
#include <QPixmap>
#include <QString>

class QWidget;

class ZMessageBox {
public:
    // Modal box with up to three buttons (null texts are left out); returns
    // once dismissed. The index of the pressed button is not tracked: 0.
    static int information(QWidget *parent, const QPixmap &icon, const QString &text, const QString &button0,
                           const QString &button1, const QString &button2, int defaultButton);
    // Box that stays for seconds and then goes away by itself.
    static void timerMessage(QWidget *parent, const QPixmap &icon, const QString &text, int seconds,
                             int modal);
    // The same box with detail on a line of its own under the text; it stays
    // longer, so the detail can be read, and the user may dismiss it. An
    // empty detail gives the plain box.
    static void timerMessage(QWidget *parent, const QPixmap &icon, const QString &text, int seconds,
                             int modal, const QString &detail);
};
