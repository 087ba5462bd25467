// The window: its controls where they belong, its slots in order, the soft
// keys, the spin boxes, the about box and quitting.
#include "app/app_state.h"
#include "app/digital_clock.h"
#include "platform/util_pushbutton.h"
#include "platform/zglobal.h"
#include "platform/zscrollview.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>
#include <ostream>

namespace {

constexpr int content_width = 240; // pixels, the phone's screen

// One expected control: name is the object name used to look it up, and text is what shownText
// must return for it.
struct ControlRow {
    const char *name;
    const char *class_name;
    const char *text;
    QRect geometry;
};

// The geometry is relative to the scroll view. sb1 covers x 110 to 159 and sb2 starts at 161,
// which leaves a gap of one pixel. The server text comes from the settings the test writes.
const ControlRow control_rows[] = {
    {"label1", "QLabel", "NTP Server", QRect(30, 70, 80, 25)},
    {"leNServer1", "QLineEdit", "ntp.example", QRect(110, 70, 100, 25)},
    {"label2", "QLabel", "Time Diff", QRect(30, 110, 80, 25)},
    {"sb1", "QSpinBox", "0", QRect(110, 110, 50, 25)},
    {"sb2", "QSpinBox", "0", QRect(161, 110, 50, 25)},
};

// Accepts a label, a line edit or a spin box. The last cast is not checked, so a new kind of
// control in the table needs its own branch here first.
QString shownText(QWidget *widget) {
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    return QString::number(qobject_cast<QSpinBox *>(widget)->value());
}

TEST(MainWindow, ControlsSitInTheScrollViewAtTheirPlaces) {
    lab::WindowLab lab;
    lab.writeSettings("Server=ntp.example\nNetProfile=Internet\n");
    MyWidget &window = lab.open();
    auto *view = qobject_cast<ZScrollView *>(window.getContentWidget());
    ASSERT_NE(view, nullptr);
    const QRect home = ZGlobal::getHomeR();
    EXPECT_EQ(view->geometry(), home);
    for (const ControlRow &row : control_rows) {
        SCOPED_TRACE(row.name);
        QWidget *control = lab::child(window, row.name);
        ASSERT_NE(control, nullptr);
        // Compares the exact class name; a qobject_cast would also accept a subclass.
        EXPECT_STREQ(control->metaObject()->className(), row.class_name);
        EXPECT_EQ(control->parentWidget(), view);
        EXPECT_EQ(control->geometry(), row.geometry);
        EXPECT_TRUE(control->isVisible());
        EXPECT_EQ(shownText(control).toStdString(), row.text);
    }
    EXPECT_EQ(serverLineEdit, lab::child(window, "leNServer1"));

    // Limited to direct children, so buttons nested deeper in other widgets are not counted.
    const auto buttons = view->findChildren<UTIL_PushButton *>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Select Data Profile"));
    // Centred on the 240 pixel screen: (240 - 130) / 2 puts the left edge at 55.
    EXPECT_EQ(buttons[0]->geometry(), QRect((content_width - 130) / 2, 20, 130, 35));
    EXPECT_TRUE(buttons[0]->isVisible());

    auto *clock = view->findChild<DigitalClock *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(clock, nullptr);
    // Never resized: a shown child without a layout gets its size hint from the toolkit.
    EXPECT_FALSE(clock->testAttribute(Qt::WA_Resized));
    EXPECT_EQ(clock->size(), clock->sizeHint());
    EXPECT_EQ(clock->pos(), QPoint((content_width - clock->width()) / 2, 150));
    EXPECT_TRUE(clock->isVisible());
}

TEST(MainWindow, WithoutSettingsStartsEmpty) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    // isNull is stricter than isEmpty: a string that was assigned empty text would fail here.
    EXPECT_TRUE(ntpServer.isNull());
    EXPECT_TRUE(dataProfile.isNull());
    EXPECT_TRUE(qobject_cast<QLineEdit *>(lab::child(window, "leNServer1"))->text().isEmpty());
}

TEST(MainWindow, MetaObjectHasThirteenPublicSlotsInOrder) {
    // The order counts as well as the names, since each entry is compared with the method at the
    // same index after the inherited ones. A slot added to the window or moved within it needs the
    // same change here.
    const char *const slot_names[] = {"quitApp()",
                                      "setDataProfile()",
                                      "memoValues()",
                                      "configDataProfile()",
                                      "runntp()",
                                      "confailure()",
                                      "setDiffHour(int)",
                                      "setDiffMinute(int)",
                                      "showAbout()",
                                      "setupcon()",
                                      "saveCfg()",
                                      "loadCfg()",
                                      "writeln(QFile*,QString*)"};
    // The static meta object is enough, so no window has to be built.
    const QMetaObject &meta = MyWidget::staticMetaObject;
    EXPECT_STREQ(meta.className(), "MyWidget");
    EXPECT_STREQ(meta.superClass()->className(), "ZMainWidget");
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
    // Asserted before the loop, so that the indexes below stay within both the list and the
    // class's own methods.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), static_cast<int>(std::size(slot_names)));
    for (int i = 0; i < static_cast<int>(std::size(slot_names)); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        EXPECT_EQ(method.methodSignature().toStdString(), slot_names[i]);
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot) << slot_names[i];
        EXPECT_EQ(method.access(), QMetaMethod::Public) << slot_names[i];
    }
}

TEST(MainWindow, SpinBoxesCarryTheTimeDifference) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    auto *hours = qobject_cast<QSpinBox *>(lab::child(window, "sb1"));
    auto *minutes = qobject_cast<QSpinBox *>(lab::child(window, "sb2"));
    EXPECT_EQ(hours->minimum(), -12);
    EXPECT_EQ(hours->maximum(), 12);
    EXPECT_EQ(hours->singleStep(), 1);
    EXPECT_EQ(minutes->minimum(), 0);
    EXPECT_EQ(minutes->maximum(), 50);
    EXPECT_EQ(minutes->singleStep(), 10);

    std::vector<int> seen;
    // Six steps of 10 from 0 give 10, 20, 30, 40, 50, and the sixth stays at 50, the maximum.
    // Reading diffMinute after each step shows that the variable follows the box every time and
    // not just at the end.
    for (int i = 0; i < 6; ++i) {
        minutes->stepUp();
        seen.push_back(diffMinute);
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50, 50}));
    hours->setValue(-3);
    minutes->setValue(30);
    EXPECT_EQ(diffHour, -3);
    EXPECT_EQ(diffMinute, 30);
    // One below the minimum: the spin box clamps -13 to -12, and the variable takes the clamped
    // value.
    hours->setValue(-13);
    EXPECT_EQ(diffHour, -12);
}

TEST(MainWindow, LeftKeyShowsTheAboutBox) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    // The soft keys are numbered from the left: 0 is the left key, 1 the middle and 2 the right.
    lab::pressKey(window, 0);
    // Asserted, because boxes[0] below would be out of range if nothing had been shown.
    ASSERT_EQ(lab.platform.boxes.size(), 1u);
    const lab::ShownBox &box = lab.platform.boxes[0];
    EXPECT_EQ(box.text, "Zorvel 1.0\n2026 the Zorvel developers\nTime engine: quodlet");
    EXPECT_EQ(box.buttons, std::vector<std::string>{"Ok"});
    EXPECT_TRUE(box.has_parent);
}

TEST(MainWindow, MiddleKeyStartsASynchronisation) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    lab::pressKey(window, 1); // no profile yet: the chooser opens, and is cancelled
    EXPECT_EQ(lab.platform.choices, 1);
    EXPECT_TRUE(lab.link.opened.empty());
    EXPECT_TRUE(window.isVisible());
}

// The keypad reaches the soft keys, also while a control has the focus.
TEST(MainWindow, KeypadPressesTheSoftKeys) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    QWidget *field = lab::child(window, "leNServer1");
    // The lists in the scripted platform keep growing through this test, so each expected number
    // is a running total. F1 adds a box, while F2 and Return each add a profile choice, the latter
    // sent to the line edit. F1 sent to the spin box then adds the second box.
    QTest::keyClick(&window, Qt::Key_F1);
    EXPECT_EQ(lab.platform.boxes.size(), 1u);
    QTest::keyClick(&window, Qt::Key_F2);
    EXPECT_EQ(lab.platform.choices, 1);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(lab.platform.choices, 2);
    QTest::keyClick(lab::child(window, "sb1"), Qt::Key_F1);
    EXPECT_EQ(lab.platform.boxes.size(), 2u);
    // Quitting ends the process, so it happens in a child and the test program lives on. The 99 is
    // returned only if the key press comes back, so status 0 shows that the program ended during
    // the press.
    const lab::ChildResult quit = lab::run_in_child([&]() {
        QTest::keyClick(field, Qt::Key_F3);
        return 99;
    });
    EXPECT_TRUE(quit.exited);
    EXPECT_EQ(quit.status, 0);
}

TEST(MainWindow, ProfileButtonAlwaysOpensTheChooser) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    MyWidget &window = lab.open();
    qobject_cast<QLineEdit *>(lab::child(window, "leNServer1"))->setText(QStringLiteral("typed.example"));
    auto *button = window.findChild<UTIL_PushButton *>();
    // One answer for two clicks: the first click takes it, the second finds none left and counts
    // as cancelled. The selected line is still printed both times, with the profile that is then
    // in force.
    lab.platform.answers = {QStringLiteral("Work")};
    testing::internal::CaptureStderr();
    button->click();
    button->click(); // cancelled: the profile stays
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Profile 'Work' selected\nProfile 'Work' selected\n");
    EXPECT_EQ(lab.platform.choices, 2);
    // The second chooser was offered Work, the result of the first, and not the Internet read from
    // the file.
    EXPECT_EQ(lab.platform.offered_current, QStringLiteral("Work"));
    EXPECT_EQ(dataProfile, QStringLiteral("Work"));
    // The settings have no Server line, so this value can only have come from the text typed into
    // the field.
    EXPECT_EQ(ntpServer, QStringLiteral("typed.example"));
    EXPECT_EQ(lab.readSettings(), QByteArray("NetProfile=Internet\n")); // saved only later
}

// Quitting saves the typed server and the profile only when both are set,
// and ends the program with status 0 either way.
struct QuitRow {
    // profile_line is the whole settings file before the start, which in one row holds a Server
    // line instead of a profile. file_after is its whole content after quitting.
    const char *name;
    const char *profile_line;
    const char *typed;
    const char *file_after;
};
void PrintTo(const QuitRow &row, std::ostream *out) {
    *out << row.name;
}

// In the last two rows one of the two values is missing, so the file must stay byte for byte as it
// was, even though the last row has a newly typed server.
const QuitRow quit_rows[] = {
    {"both_set_saved", "NetProfile=Internet\n", "typed.example",
     "Server=typed.example\nNetProfile=Internet\n"},
    {"empty_server_untouched", "NetProfile=Internet\n", "", "NetProfile=Internet\n"},
    {"no_profile_untouched", "Server=old.example\n", "typed.example", "Server=old.example\n"},
};

class Quit : public testing::TestWithParam<QuitRow> {};

TEST_P(Quit, RightKeyEndsWithStatusZero) {
    const QuitRow &row = GetParam();
    lab::WindowLab lab;
    lab.writeSettings(row.profile_line);
    MyWidget &window = lab.open();
    // Typed before the child starts, so the child takes over a window that already holds the text.
    qobject_cast<QLineEdit *>(lab::child(window, "leNServer1"))->setText(QString::fromLatin1(row.typed));
    const lab::ChildResult quit = lab::run_in_child([&]() {
        lab::pressKey(window, 2);
        return 99;
    });
    EXPECT_TRUE(quit.exited);
    EXPECT_EQ(quit.status, 0);
    EXPECT_EQ(quit.err, "");
    // The child's variables are lost with it, but the file it wrote is on disk, so the parent can
    // read the outcome there.
    EXPECT_EQ(lab.readSettings().toStdString(), row.file_after);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Quit, testing::ValuesIn(quit_rows),
                         [](const testing::TestParamInfo<QuitRow> &row) {
                             return std::string(row.param.name);
                         });

TEST(MainWindow, DestroyedWindowSaysExit) {
    lab::WindowLab lab;
    // Built here and not through the lab's open, so that the test decides when the window is
    // destroyed.
    auto window = std::make_unique<MyWidget>(nullptr, nullptr);
    // Capture starts after construction, so only what the destructors print is compared.
    testing::internal::CaptureStderr();
    window.reset();
    // The window's own line, then its clock's.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exit...\nExit...\n");
}

} // namespace
