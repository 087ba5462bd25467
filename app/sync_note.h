// The note that stands over the window while a synchronisation runs: its
// text, a busy indicator, the server being asked and the seconds elapsed,
// and the Exit key (F3) that cancels the run.
#pragma once
#include <QElapsedTimer>
#include <QFrame>
#include <QString>

class QLabel;

class SyncNote : public QFrame {
    Q_OBJECT
public:
    // Placed over window; servers is what the engine was asked to query.
    SyncNote(QWidget *window, const QString &servers);

    // The elapsed-seconds line as shown.
    QString elapsedText() const;

signals:
    void cancelRequested();

private:
    void showElapsed();

    QLabel *elapsed_;
    QElapsedTimer clock_;
};
