// The dialogs a person sees: the hooks in force unless a test installs its own.
#include "platform/platform_hooks.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int dialog_width = 220;   // pixels, inside the 240-pixel screen
constexpr int chooser_height = 240; // pixels
constexpr int ms_per_second = 1000;

QListWidget *profileList(const QStringList &names, const QString &current, QWidget *parent) {
    auto *list = new QListWidget(parent);
    list->addItems(names);
    const qsizetype index = names.indexOf(current);
    list->setCurrentRow(index >= 0 ? static_cast<int>(index) : 0);
    return list;
}

class RealDialogs : public PlatformHooks {
public:
    QString chooseProfile(const QStringList &names, const QString &current) override {
        QDialog dialog;
        dialog.setWindowTitle(QStringLiteral("Select Data Profile"));
        dialog.setFixedSize(dialog_width, chooser_height);
        auto *layout = new QVBoxLayout(&dialog);
        QListWidget *list = profileList(names, current, &dialog);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        layout->addWidget(list);
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        QObject::connect(list, &QListWidget::itemActivated, &dialog, &QDialog::accept);
        if (dialog.exec() != QDialog::Accepted || !list->currentItem())
            return QString();
        return list->currentItem()->text();
    }

    void showInformation(QWidget *parent, const QString &text, const QStringList &buttons) override {
        QMessageBox box(parent);
        box.setText(text);
        for (const QString &button : buttons)
            box.addButton(button, QMessageBox::AcceptRole);
        box.exec();
    }

    void showTimedMessage(QWidget *parent, const QString &text, int seconds) override {
        QDialog note(parent, Qt::Dialog | Qt::FramelessWindowHint);
        note.setFixedWidth(dialog_width);
        auto *layout = new QVBoxLayout(&note);
        auto *label = new QLabel(text, &note);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addWidget(label);
        QTimer::singleShot(seconds * ms_per_second, &note, &QDialog::accept);
        note.exec();
    }
};

RealDialogs real_dialogs;
PlatformHooks *installed = nullptr;

} // namespace

void setPlatformHooks(PlatformHooks *hooks) {
    installed = hooks;
}

PlatformHooks &platformHooks() {
    if (installed != nullptr)
        return *installed;
    return real_dialogs;
}
