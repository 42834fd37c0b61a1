#pragma once
// Internal: the completion handler of a detached coroutine. The exception
// that ended it, if any, is logged ("<what> failed err=<message>") and goes
// no further: thrown out of a completion handler it would end an I/O thread.

#include <exception>
#include <string_view>

#include "logger/logger.h"

namespace vantrel::proxy {

struct LogSpawnFailure {
  const logger::Logger& log;
  std::string_view what;  // a literal: outlives the coroutine

  void operator()(std::exception_ptr ep) const {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log.Errorf("{} failed err={}", what, e.what());
    } catch (...) {
      log.Errorf("{} failed err=unknown exception", what);
    }
  }
};

}  // namespace vantrel::proxy
