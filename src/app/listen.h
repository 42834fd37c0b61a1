#pragma once
// Binding the control API's port, with the fallback over the ports after it.

#include "core/error.h"

namespace vantrel::app {

struct BoundPort {
  int fd = -1;  // listening IPv4 TCP socket on all interfaces
  int port = 0;
};

// Tries first, first+1, ... first+count-1 in turn; the first port that binds
// wins. Fails when none does (the caller reports the range).
Result<BoundPort> ListenFirstFree(int first, int count = 10);

}  // namespace vantrel::app
