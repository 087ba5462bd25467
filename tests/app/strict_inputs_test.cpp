// Inputs that cannot go wrong: the minutes box holds whole tens however the
// user types, the server field takes no more than the engine's buffer, and
// the blanks around a typed name never reach the engine or the file.
#include "app/app_state.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QSpinBox *minutesBox(MyWidget &window) {
    return qobject_cast<QSpinBox *>(lab::child(window, "sb2"));
}
QLineEdit *serverField(MyWidget &window) {
    return qobject_cast<QLineEdit *>(lab::child(window, "leNServer1"));
}

// Types text into the box as a person would, over what it shows.
void typeInto(QSpinBox *box, const char *text) {
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, QString::fromLatin1(text));
}

struct TypedRow {
    const char *name;
    const char *typed;
    int value;
};

// A value between two tens is cut down to the lower ten; past the top, the top.
const TypedRow typed_rows[] = {
    {"twenty_five_is_twenty", "25", 20}, {"thirty_is_kept", "30", 30},      {"five_is_zero", "5", 0},
    {"forty_nine_is_forty", "49", 40},   {"fifty_five_is_fifty", "55", 50}, {"sixty_is_fifty", "60", 50},
    {"a_hundred_is_fifty", "100", 50},
};

TEST(StrictInputs, TypedMinutesBecomeWholeTensBeforeTheHandoff) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    lab.link.outcome = lab::ScriptedLink::Outcome::silent; // the link never comes up: nothing runs
    MyWidget &window = lab.open();
    QSpinBox *box = minutesBox(window);
    for (const TypedRow &row : typed_rows) {
        SCOPED_TRACE(row.name);
        box->setValue(0);
        diffMinute = 0;
        typeInto(box, row.typed);
        // The middle key, while the text is still being typed: the box's
        // value is settled before the link is asked for.
        lab::pressKey(window, 1);
        lab::settle();
        EXPECT_EQ(box->value(), row.value);
        EXPECT_EQ(box->text(), QString::number(row.value));
        EXPECT_EQ(diffMinute, row.value);
        window.show();
    }
}

TEST(StrictInputs, TypedTwentyFiveEndsAsTwentyOnReturnAndStepsStayOnTens) {
    lab::WindowLab lab;
    lab.link.outcome = lab::ScriptedLink::Outcome::silent; // Return also reaches the middle key
    MyWidget &window = lab.open();
    QSpinBox *box = minutesBox(window);
    typeInto(box, "25");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->value(), 20);
    EXPECT_EQ(diffMinute, 20);
    box->stepUp();
    EXPECT_EQ(diffMinute, 30);
    box->stepDown();
    box->stepDown();
    EXPECT_EQ(diffMinute, 10);
}

TEST(StrictInputs, PasteOfOneHundredTwentyCharactersKeepsNinetyNine) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    QLineEdit *field = serverField(window);
    QString pasted;
    for (int i = 0; i < 120; ++i)
        pasted += QChar(QLatin1Char(static_cast<char>('a' + i % 26)));
    QApplication::clipboard()->setText(pasted);
    ASSERT_EQ(QApplication::clipboard()->text(), pasted);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field->text(), pasted.left(99));
    // A 100th character typed in the middle is refused; the rest stays.
    field->setCursorPosition(10);
    QTest::keyClick(field, Qt::Key_Z);
    EXPECT_EQ(field->text(), pasted.left(99));
    EXPECT_EQ(field->cursorPosition(), 10);

    // A longer name from the settings file is left for the workflow to
    // refuse; typing may shorten it, not lengthen it.
    field->setText(pasted);
    field->end(false);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), pasted.left(119));
    QTest::keyClicks(field, QStringLiteral("xy"));
    EXPECT_EQ(field->text(), pasted.left(119));
}

TEST(StrictInputs, BlanksAroundTheTypedServerReachNeitherEngineNorFile) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    MyWidget &window = lab.open();
    QLineEdit *field = serverField(window);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("  127.0.0.2 \t"));
    const lab::ChildResult run = lab::run_in_child([&]() {
        lab::pressKey(window, 1);
        lab::settle();
        return 99;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("engine: ezxquodlet 127.0.0.2\n"), std::string::npos) << run.err;
    EXPECT_EQ(lab.readSettings(), QByteArray("Server=127.0.0.2\nNetProfile=Internet\n"));
}

} // namespace
