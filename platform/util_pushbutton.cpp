/*
 * Clicks once for each Return or Enter press; auto-repeats and other keys are left to
 * QPushButton's own handling.
 */
#include "platform/util_pushbutton.h"

#include <QKeyEvent>

UTIL_PushButton::UTIL_PushButton(QWidget *parent, int, int width, int height) : QPushButton(parent) {
    resize(width, height);
}

void UTIL_PushButton::keyPressEvent(QKeyEvent *event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}
