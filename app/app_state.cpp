/*
 * Gives the shared state its storage and the empty starting values it has until startup fills it.
 */
#include "app/app_state.h"

#include <cstdio>

QByteArray appDir;
int appArgc = 0;
char **appArgv = nullptr;
QString ntpServer;
QString dataProfile;
int linkId = 0;
ZDataSessionManager *sessionManager = nullptr;
QLineEdit *serverLineEdit = nullptr;

void reportProfile() {
    fprintf(stderr, "Profile '%s' selected\n", dataProfile.toLatin1().constData());
}
