// The dialogs a person sees when no test hooks are installed: each returns
// what was picked, and the timed message goes away by itself.
#include "platform/platform_hooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

constexpr int look_again = 10; // ms between looks for the dialog

// Acts on the modal dialog as soon as it is up.
void whenModal(const std::function<void(QWidget *)> &act) {
    QTimer::singleShot(look_again, [act]() {
        if (QWidget *dialog = QApplication::activeModalWidget())
            act(dialog);
        else
            whenModal(act);
    });
}

TEST(RealDialogs, ChooserGivesThePickedName) {
    whenModal([](QWidget *dialog) {
        auto *list = dialog->findChild<QListWidget *>();
        EXPECT_EQ(list->currentItem()->text(), QStringLiteral("Work")); // the current one preselected
        list->setCurrentRow(2);
        qobject_cast<QDialog *>(dialog)->accept();
    });
    EXPECT_EQ(platformHooks().chooseProfile({"Internet", "Work", "WAP"}, QStringLiteral("Work")),
              QStringLiteral("WAP"));
}

TEST(RealDialogs, CancelledChooserGivesEmptyText) {
    whenModal([](QWidget *dialog) { qobject_cast<QDialog *>(dialog)->reject(); });
    EXPECT_TRUE(platformHooks().chooseProfile({"Internet"}, QString()).isEmpty());
}

TEST(RealDialogs, InformationShowsTextAndButtonUntilDismissed) {
    whenModal([](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Connection Failure"));
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("OK"));
        box->buttons()[0]->click();
    });
    platformHooks().showInformation(nullptr, QStringLiteral("Connection Failure"), {"OK"});
}

TEST(RealDialogs, TimedMessageGoesAwayByItself) {
    QString shown;
    whenModal([&shown](QWidget *dialog) { shown = dialog->findChild<QLabel *>()->text(); });
    platformHooks().showTimedMessage(nullptr, QStringLiteral("Clock Synchronized"), 1);
    EXPECT_EQ(shown, QStringLiteral("Clock Synchronized"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
