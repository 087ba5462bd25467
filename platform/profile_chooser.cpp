/*
 * Reads the profile names from a text file and has the hooks in force offer them. The caller's
 * profile goes in as the current choice and is overwritten only when a name comes back.
 */
#include "platform/profile_chooser.h"
#include "platform/config_home.h"
#include "platform/dialog_place.h"
#include "platform/platform_hooks.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

namespace {
const QString fallback_profile = QStringLiteral("Internet");

QString userConfigHome() {
    return QFile::decodeName(configHome(qgetenv("XDG_CONFIG_HOME"), QFile::encodeName(QDir::homePath())));
}
} // namespace

QString dataProfileFile() {
    return userConfigHome() + QStringLiteral("/zorvel/profiles");
}

QStringList dataProfileNames() {
    QStringList names;
    QFile file(dataProfileFile());
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        while (!in.atEnd()) {
            // Trimming turns lines of mere blanks into empty ones, which are then skipped;
            // repeated names stay in the list.
            const QString name = in.readLine().trimmed();
            if (!name.isEmpty())
                names << name;
        }
    }
    if (names.isEmpty())
        names << fallback_profile;
    return names;
}

bool getProfileNamebySelect(QString &profile) {
    const QString chosen = platformHooks().chooseProfile(dataProfileNames(), profile);
    // Done before the result is tested, so a cancelled choice gives the keyboard back too.
    returnFocus(nullptr);
    if (chosen.isEmpty())
        return false;
    profile = chosen;
    return true;
}
