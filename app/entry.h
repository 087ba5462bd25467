// The program after its application object exists: the window, the data-link
// manager, the engine's argument vector and the event loop.
#pragma once

class ZApplication;

// Runs the event loop and returns its result; argc and argv as the
// application object left them. appDir must already be set.
int startZorvel(ZApplication &app, int argc, char **argv);
