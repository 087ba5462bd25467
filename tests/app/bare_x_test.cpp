// The window as a person meets it where no window manager helps: keyboard
// focus from the first moment, the select key on the profile button, and
// notes and boxes whose every line shows. These run offscreen with the rest
// and again under a bare X server (the suite's Xvfb run).
#include "app/app_state.h"
#include "app/sync_note.h"
#include "platform/platform_hooks.h"
#include "platform/util_pushbutton.h"
#include "platform/zglobal.h"
#include "platform/zmessagebox.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

constexpr int shown_limit_ms = 5000; // only to catch a window that never appears
constexpr int look_again = 10;       // ms between looks for the dialog

// Every line of every label stands whole inside box: as wide as the label
// allows, as tall as the label is, the label inside the box, and the box no
// taller than the phone's screen.
void expectEveryLineShown(QWidget *box) {
    EXPECT_LE(box->height(), screen::height);
    EXPECT_GE(box->height(), box->sizeHint().height());
    for (QLabel *label : box->findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        SCOPED_TRACE(label->text().toStdString());
        const QRect inside = QRect(label->mapTo(box, QPoint(0, 0)), label->size());
        EXPECT_TRUE(box->rect().contains(inside)) << "label outside its box";
        EXPECT_GE(label->height(), label->sizeHint().height()) << "lines cut at the bottom";
        for (const QString &line : label->text().split(QLatin1Char('\n')))
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width())
                << line.toStdString();
    }
}

// Acts on the modal dialog as soon as it is up.
void whenModal(const std::function<void(QWidget *)> &act) {
    QTimer::singleShot(look_again, [act]() {
        if (QWidget *dialog = QApplication::activeModalWidget(); dialog && dialog->isVisible())
            act(dialog);
        else
            whenModal(act);
    });
}

TEST(BareX, TypingRightAfterStartUpReachesTheServerField) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, shown_limit_ms));
    auto *field = qobject_cast<QLineEdit *>(lab::child(window, "leNServer1"));
    EXPECT_EQ(QApplication::focusWidget(), field);
    // Keys as the window system hands them over, to whatever has the focus.
    for (const char key : std::string("pool.ntp.org"))
        QTest::keyClick(window.windowHandle(), key);
    EXPECT_EQ(field->text(), QStringLiteral("pool.ntp.org"));
    // Tab to the hours box: the digits typed there are its value.
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), lab::child(window, "sb1"));
    QTest::keyClick(window.windowHandle(), '5');
    EXPECT_EQ(diffHour, 5);
}

TEST(BareX, FocusComesBackToTheServerFieldAfterABox) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, shown_limit_ms));
    lab::child(window, "sb2")->setFocus();
    QTest::keyClick(window.windowHandle(), Qt::Key_F1); // the about box, answered at once
    ASSERT_EQ(lab.platform.boxes.size(), 1u);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, shown_limit_ms));
    EXPECT_EQ(QApplication::focusWidget(), lab::child(window, "leNServer1"));
}

TEST(BareX, ReturnOnTheProfileButtonOpensTheChooser) {
    lab::WindowLab lab;
    lab.writeSettings("NetProfile=Internet\n");
    MyWidget &window = lab.open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, shown_limit_ms));
    window.findChild<UTIL_PushButton *>()->setFocus();
    lab.platform.answers = {QStringLiteral("Work")};
    QTest::keyClick(window.windowHandle(), Qt::Key_Return);
    EXPECT_EQ(lab.platform.choices, 1);
    EXPECT_EQ(dataProfile, QStringLiteral("Work"));
    EXPECT_TRUE(lab.link.opened.empty()); // no synchronisation started
}

// What the engine says about a server name that does not resolve.
std::string unknownHostCause(const std::string &host) {
    const lab::ChildResult run = lab::run_engine({"ezxquodlet", host});
    std::istringstream lines(lab::strip_log_heads(run.err));
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            said.push_back(line);
    return said.size() >= 2 ? said[said.size() - 2] + "\n" + said.back() : "<nothing said>";
}

TEST(BareX, UnknownHostOfNinetyNineCharactersShowsEveryLineOfTheFailureBox) {
    const std::string host = std::string(91, 'a') + ".invalid";
    ASSERT_EQ(host.size(), 99u);
    const std::string cause = unknownHostCause(host);
    ASSERT_NE(cause.find("no servers can be used, exiting"), std::string::npos) << cause;
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    window.hide(); // as while the engine runs
    setPlatformHooks(nullptr);
    QStringList lines;
    whenModal([&lines](QWidget *box) {
        expectEveryLineShown(box);
        for (QLabel *label : box->findChildren<QLabel *>())
            lines << label->text().split(QLatin1Char('\n'));
        box->findChild<QAbstractButton *>()->click();
    });
    ZMessageBox::timerMessage(&window, QPixmap(), QStringLiteral("Error: Clock Sync fail"), 1, 1,
                              QString::fromStdString(cause));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("Error: Clock Sync fail"));
    EXPECT_EQ(lines.last(), QStringLiteral("no servers can be used, exiting"));
    // The name keeps its start and its end; its middle gives way.
    const QString joined = lines.join(QLatin1Char(' '));
    EXPECT_TRUE(joined.contains(QStringLiteral("aaaa"))) << joined.toStdString();
    EXPECT_TRUE(joined.contains(QStringLiteral(".invalid"))) << joined.toStdString();
}

TEST(BareX, CauseLongerThanTheWindowEndsInAnEllipsis) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    window.hide();
    setPlatformHooks(nullptr);
    QStringList cause;
    for (int i = 0; i < 30; ++i)
        cause << QStringLiteral("can't find host unknown%1.invalid").arg(i);
    QString detail;
    int height = 0;
    whenModal([&](QWidget *box) {
        expectEveryLineShown(box);
        height = box->height();
        detail = box->findChild<QLabel *>(QStringLiteral("detail"))->text();
        box->findChild<QAbstractButton *>()->click();
    });
    ZMessageBox::timerMessage(&window, QPixmap(), QStringLiteral("Error: Clock Sync fail"), 1, 1,
                              cause.join(QLatin1Char('\n')));
    EXPECT_LE(height, screen::height);
    EXPECT_TRUE(detail.startsWith(cause.first())) << detail.toStdString();
    EXPECT_TRUE(detail.endsWith(QStringLiteral("\u2026"))) << detail.toStdString();
}

TEST(BareX, InformationBoxWithALongNameStaysOverTheWindow) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    setPlatformHooks(nullptr);
    const QString text = QStringLiteral("Server name too long: ") + QString(120, QLatin1Char('b'));
    QStringList lines;
    int width = 0;
    whenModal([&](QWidget *box) {
        expectEveryLineShown(box);
        width = box->frameGeometry().width();
        lines = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))->text().split(QLatin1Char('\n'));
        box->findChild<QAbstractButton *>()->click();
    });
    ZMessageBox::information(&window, QPixmap(), text, QStringLiteral("OK"), QString(), QString(), 1);
    EXPECT_LE(width, screen::width);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.first(), QStringLiteral("Server name too long:"));
    EXPECT_TRUE(lines.last().startsWith(QLatin1Char('b')) && lines.last().endsWith(QLatin1Char('b')));
}

TEST(BareX, SixteenServersFitTheProgressNote) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    QStringList servers;
    for (int i = 2; i < 18; ++i) // the lab's sixteen servers, as a run over them names them
        servers << QStringLiteral("127.0.0.%1").arg(i);
    window.hide();
    SyncNote note(&window, servers.join(QStringLiteral(", ")));
    note.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&note, shown_limit_ms));
    expectEveryLineShown(&note);
    const QString shown = note.findChild<QLabel *>(QStringLiteral("server"))->text();
    EXPECT_GT(shown.count(QLatin1Char('\n')), 1); // broken into lines, not cut
    EXPECT_EQ(shown.split(QRegularExpression(QStringLiteral("\\s+"))).join(QLatin1Char(' ')).toStdString(),
              (QStringLiteral("Server: ") + servers.join(QStringLiteral(", "))).toStdString());
}

// More servers than the window has room for: the note ends its list with an
// ellipsis on a line of its own, and still shows every line it keeps.
TEST(BareX, ServersBeyondTheWindowsHeightEndInAnEllipsis) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    QStringList servers;
    for (int i = 0; i < 16; ++i)
        servers << QStringLiteral("%1.debian.pool.ntp.org").arg(i);
    window.hide();
    SyncNote note(&window, servers.join(QStringLiteral(", ")));
    note.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&note, shown_limit_ms));
    expectEveryLineShown(&note);
    EXPECT_GT(note.height(), screen::height - 2 * note.fontMetrics().lineSpacing()); // grown to the window
    const QString shown = note.findChild<QLabel *>(QStringLiteral("server"))->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Server: 0.debian.pool.ntp.org,"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
}

} // namespace
