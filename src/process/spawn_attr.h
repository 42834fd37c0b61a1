#pragma once

#include <spawn.h>

namespace vantrel::process {

// Spawn attributes for a child that starts with no signal blocked or ignored:
// what this process blocks or ignores (the signal thread blocks the shutdown
// signals, SIGPIPE is ignored) must not reach it. own_group puts the child in
// a process group of its own. The caller destroys the attributes.
void InitSpawnAttr(posix_spawnattr_t* attr, bool own_group);

}  // namespace vantrel::process
