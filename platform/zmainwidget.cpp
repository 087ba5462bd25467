/*
 * Lays out the fixed-size window: the title bar is made once, while the soft-key and content
 * widgets are put in place when they are set. Both are held by guarded pointers, which turn null
 * if the widget is destroyed elsewhere.
 */
#include "platform/zmainwidget.h"
#include "platform/title_bar.h"
#include "platform/zglobal.h"

ZMainWidget::ZMainWidget(const QString &title, bool showTitle, QWidget *parent, const char *name,
                         unsigned int)
    : QWidget(parent), title_(title) {
    if (name)
        setObjectName(QString::fromLatin1(name));
    setWindowTitle(title);
    setFixedSize(screen::width, screen::height);
    auto *bar = new TitleBar(showTitle ? title : QString(), this);
    bar->setGeometry(0, 0, screen::width, screen::title_height);
}

void ZMainWidget::regainFocus() {
    activateWindow();
}

void ZMainWidget::setCSTWidget(QWidget *cst) {
    cst_ = cst;
    if (!cst)
        return;
    if (cst->parentWidget() != this)
        cst->setParent(this);
    cst->setGeometry(ZGlobal::getCSTR());
    // setParent hides a widget, and a child added to a visible window stays hidden until shown.
    cst->show();
}

void ZMainWidget::setContentWidget(QWidget *content) {
    content_ = content;
    if (!content)
        return;
    if (content->parentWidget() != this)
        content->setParent(this);
    content->setGeometry(ZGlobal::getHomeR());
    content->show();
}
