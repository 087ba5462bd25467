/*
 * Builds a row of three flat buttons and lets the keyboard click them. The bar filters the events
 * of its parent's window as it was at construction; keyFor maps a key code to a button, and
 * click() then emits the same signal as a press with the pointer, so callers connect to the
 * buttons alone.
 */
#include "platform/util_cst.h"

#include <QHBoxLayout>
#include <QKeyEvent>

namespace {

const QString stock_prefix = QStringLiteral("CST_");

const char *const bar_style = "UTIL_CST { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
                              " stop:0 #3a3f47, stop:1 #15181c); }"
                              "QPushButton { color: white; border: none; background: transparent;"
                              " font-weight: bold; padding: 0 8px; }"
                              "QPushButton:pressed { color: #9cc4ff; }";

} // namespace

UTIL_CST::UTIL_CST(QWidget *parent, const QString &mid, const QString &left, const QString &right)
    : QWidget(parent) {
    // A QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QString::fromLatin1(bar_style));
    left_ = makeKey(keyText(left), Qt::AlignLeft);
    mid_ = makeKey(keyText(mid), Qt::AlignHCenter);
    right_ = makeKey(keyText(right), Qt::AlignRight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(left_, 1);
    row->addWidget(mid_, 1);
    row->addWidget(right_, 1);
    // Keys pressed anywhere in the window reach the bar when no control
    // takes them first.
    if (parent)
        parent->window()->installEventFilter(this);
}

QString UTIL_CST::keyText(const QString &key) {
    // "CST_Menu" loses its first four characters and gives "Menu"; a text without the prefix is
    // shown unchanged.
    return key.startsWith(stock_prefix) ? key.mid(stock_prefix.size()) : key;
}

QPushButton *UTIL_CST::makeKey(const QString &text, Qt::Alignment align) {
    auto *key = new QPushButton(text, this);
    // Clicking a soft key must not take the keyboard focus from the control in use.
    key->setFocusPolicy(Qt::NoFocus);
    key->setFlat(true);
    // The text's own width is ignored, so the equal stretch factors give each key a third of the
    // bar, 80 of 240 pixels.
    key->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    key->setStyleSheet(align == Qt::AlignLeft    ? "text-align: left;"
                       : align == Qt::AlignRight ? "text-align: right;"
                                                 : "text-align: center;");
    return key;
}

QPushButton *UTIL_CST::keyFor(int key) const {
    switch (key) {
    case Qt::Key_F1:
        return left_;
    case Qt::Key_F2:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return mid_;
    case Qt::Key_F3:
        return right_;
    default:
        return nullptr;
    }
}

bool UTIL_CST::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        auto *press = static_cast<QKeyEvent *>(event);
        // A key held down clicks once; its repeats pass on like unmapped keys.
        QPushButton *key = press->isAutoRepeat() ? nullptr : keyFor(press->key());
        if (key && key->isEnabled()) {
            key->click();
            // The press is used up here, while one for a disabled key goes on to the window.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
