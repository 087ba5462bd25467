/*
 * Sets up a borderless panel with a vertical gradient.
 */
#include "platform/zscrollview.h"

ZScrollView::ZScrollView(QWidget *parent, const char *name, unsigned int) : QFrame(parent) {
    if (name)
        setObjectName(QString::fromLatin1(name));
    setFrameStyle(QFrame::NoFrame);
    setAttribute(Qt::WA_StyledBackground);
    // The type selector keeps the gradient off child controls of other classes.
    setStyleSheet("ZScrollView { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
                  " stop:0 #f4f7fb, stop:1 #dfe6ef); }");
}
