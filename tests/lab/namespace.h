// Entering the test lab: a private user and network namespace in which the
// loopback range is ours, port 123 can be bound and every clock change fails
// with EPERM.
#pragma once

namespace lab {

// Enters the namespace once per process tree (children inherit the marker in
// the environment and stay where they are). Returns false with a message on
// standard error when it cannot be made.
bool enter_private_namespace();

} // namespace lab
