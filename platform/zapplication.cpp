#include "platform/zapplication.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

ZApplication::ZApplication(int &argc, char **argv, Type) : QApplication(argc, argv) {
    // A window may be hidden while a message box is up (the window hides
    // itself while a data link opens); the box closing must not end the
    // program, only the main widget closing does.
    setQuitOnLastWindowClosed(false);
}

void ZApplication::setMainWidget(QWidget *widget) {
    if (main_widget_)
        main_widget_->removeEventFilter(this);
    main_widget_ = widget;
    if (widget)
        widget->installEventFilter(this);
}

int ZApplication::exec() {
    return QApplication::exec();
}

bool ZApplication::eventFilter(QObject *watched, QEvent *event) {
    if (watched == main_widget_ && event->type() == QEvent::Close) {
        // The close may still be refused by the widget itself: look once it
        // has been handled.
        QTimer::singleShot(0, this, [this]() {
            if (main_widget_ && !main_widget_->isVisible())
                quit();
        });
    }
    return QApplication::eventFilter(watched, event);
}
