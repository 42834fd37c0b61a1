/*
 * Without the window: Built is false, Open fails, Run reports unavailable.
 */
#include "shell/window.h"

namespace vantrel::shell {

bool Built() { return false; }

void Preload() {}

bool Open(const Options&) { return false; }

Result<Outcome> Run(const Options&) { return Outcome::kUnavailable; }

}  // namespace vantrel::shell
