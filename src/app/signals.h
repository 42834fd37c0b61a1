#pragma once
// SIGINT, SIGTERM and SIGHUP (the terminal went away) end the program through its shutdown hook. They are
// blocked in every thread and taken by one waiter, so no handler runs at an
// arbitrary point.

namespace vantrel::app {

// Call first in main, before any thread starts, so every thread inherits the mask.
void BlockShutdownSignals();
// Blocks until SIGINT, SIGTERM or SIGHUP arrives; returns its number.
int WaitForShutdownSignal();

}  // namespace vantrel::app
