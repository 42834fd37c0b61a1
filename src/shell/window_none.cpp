#include "shell/window.h"

namespace vantrel::shell {

bool Built() { return false; }

void Preload() {}

Result<Outcome> Run(const Options&) { return Outcome::kUnavailable; }

}  // namespace vantrel::shell
