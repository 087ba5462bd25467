// The dialogs a person sees when no test hooks are installed: each returns
// what was picked, and the timed message goes away by itself.
#include "platform/platform_hooks.h"
#include "platform/zmainwidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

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

// A phone window away from the screen's corner, and where the dialogs stood.
class CentredOverWindow : public testing::Test {
protected:
    void SetUp() override {
        window_.move(310, 170);
        window_.show();
    }
    // Records how far the dialog's centre stands from the window's.
    void lookAt(QWidget *dialog) {
        const QPoint off = dialog->frameGeometry().center() - window_.frameGeometry().center();
        offsets_.push_back(off.manhattanLength());
    }
    void expectCentred() const {
        ASSERT_EQ(offsets_.size(), 1u);
        EXPECT_LE(offsets_[0], 2); // pixels: halves of odd sizes round
    }

    ZMainWidget window_{QStringLiteral("Zorvel"), true};
    std::vector<int> offsets_;
};

TEST_F(CentredOverWindow, ChooserWithItsHeading) {
    whenModal([this](QWidget *dialog) {
        lookAt(dialog);
        auto *heading = dialog->findChild<QLabel *>(QStringLiteral("heading"));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), QStringLiteral("Select Data Profile"));
        qobject_cast<QDialog *>(dialog)->reject();
    });
    platformHooks().chooseProfile({"Internet"}, QString());
    expectCentred();
}

TEST_F(CentredOverWindow, InformationBoxWithoutParent) {
    whenModal([this](QWidget *dialog) {
        lookAt(dialog);
        qobject_cast<QMessageBox *>(dialog)->buttons()[0]->click();
    });
    platformHooks().showInformation(nullptr, QStringLiteral("Connection Failure"), {"OK"});
    expectCentred();
}

TEST_F(CentredOverWindow, TimedNoteOverTheHiddenWindow) {
    window_.hide(); // as while a link opens or the engine runs
    whenModal([this](QWidget *dialog) { lookAt(dialog); });
    platformHooks().showTimedMessage(&window_, QStringLiteral("Synchronizing clock..."), 1);
    expectCentred();
}

TEST_F(CentredOverWindow, TimedNoteWithDetailStaysUntilDismissed) {
    QStringList lines;
    whenModal([this, &lines](QWidget *dialog) {
        lookAt(dialog);
        // Each text as it reads, across the lines the note broke it into.
        for (QLabel *label : dialog->findChildren<QLabel *>())
            lines << label->text().replace(QLatin1Char('\n'), QLatin1Char(' '));
        dialog->findChild<QAbstractButton *>()->click();
    });
    QElapsedTimer shown;
    shown.start();
    platformHooks().showTimedDetail(&window_, QStringLiteral("Error: Clock Sync fail"),
                                    QStringLiteral("no server suitable for synchronization found"), 1);
    EXPECT_LT(shown.elapsed(), 1000); // ms: dismissed before its time
    EXPECT_EQ(lines, QStringList({"Error: Clock Sync fail", "no server suitable for synchronization found"}));
    expectCentred();
}

} // namespace
