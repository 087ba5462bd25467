/*
 * Finds the phone window a dialog belongs over, keeps the dialog centred there and hands the
 * keyboard back afterwards. keepCentred gives the dialog a CentreKeeper as its child, so the
 * keeper lives as long as the dialog and follows its events; returnFocus looks the window up
 * afresh through the same dialogAnchor.
 */
#include "platform/dialog_place.h"
#include "platform/zapplication.h"
#include "platform/zmainwidget.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace {

// Moves its dialog over the anchor whenever the dialog is shown or resized:
// a message box takes its final size only while it is being shown.
class CentreKeeper : public QObject {
public:
    CentreKeeper(QWidget *dialog, QWidget *anchor) : QObject(dialog), dialog_(dialog), anchor_(anchor) {
        dialog->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == dialog_ && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
            place();
        // The event is only observed: the dialog must still handle it itself.
        return false;
    }

    void place() {
        const QRect over = anchor_ ? anchor_->geometry() : QGuiApplication::primaryScreen()->geometry();
        const QSize size = dialog_->frameGeometry().size();
        // Over a 240 x 320 window at 0,0 the centre is 119,159, so a 220 x 100 dialog moves to
        // 9,109.
        dialog_->move(over.center() - QPoint(size.width() / 2, size.height() / 2));
    }

private:
    QWidget *dialog_;
    QPointer<QWidget> anchor_;
};

} // namespace

QWidget *dialogAnchor(QWidget *parent) {
    if (parent)
        return parent->window();
    if (auto *app = qobject_cast<ZApplication *>(QCoreApplication::instance()); app && app->mainWidget())
        return app->mainWidget();
    for (QWidget *top : QApplication::topLevelWidgets())
        if (qobject_cast<ZMainWidget *>(top))
            return top;
    return nullptr;
}

void returnFocus(QWidget *parent) {
    if (auto *window = qobject_cast<ZMainWidget *>(dialogAnchor(parent)); window && window->isVisible())
        window->regainFocus();
}

void keepCentred(QWidget *dialog, QWidget *parent) {
    auto *keeper = new CentreKeeper(dialog, dialogAnchor(parent));
    keeper->place();
}
