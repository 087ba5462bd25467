// The phone's window frame: a 240 x 320 screen with a title bar, a content
// area and the soft-key bar at the bottom.
#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>

class ZMainWidget : public QWidget {
    Q_OBJECT
public:
    // showTitle false leaves the title strip empty; name becomes the object
    // name when given; flags are the platform's and have no effect here.
    ZMainWidget(const QString &title, bool showTitle, QWidget *parent = nullptr, const char *name = nullptr,
                unsigned int flags = 0);

    // The frame takes the widget into its soft-key area / content area.
    void setCSTWidget(QWidget *cst);
    void setContentWidget(QWidget *content);
    QWidget *getCSTWidget() const { return cst_.data(); }
    QWidget *getContentWidget() const { return content_.data(); }
    QString title() const { return title_; }

    // Takes the keyboard back once a dialog over the window has closed: under
    // a bare X server no window manager gives it back. Windows put their
    // first control's focus back here too.
    virtual void regainFocus();

private:
    QString title_;
    QPointer<QWidget> cst_;
    QPointer<QWidget> content_;
};
