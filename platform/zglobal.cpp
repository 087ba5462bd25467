/*
 * The content area covers rows 26 to 285 and the soft keys rows 286 to 319.
 */
#include "platform/zglobal.h"

QRect ZGlobal::getHomeR() {
    return QRect(0, screen::content_top, screen::width, screen::content_height);
}

QRect ZGlobal::getCSTR() {
    return QRect(0, screen::height - screen::softkey_height, screen::width, screen::softkey_height);
}
