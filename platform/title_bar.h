// The strip at the top of the phone screen: the window's title and a
// small signal indicator, drawn by hand.
#pragma once
#include <QString>
#include <QWidget>

class TitleBar : public QWidget {
    Q_OBJECT
public:
    TitleBar(const QString &title, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintSignalBars(QPainter &painter) const;
    QString title_;
};
