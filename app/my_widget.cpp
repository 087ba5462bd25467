/*
 * Builds the window and turns its keys and inputs into changes of the shared state. The
 * constructor loads the settings, fills the widgets from them and connects their signals to the
 * slots. The spin boxes write diffHour and diffMinute at each change, but an edited server name
 * stays in the field until memoValues copies it to ntpServer. Code that needs the current name
 * must therefore call memoValues first, as quitApp does before it saves.
 */
#include "app/my_widget.h"
#include "app/app_state.h"
#include "app/digital_clock.h"
#include "app/strict_inputs.h"
#include "app/sync_child.h"
#include "platform/profile_chooser.h"
#include "platform/util_cst.h"
#include "platform/util_pushbutton.h"
#include "platform/zglobal.h"
#include "platform/zmessagebox.h"
#include "platform/zscrollview.h"

#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int field_height = 25;  // pixels, labels, field and spin boxes
constexpr int label_width = 80;   // pixels
constexpr int label_x = 30;       // pixels
constexpr int control_x = 110;    // pixels, where the field and the hours box start
constexpr int server_row_y = 70;  // pixels
constexpr int diff_row_y = 110;   // pixels
constexpr int server_width = 100; // pixels
constexpr int spin_width = 50;    // pixels
// The hours box ends at 110 + 50 = 160, so the two boxes stand side by side without overlapping.
constexpr int minutes_x = 161;    // pixels
constexpr int button_width = 130; // pixels
constexpr int button_height = 35; // pixels
constexpr int button_y = 20;      // pixels
constexpr int clock_y = 150;      // pixels
constexpr int max_hours = 12;
constexpr int max_minutes = 50;
constexpr int minute_step = 10;
constexpr int max_server_characters = server_buffer_size - 1; // the terminator takes the last byte

const char *const about_text = "Zorvel 1.0\n"
                               "2026 the Zorvel developers\n"
                               "Time engine: quodlet";

QLabel *addLabel(QWidget *parent, const char *name, const char *text, int y) {
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setText(QString::fromLatin1(text));
    label->resize(label_width, field_height);
    label->move(label_x, y);
    return label;
}

// The caller makes the box, so a plain QSpinBox and a TensSpinBox get the same set-up and share
// one row.
QSpinBox *addSpinBox(QSpinBox *box, const char *name, int low, int high, int step, int x) {
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(low, high);
    box->setSingleStep(step);
    box->setValue(0);
    box->resize(spin_width, field_height);
    box->move(x, diff_row_y);
    return box;
}

} // namespace

MyWidget::MyWidget(QWidget *parent, const char *)
    : ZMainWidget(QStringLiteral("Zorvel"), true, parent, nullptr, 0) {
    const QRect home = ZGlobal::getHomeR();
    // QRect's right() is left + width - 1, hence the + 1: edges 0 and 239 give 240.
    const int width = home.right() - home.left() + 1;
    const int height = home.bottom() - home.top() + 1;
    // Must come before the server field is filled, since that takes its text from ntpServer.
    loadCfg();

    auto *keys =
        new UTIL_CST(this, QStringLiteral("Zorvel"), QStringLiteral("CST_Menu"), QStringLiteral("CST_Exit"));
    keys->show();
    auto *view = new ZScrollView(this, nullptr, 0);
    view->show();
    view->resize(width, height);
    setCSTWidget(keys);
    setContentWidget(view);

    addLabel(view, "label1", "NTP Server", server_row_y);
    serverLineEdit = new QLineEdit(view);
    serverLineEdit->setObjectName(QStringLiteral("leNServer1"));
    serverLineEdit->setText(ntpServer);
    // Comes after setText because the limiter starts from the length the field has now: a loaded
    // name of 120 characters stays whole, but typing cannot lengthen it.
    limitTypedLength(serverLineEdit, max_server_characters);
    serverLineEdit->resize(server_width, field_height);
    serverLineEdit->move(control_x, server_row_y);
    addLabel(view, "label2", "Time Diff", diff_row_y);
    QSpinBox *hours = addSpinBox(new QSpinBox(view), "sb1", -max_hours, max_hours, 1, control_x);
    QSpinBox *minutes = addSpinBox(new TensSpinBox(view), "sb2", 0, max_minutes, minute_step, minutes_x);
    // The boxes already stand at 0 when they are connected, so diffHour and diffMinute keep their
    // initial values until a box changes.
    connect(hours, &QSpinBox::valueChanged, this, &MyWidget::setDiffHour);
    connect(minutes, &QSpinBox::valueChanged, this, &MyWidget::setDiffMinute);
    auto *profile = new UTIL_PushButton(view, 0, button_width, button_height);
    profile->setText(QStringLiteral("Select Data Profile"));
    profile->move((width - button_width) / 2, button_y);

    connect(keys->getLeftBtn(), &QPushButton::clicked, this, &MyWidget::showAbout);
    connect(keys->getMidBtn(), &QPushButton::clicked, this, &MyWidget::setupcon);
    connect(keys->getRightBtn(), &QPushButton::clicked, this, &MyWidget::quitApp);
    connect(profile, &QPushButton::clicked, this, &MyWidget::configDataProfile);

    auto *clock = new DigitalClock(view);
    clock->show();
    clock->move((width - clock->width()) / 2, clock_y);
}

MyWidget::~MyWidget() {
    fputs("Exit...\n", stderr);
}

void MyWidget::regainFocus() {
    ZMainWidget::regainFocus();
    // The field is null until the constructor has made it.
    if (serverLineEdit)
        serverLineEdit->setFocus(Qt::OtherFocusReason);
}

// Each time the window appears, at start and when a note or the link's end
// brings it back, typing goes to the server field at once.
void MyWidget::showEvent(QShowEvent *event) {
    ZMainWidget::showEvent(event);
    regainFocus();
}

// Blanks around the name are never part of it.
void MyWidget::memoValues() {
    ntpServer = serverLineEdit->text().trimmed();
}

void MyWidget::setDataProfile() {
    // A profile already chosen or loaded is kept; configDataProfile asks regardless.
    if (dataProfile.isEmpty())
        getProfileNamebySelect(dataProfile);
    reportProfile();
}

void MyWidget::configDataProfile() {
    memoValues();
    getProfileNamebySelect(dataProfile);
    reportProfile();
}

void MyWidget::setDiffHour(int hours) {
    diffHour = hours;
}

void MyWidget::setDiffMinute(int minutes) {
    diffMinute = minutes;
}

void MyWidget::showAbout() {
    ZMessageBox::information(this, QPixmap(), QString::fromLatin1(about_text), QStringLiteral("Ok"),
                             QString(), QString(), 1);
}

void MyWidget::quitApp() {
    // While the hand-off runs, the right key is the note's Exit: it cancels.
    if (sync_ && sync_->running()) {
        // Returns without saving or exiting, so the window stays; a press after the child has
        // ended quits.
        cancelSync();
        return;
    }
    memoValues();
    // With either value empty nothing is written, and the settings file keeps its earlier lines.
    if (!dataProfile.isEmpty() && !ntpServer.isEmpty())
        saveCfg();
    // std::exit does not unwind the stack, so the application object in main is not destroyed on
    // this path.
    std::exit(0);
}
