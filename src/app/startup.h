#pragma once

namespace vantrel::app {

// The desktop application: start-up, the window (or headless serving), and
// shutdown. Returns the exit status.
int RunDesktop();

// Whether to run without a window: VANTREL_HEADLESS=1, or no display to open one on.
bool Headless();

}  // namespace vantrel::app
