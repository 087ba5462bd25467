// The dialogs a person sees: the hooks in force unless a test installs its own.
#include "platform/dialog_place.h"
#include "platform/fitted_text.h"
#include "platform/platform_hooks.h"
#include "platform/zglobal.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int dialog_width = 220;   // pixels, inside the 240-pixel screen
constexpr int chooser_height = 240; // pixels
constexpr int ms_per_second = 1000;
constexpr int detail_reading_time = 5; // s added to a timed box for its line of detail
constexpr int box_text_margin = 20;    // pixels each side of a message box's text, its own

const QString chooser_heading = QStringLiteral("Select Data Profile");

QListWidget *profileList(const QStringList &names, const QString &current, QWidget *parent) {
    auto *list = new QListWidget(parent);
    list->addItems(names);
    const qsizetype index = names.indexOf(current);
    list->setCurrentRow(index >= 0 ? static_cast<int>(index) : 0);
    return list;
}

// Without a window manager there is no title bar: the heading is part of the
// dialog itself.
QLabel *heading(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("heading"));
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The room a line of a note's body has: the note's width less the box's
// frame and margins.
int lineWidth(QVBoxLayout *body) {
    const QMargins margins = body->contentsMargins();
    const int frame = qobject_cast<QFrame *>(body->parentWidget())->frameWidth();
    return dialog_width - 2 * frame - margins.left() - margins.right();
}

QLabel *noteLine(const QString &text, QVBoxLayout *body, QWidget *note) {
    QLabel *label = fittedLabel(text, lineWidth(body), note);
    body->addWidget(label);
    return label;
}

// The body of a frameless note: a box drawn around it, since no window
// manager draws one.
QVBoxLayout *noteBody(QDialog &note) {
    auto *outer = new QVBoxLayout(&note);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *box = new QFrame(&note);
    box->setFrameStyle(QFrame::Box | QFrame::Plain);
    outer->addWidget(box);
    return new QVBoxLayout(box);
}

// A frameless note over the window that closes itself after seconds; it
// is as tall as its lines, and never taller than the window.
void runTimedNote(QDialog &note, QWidget *parent, int seconds) {
    note.setFixedSize(dialog_width, fittedHeight(&note, screen::height));
    keepCentred(&note, parent);
    QTimer::singleShot(seconds * ms_per_second, &note, &QDialog::accept);
    note.exec();
}

class RealDialogs : public PlatformHooks {
public:
    QString chooseProfile(const QStringList &names, const QString &current) override {
        QDialog dialog;
        dialog.setWindowTitle(chooser_heading);
        dialog.setFixedSize(dialog_width, chooser_height);
        auto *layout = new QVBoxLayout(&dialog);
        QListWidget *list = profileList(names, current, &dialog);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        layout->addWidget(heading(chooser_heading, &dialog));
        layout->addWidget(list);
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        QObject::connect(list, &QListWidget::itemActivated, &dialog, &QDialog::accept);
        keepCentred(&dialog, nullptr);
        if (dialog.exec() != QDialog::Accepted || !list->currentItem())
            return QString();
        return list->currentItem()->text();
    }

    void showInformation(QWidget *parent, const QString &text, const QStringList &buttons) override {
        QMessageBox box(parent);
        box.setTextFormat(Qt::PlainText);
        box.setText(fittedText(text, box.fontMetrics(), dialog_width - 2 * box_text_margin));
        for (const QString &button : buttons)
            box.addButton(button, QMessageBox::AcceptRole);
        keepCentred(&box, parent);
        box.exec();
    }

    void showTimedMessage(QWidget *parent, const QString &text, int seconds) override {
        QDialog note(parent, Qt::Dialog | Qt::FramelessWindowHint);
        noteLine(text, noteBody(note), &note);
        runTimedNote(note, parent, seconds);
    }

    void showTimedDetail(QWidget *parent, const QString &text, const QString &detail, int seconds) override {
        QDialog note(parent, Qt::Dialog | Qt::FramelessWindowHint);
        QVBoxLayout *layout = noteBody(note);
        noteLine(text, layout, &note);
        noteLine(detail, layout, &note)->setObjectName(QStringLiteral("detail"));
        auto *ok = new QPushButton(QStringLiteral("OK"), &note);
        layout->addWidget(ok, 0, Qt::AlignHCenter);
        QObject::connect(ok, &QPushButton::clicked, &note, &QDialog::accept);
        runTimedNote(note, parent, seconds + detail_reading_time);
    }
};

RealDialogs real_dialogs;
PlatformHooks *installed = nullptr;

} // namespace

void PlatformHooks::showTimedDetail(QWidget *parent, const QString &text, const QString &detail,
                                    int seconds) {
    showTimedMessage(parent, text + QLatin1Char('\n') + detail, seconds);
}

void setPlatformHooks(PlatformHooks *hooks) {
    installed = hooks;
}

PlatformHooks &platformHooks() {
    if (installed != nullptr)
        return *installed;
    return real_dialogs;
}
