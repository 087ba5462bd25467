// The application's only window: server field, time difference, profile
// button, running clock, and the soft keys for about, synchronise and quit.
#pragma once
#include "platform/zmainwidget.h"

class QFile;
class QString;
class SyncChild;
class SyncNote;

class MyWidget : public ZMainWidget {
    Q_OBJECT
public:
    explicit MyWidget(QWidget *parent = nullptr, const char *name = nullptr);
    ~MyWidget() override;

    // Closes the data link when one is held and brings the window back.
    void releaseLink();

    // The keyboard to the server field: where a person types first.
    void regainFocus() override;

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

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Not slots: the window's slots are the platform's list, and these are
    // reached through connections to the member functions themselves.
    void syncEnded(int status); // the hand-off's child has ended with status
    void cancelSync();          // Exit while the hand-off runs
    void startSync();
    void closeSyncNote();

    SyncChild *sync_ = nullptr;
    SyncNote *sync_note_ = nullptr;
};
