#include "app/app_dir.h"

#include <cstring>

QByteArray cutToAppDir(char *arg0) {
    if (!arg0)
        return QByteArray();
    size_t length = strlen(arg0);
    while (length > 0 && arg0[length - 1] == '/')
        arg0[--length] = '\0';
    if (char *last_slash = strrchr(arg0, '/'))
        *last_slash = '\0';
    return QByteArray(arg0);
}
