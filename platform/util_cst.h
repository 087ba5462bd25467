// The soft-key bar: three keys along the bottom of the screen. The phone's
// keypad reaches them too: F1 the left key, F2 or Return the middle key, F3
// the right key.
#pragma once
#include <QPushButton>
#include <QString>
#include <QWidget>

class UTIL_CST : public QWidget {
    Q_OBJECT
public:
    // mid is the middle key's text; left and right name the outer keys, where
    // a stock name such as "CST_Menu" shows as "Menu".
    UTIL_CST(QWidget *parent, const QString &mid, const QString &left, const QString &right);

    QPushButton *getLeftBtn() const { return left_; }
    QPushButton *getMidBtn() const { return mid_; }
    QPushButton *getRightBtn() const { return right_; }

    // The text a key string shows.
    static QString keyText(const QString &key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPushButton *makeKey(const QString &text, Qt::Alignment align);
    QPushButton *keyFor(int key) const;

    QPushButton *left_;
    QPushButton *mid_;
    QPushButton *right_;
};
