// The process-wide state of the window, shared by its slots, the settings
// file and the hand-off. Touched only from the GUI thread.
#pragma once
#include "handoff/handoff.h" // diffHour, diffMinute
#include <QByteArray>
#include <QString>

class QLineEdit;
class ZDataSessionManager;

// Bytes the engine's copy of the server name has, its terminator included.
constexpr int server_buffer_size = 100;

extern QByteArray appDir;   // directory of the executable; the settings file lives there
extern int appArgc;         // elements of appArgv the engine receives
extern char **appArgv;      // the engine's argument vector
extern QString ntpServer;   // name of the NTP server
extern QString dataProfile; // name of the data-connection profile
// "Profile '%s' selected" on standard error.
void reportProfile();
extern int linkId;                          // current data link; > 0 means a link to close
extern ZDataSessionManager *sessionManager; // the single data-link manager
extern QLineEdit *serverLineEdit;           // the field "leNServer1"
