// Screen geometry of the phone: a 240 x 320 screen with a title bar at the
// top, the soft-key bar at the bottom and the content area between them.
#pragma once
#include <QRect>

namespace screen {
constexpr int width = 240;         // pixels
constexpr int height = 320;        // pixels
constexpr int title_height = 26;   // pixels, title bar at the top
constexpr int softkey_height = 34; // pixels, soft-key bar at the bottom
constexpr int content_top = title_height;
constexpr int content_height = height - title_height - softkey_height;
} // namespace screen

class ZGlobal {
public:
    // The content area in screen coordinates (between title and soft keys).
    static QRect getHomeR();
    // Where the soft-key bar sits in screen coordinates.
    static QRect getCSTR();
};
