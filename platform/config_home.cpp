/*
 * Only a leading slash is tested; neither value is looked up on disk.
 */
#include "platform/config_home.h"

QByteArray configHome(const QByteArray &xdg, const QByteArray &home) {
    if (xdg.startsWith('/'))
        return xdg;
    if (home.startsWith('/'))
        return home + "/.config";
    return QByteArray();
}
