// quodlet: the engine as a command of its own.
#include "engine/engine.h"

int main(int argc, char **argv) {
    return quodlet::engine_main(argc, argv);
}
