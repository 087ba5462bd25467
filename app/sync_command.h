// The command that runs one synchronisation: the synchronisation program,
// found beside the window's own program, started directly when we may set
// the clock, else through the command that asks for the administrator's
// consent; the engine's vector, the time difference, the zone and the
// modem channel in its arguments.
#pragma once
#include <QByteArray>
#include <QList>

// The program as it lies relative to a window program in folder.
QByteArray syncProgramBeside(const QByteArray &folder);
// The program for this window: beside /proc/self/exe, or syncProgram when set.
QByteArray syncProgramPath();
// Whether this process holds CAP_SYS_TIME (as root does).
bool maySetClock();
// Whether the program file was given CAP_SYS_TIME (setcap cap_sys_time+ep):
// it then sets the clock for any user who starts it.
bool programMaySetClock(const QByteArray &program);

// What the tests change: a build of the program with a recorder (null: the
// one beside us), and the elevating command (pkexec).
extern const char *syncProgram;
extern const char *elevateCommand;

// The vector to start; elevated puts the elevating command in front, with
// its option that keeps it from asking on a terminal of ours.
// modem is ZORVEL_MODEM as the window found it (null: unset).
QList<QByteArray> syncCommand(bool elevated, int argc, char **argv, const char *modem);

// What the program, started for us with rights we lack, would refuse in
// command (as syncCommand made it): its own reason, or an empty text when
// it would take it.
QString syncRefusal(bool elevated, const QList<QByteArray> &command);
