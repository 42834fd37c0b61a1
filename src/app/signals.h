#pragma once
// SIGINT, SIGTERM and SIGHUP (the terminal went away) end the program through
// its shutdown hook. Our own threads block them; a handler that only writes
// the signal's number to a pipe catches them wherever they land, because
// libraries loaded with the window (JavaScriptCore) start threads before main
// runs, with nothing blocked, and the kernel may hand a signal to any of them.

namespace vantrel::app {

// Call first in main, before any thread of ours starts, so they inherit the
// mask; installs the handler.
void BlockShutdownSignals();
// Waits until SIGINT, SIGTERM or SIGHUP arrives (or arrived since start-up);
// returns its number. Installs the handler again, since a loop that took the
// signals for a while (the window's) leaves the default action behind.
int WaitForShutdownSignal();

}  // namespace vantrel::app
