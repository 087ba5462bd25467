// The application object of the phone platform, on QApplication.
#pragma once
#include <QApplication>
#include <QPointer>
#include <QWidget>

class ZApplication : public QApplication {
    Q_OBJECT
public:
    // The kinds of application the platform knows; Qt 6 has no such
    // argument any more, so the value is accepted and has no effect.
    enum Type { Tty = 0, GuiClient = 1, GuiServer = 2 };

    ZApplication(int &argc, char **argv, Type type = GuiClient);

    // Closing the main widget ends the event loop; hiding it does not.
    void setMainWidget(QWidget *widget);
    QWidget *mainWidget() const { return main_widget_.data(); }
    static int exec();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> main_widget_;
};
