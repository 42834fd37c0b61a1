#pragma once
// SIGINT and SIGTERM end the program through its shutdown hook. They are
// blocked in every thread and taken by one waiter, so no handler runs at an
// arbitrary point.

namespace vantrel::app {

// Call first in main, before any thread starts, so every thread inherits the mask.
void BlockShutdownSignals();
// Blocks until SIGINT or SIGTERM arrives; returns its number.
int WaitForShutdownSignal();

}  // namespace vantrel::app
