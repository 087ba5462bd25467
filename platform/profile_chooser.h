// The data-connection profiles and the chooser that picks one of them.
#pragma once
#include <QString>
#include <QStringList>

// The profiles listed in $XDG_CONFIG_HOME/zorvel/profiles (default
// ~/.config), one name per line; without such a file, or with an empty one,
// the single profile "Internet".
QStringList dataProfileNames();
QString dataProfileFile();

// Lets the user pick a profile; the name is stored in profile. A cancelled
// choice leaves profile as it was and gives false.
bool getProfileNamebySelect(QString &profile);
