// The application's only window: server field, time difference, profile
// button, running clock, and the soft keys for about, synchronise and quit.
#pragma once
#include "platform/zmainwidget.h"

class QFile;
class QString;

class MyWidget : public ZMainWidget {
    Q_OBJECT
public:
    explicit MyWidget(QWidget *parent = nullptr, const char *name = nullptr);
    ~MyWidget() override;

    // Closes the data link when one is held and brings the window back.
    void releaseLink();

public slots:
    void quitApp();
    void setDataProfile();
    void memoValues();
    void configDataProfile();
    void runntp();
    void confailure();
    void setDiffHour(int hours);
    void setDiffMinute(int minutes);
    void showAbout();
    void setupcon();
    void saveCfg();
    void loadCfg();
    void writeln(QFile *file, QString *line);
};
