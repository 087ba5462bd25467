#include "app/sync_note.h"
#include "platform/dialog_place.h"
#include "platform/fitted_text.h"
#include "platform/util_cst.h"
#include "platform/zglobal.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int note_width = 220; // pixels, inside the 240-pixel screen
constexpr int keys_height = 30; // pixels, the note's own soft-key bar
constexpr int refresh_ms = 250; // ms between looks at the elapsed time
constexpr int ms_per_second = 1000;

constexpr int busy_cells = 5;     // squares in the busy indicator
constexpr int busy_cell = 8;      // pixels, each square's side
constexpr int busy_gap = 6;       // pixels between squares
constexpr int busy_step_ms = 150; // ms per step of the lit square

// A row of squares with one lit square running along it: work goes on, its
// end is not known. Drawn as a few small squares, which the raster engine
// fills on this thread alone.
class BusyIndicator : public QWidget {
public:
    explicit BusyIndicator(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("busy"));
        setFixedHeight(busy_cell + 2);
        auto *step = new QTimer(this);
        connect(step, &QTimer::timeout, this, [this]() {
            lit_ = (lit_ + 1) % busy_cells;
            update();
        });
        step->start(busy_step_ms);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        const int row = busy_cells * busy_cell + (busy_cells - 1) * busy_gap;
        int x = (width() - row) / 2;
        for (int cell = 0; cell < busy_cells; ++cell, x += busy_cell + busy_gap)
            painter.fillRect(x, 1, busy_cell, busy_cell,
                             cell == lit_ ? palette().highlight() : palette().mid());
    }

private:
    int lit_ = 0;
};

// A line of the note, fitted to the room its layout leaves.
QLabel *line(const QString &text, const char *name, QVBoxLayout *layout, QWidget *note) {
    const QMargins margins = layout->contentsMargins();
    const int frame = qobject_cast<QFrame *>(note)->frameWidth();
    QLabel *label = fittedLabel(text, note_width - 2 * frame - margins.left() - margins.right(), note);
    label->setObjectName(QString::fromLatin1(name));
    layout->addWidget(label);
    return label;
}

} // namespace

SyncNote::SyncNote(QWidget *window, const QString &servers)
    : QFrame(window, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("syncProgress"));
    setFrameStyle(QFrame::Box | QFrame::Plain);
    auto *layout = new QVBoxLayout(this);
    // Sized once by hand: size limits on a window of its own are hints the
    // offscreen platform complains about.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    line(QStringLiteral("Synchronizing clock..."), "text", layout, this);
    layout->addWidget(new BusyIndicator(this));
    line(servers.isEmpty() ? QStringLiteral("Server: none given") : QStringLiteral("Server: ") + servers,
         "server", layout, this);
    elapsed_ = new QLabel(this); // a few characters, changing: never fitted again
    elapsed_->setObjectName(QStringLiteral("elapsed"));
    elapsed_->setAlignment(Qt::AlignCenter);
    layout->addWidget(elapsed_);
    // The phone's right soft key: "Exit", on F3 as in the window.
    auto *keys = new UTIL_CST(this, QString(), QString(), QStringLiteral("CST_Exit"));
    keys->setFixedHeight(keys_height);
    keys->getLeftBtn()->setEnabled(false);
    keys->getMidBtn()->setEnabled(false);
    layout->addWidget(keys);
    connect(keys->getRightBtn(), &QPushButton::clicked, this, &SyncNote::cancelRequested);

    clock_.start();
    showElapsed();
    auto *refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, &SyncNote::showElapsed);
    refresh->start(refresh_ms);
    // As tall as its lines, never taller than the window: a long list of
    // servers gives up its last lines first.
    resize(note_width, fittedHeight(this, screen::height));
    keepCentred(this, window);
}

void SyncNote::closeEvent(QCloseEvent *event) {
    event->ignore();
    emit cancelRequested();
}

QString SyncNote::elapsedText() const {
    return elapsed_->text();
}

void SyncNote::showElapsed() {
    const qint64 seconds = clock_.elapsed() / ms_per_second;
    elapsed_->setText(QStringLiteral("%1 s").arg(seconds));
}
