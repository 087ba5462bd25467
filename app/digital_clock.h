// A seven-segment display of the local time of day, refreshed twice a second.
#pragma once
#include <QLCDNumber>
#include <QString>
#include <QTime>

class DigitalClock : public QLCDNumber {
    Q_OBJECT
public:
    explicit DigitalClock(QWidget *parent);
    ~DigitalClock() override;

    // The text shown for a time: hh:mm:ss, a leading '0' as a blank.
    static QString timeText(const QTime &time);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void updateTime();

private:
    int timer_id_;
};
