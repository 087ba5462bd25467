#include "app/sync_note.h"
#include "platform/dialog_place.h"
#include "platform/util_cst.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int note_width = 220; // pixels, inside the 240-pixel screen
constexpr int keys_height = 30; // pixels, the note's own soft-key bar
constexpr int refresh_ms = 250; // ms between looks at the elapsed time
constexpr int ms_per_second = 1000;

QLabel *line(const QString &text, const char *name, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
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
    layout->addWidget(line(QStringLiteral("Synchronizing clock..."), "text", this));
    auto *busy = new QProgressBar(this);
    busy->setObjectName(QStringLiteral("busy"));
    busy->setRange(0, 0); // no end known: the bar shows that work goes on
    busy->setTextVisible(false);
    layout->addWidget(busy);
    layout->addWidget(
        line(servers.isEmpty() ? QStringLiteral("Server: none given") : QStringLiteral("Server: ") + servers,
             "server", this));
    elapsed_ = line(QString(), "elapsed", this);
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
    resize(note_width, sizeHint().height());
    keepCentred(this, window);
}

QString SyncNote::elapsedText() const {
    return elapsed_->text();
}

void SyncNote::showElapsed() {
    const qint64 seconds = clock_.elapsed() / ms_per_second;
    elapsed_->setText(QStringLiteral("%1 s").arg(seconds));
}
