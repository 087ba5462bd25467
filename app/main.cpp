// zorvel: sets the phone's clock from an NTP server over a data link.
#include "app/app_dir.h"
#include "app/app_state.h"
#include "app/entry.h"
#include "platform/zapplication.h"

int main(int argc, char **argv) {
    // Argument 0 stays whole: the application object names the window's
    // class after it, and ps shows it.
    appDir = programFolder(argc > 0 ? argv[0] : nullptr);
    ZApplication app(argc, argv, ZApplication::GuiClient);
    return startZorvel(app, argc, argv);
}
