#pragma once

namespace quodlet {

// Installs handler for signal so that it stays installed after each delivery.
void signal_no_reset(int signal, void (*handler)(int));

} // namespace quodlet
