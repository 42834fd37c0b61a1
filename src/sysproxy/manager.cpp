/*
 * Recognises this program's own loopback proxy and picks the platform's proxy manager, defaulting
 * to real command execution.
 */
#include "process/process.h"
#include "sysproxy/sysproxy.h"

namespace vantrel::sysproxy {

bool IsOwnProxy(const ProxyAddr& addr, int own_port) {
  if (addr.port != own_port) return false;
  return addr.host == "127.0.0.1" || addr.host == "localhost" || addr.host == "::1" ||
         addr.host == "[::1]";
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<process::CommandRunner> runner) {
  if (!runner) runner = process::NewExecRunner();
#ifdef __APPLE__
  return NewDarwinManager(std::move(runner));
#else
  return NewDesktopManager(std::move(runner));
#endif
}

}  // namespace vantrel::sysproxy
