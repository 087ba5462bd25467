#include "app/entry.h"
#include "app/app_state.h"
#include "app/my_widget.h"
#include "platform/zapplication.h"
#include "platform/zdatasessionmanager.h"

int startZorvel(ZApplication &app, int argc, char **argv) {
    // Created once and never destroyed: the process ends from a slot.
    auto *window = new MyWidget(nullptr, nullptr);
    sessionManager = new ZDataSessionManager(&app, nullptr);
    sessionManager->init(true);
    app.setMainWidget(window);
    appArgv = argv;
    appArgc = argc;
    window->show();
    return ZApplication::exec();
}
