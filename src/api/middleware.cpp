#include <chrono>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "api/access.h"
#include "api/router.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "logger/logger.h"

namespace vantrel::api {

namespace {

const logger::Logger kLog("api");

bool IsUnsafeMethod(std::string_view m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; }

// The body types a page on any site may send without the browser asking
// first (a form, or fetch in no-cors mode). Nothing of ours sends them.
bool IsCrossSiteBodyType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return EqualFold(media, "text/plain") || EqualFold(media, "application/x-www-form-urlencoded") ||
         EqualFold(media, "multipart/form-data");
}

}  // namespace

bool IsAdmittedOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view hostport = origin.substr(kScheme.size());
  std::string_view host = hostport;
  if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    std::string_view port = hostport.substr(colon + 1);
    if (port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return host == "localhost" || host == "127.0.0.1";
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    host = rest.empty() ? std::string_view() : rest.substr(1);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    host = name.substr(colon + 1);
    name = name.substr(0, colon);
  } else {
    host = {};
  }
  for (char c : host)  // the port
    if (c < '0' || c > '9') return false;
  return EqualFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool AccessAllowed(const Request& req) {
  if (!req.loopback_peer) {
    // A download has no body; one that declares a body is not a download.
    const bool declares_body =
        req.HasHeader("Transfer-Encoding") ||
        (req.HasHeader("Content-Length") && req.Header("Content-Length") != "0");
    return req.method == "GET" &&
           (req.path == "/api/v1/cert/ca.pem" || req.path == "/api/v1/cert/ca.cer") &&
           !declares_body;
  }
  if (req.HasHeader("Host") && !IsLoopbackHost(req.Header("Host"))) return false;
  if (IsUnsafeMethod(req.method) && req.HasHeader("Origin") &&
      !IsAdmittedOrigin(req.Header("Origin")))
    return false;
  return true;
}

void RecoveryMiddleware(Request& req, Response& res, const Next& next) {
  std::string what;
  try {
    next();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown panic";
  }
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  kLog.Errorf("panic recovered error={} method={} path={} client={} stack={}", what, req.method,
              req.path, req.client_ip, stack.str());
  // Headers set before the panic (CORS) stay, so a page can still see the 500.
  res.DelHeader("Content-Type");
  res.stream = nullptr;
  res.upgrade = nullptr;
  res.Status(500);
}

void RequestLogMiddleware(Request& req, Response& res, const Next& next) {
  auto start = std::chrono::steady_clock::now();
  next();  // a panic passes through: the recovery line stands for it
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start);
  int status = res.EffectiveStatus();
  std::string dur = FormatGoDuration(d);
  if (status >= 500)
    kLog.Errorf("request method={} path={} status={} duration={} client={} errors={}", req.method,
                req.path, status, dur, req.client_ip, "");
  else if (status >= 400)
    kLog.Warnf("request method={} path={} status={} duration={} client={} errors={}", req.method,
               req.path, status, dur, req.client_ip, "");
  else
    kLog.Debugf("request method={} path={} status={} duration={}", req.method, req.path, status,
                dur);
}

void CORSMiddleware(Request& req, Response& res, const Next& next) {
  res.SetHeader("Access-Control-Allow-Methods", "*");
  res.SetHeader("Access-Control-Allow-Headers", "*");
  res.SetHeader("Access-Control-Expose-Headers", "*");
  if (req.HasHeader("Origin")) {
    std::string origin = req.Header("Origin");
    if (IsAdmittedOrigin(origin)) {
      res.SetHeader("Access-Control-Allow-Origin", origin);
      res.AddHeader("Vary", "Origin");
    }
  }
  if (req.method == "OPTIONS") {
    res.Status(204);
    return;
  }
  next();
}

void AccessMiddleware(Request& req, Response& res, const Next& next) {
  if (!AccessAllowed(req)) {
    res.Error(403, "forbidden");
    return;
  }
  // A request that changes something must not be one a foreign page could
  // have sent without a preflight, even where no Origin says so (older
  // browsers, privacy extensions): bodies come as JSON, or not at all.
  if (IsUnsafeMethod(req.method) && IsCrossSiteBodyType(req.Header("Content-Type"))) {
    res.Error(415, "unsupported media type: send JSON as application/json");
    return;
  }
  next();
}

}  // namespace vantrel::api
