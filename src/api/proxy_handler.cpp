/*
 * Handlers that start, stop, pause and resume the proxy server held in srv_, and report its state.
 * After start or stop succeeds, and after every pause or resume, the handler pushes a
 * "proxy.status" event to the hub (when one is set) before answering, so connected clients see the
 * change without polling. GetLocalIP looks up the machine's outbound IPv4 address for both the
 * event and the status answer, and falls back to loopback.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/handlers.h"
#include "api/ws_hub.h"
#include "proxy/server.h"

namespace vantrel::api {

std::string GetLocalIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // Connecting a UDP socket only picks the route and the local address.
  std::string out = "127.0.0.1";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char buf[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof(buf)))
      out = buf;
  }
  ::close(fd);
  return out;
}

void ProxyHandler::BroadcastStatus() {
  if (!hub_) return;
  hub_->Broadcast("proxy.status", Json{{"running", srv_->IsRunning()},
                                       {"paused", srv_->IsPaused()},
                                       {"local_ip", GetLocalIP()}});
}

void ProxyHandler::Start(const Request&, Response& res) {
  // Only "already running" is a conflict; a port in use is a failure to start.
  if (auto st = srv_->Start(); !st) {
    // Only a message that starts with exactly this text gives 409; any other wording gives 500.
    res.Error(st.error().message.starts_with("server already running") ? 409 : 500,
              st.error().message);
    return;
  }
  // Runs only after a successful start, so clients never see an event for a start that failed.
  BroadcastStatus();
  res.JSON(200, Json{{"status", "started"}, {"port", srv_->Port()}});
}

void ProxyHandler::Stop(const Request&, Response& res) {
  if (auto st = srv_->Stop(); !st) {
    res.Error(500, st.error().message);
    return;
  }
  BroadcastStatus();
  res.JSON(200, Json{{"status", "stopped"}});
}

void ProxyHandler::Pause(const Request&, Response& res) {
  srv_->Pause();
  BroadcastStatus();
  res.JSON(200, Json{{"status", "paused"}});
}

void ProxyHandler::Resume(const Request&, Response& res) {
  srv_->Resume();
  BroadcastStatus();
  res.JSON(200, Json{{"status", "recording"}});
}

// Broadcasts nothing, and opens a fresh socket on each call to find local_ip.
void ProxyHandler::Status(const Request&, Response& res) {
  res.JSON(200, Json{{"running", srv_->IsRunning()},
                     {"paused", srv_->IsPaused()},
                     {"port", srv_->Port()},
                     {"local_ip", GetLocalIP()}});
}

}  // namespace vantrel::api
