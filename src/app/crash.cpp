/*
 * Reports an exception that reaches std::terminate on the main thread, then aborts the process.
 * InstallCrashHandler stores the options and the installing thread's id in a global that is never
 * freed, and makes OnTerminate the terminate handler. OnTerminate describes the exception and
 * prints it to stderr. At most once, and only on that thread, it builds a JSON report with the
 * current stack and POSTs it. PostCrashReport sends a hand-built HTTP/1.1 request over a plain
 * socket, using OpenSSL for https, on a detached thread, and waits no longer than the limit.
 * Consent reads a configuration published separately through an atomic shared pointer.
 */
#include "app/crash.h"

#include <execinfo.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/config.h"

#ifndef VANTREL_CRASH_ENDPOINT
// Empty unless the build defines it; CrashEndpoint still lets the environment replace it.
#define VANTREL_CRASH_ENDPOINT ""
#endif

namespace vantrel::app {

namespace {

// The build's system and architecture, named as the report's readers expect
// (Go's GOOS and GOARCH names).
constexpr const char* kPlatform =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

constexpr const char* kToolchain =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "gcc " __VERSION__;
#else
    "unknown";
#endif

struct Installed {
  CrashOptions options;
  std::thread::id main;
};
Installed* g_installed = nullptr;
// Atomic so that PublishCrashConfig on one thread and TelemetryConsent inside the terminate
// handler need no lock.
std::atomic<std::shared_ptr<config::SharedConfig>> g_config;
// exchange(true) lets only the first terminate on the main thread try to send; any later one only
// prints and aborts.
std::atomic<bool> g_reported{false};

std::string DescribeCurrentException() {
  std::exception_ptr ep = std::current_exception();
  // terminate can be called with no exception in flight; the text then says so.
  if (!ep) return "terminate called without an active exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void OnTerminate() {
  // Any exception thrown while reporting is swallowed, so the handler always reaches std::abort.
  try {
    const std::string message = DescribeCurrentException();
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    Installed* in = g_installed;
    if (in && std::this_thread::get_id() == in->main && !g_reported.exchange(true)) {
      const CrashOptions& o = in->options;
      // consent is asked last, so it runs only when a send would otherwise happen; an unset
      // consent counts as yes.
      if (!o.debug && !o.endpoint.empty() && (!o.consent || o.consent())) {
        PostCrashReport(o.endpoint, CrashReportJSON(message, CaptureStack(), o.version), o.limit);
      }
    }
  } catch (...) {
  }
  std::abort();
}

struct URL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;
};

std::optional<URL> ParseURL(const std::string& text) {
  URL u;
  std::string rest;
  if (text.starts_with("https://")) {
    u.tls = true;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.path.front() == '?') u.path = "/" + u.path;
  u.host_header = authority;
  u.port = u.tls ? "443" : "80";
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else {
    // rfind takes the last colon; with none, substr(0, npos) keeps the whole authority as host and
    // the scheme's default port stays.
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty() || u.port.empty()) return std::nullopt;
  return u;
}

// Loops until every byte is sent, through TLS when ssl is set; a zero or negative return from
// either write ends it with false.
bool WriteAll(int fd, SSL* ssl, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                : static_cast<int>(::write(fd, data.data() + off, data.size() - off));
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One blocking exchange; the socket's time-outs keep this thread from hanging
// for long after the caller gave up on it.
bool Exchange(const URL& u, const std::string& body, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0) return false;
  int fd = -1;
  timeval tv{};
  // Splits the millisecond limit into a timeval: 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // Tries each resolved address in turn and keeps the first socket that connects.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect too
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return false;

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = true;
  if (u.tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    // Peers are checked against the system's default trust store, and SSL_set1_host makes the
    // handshake fail unless the certificate names the host.
    ok = ctx && SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (ok) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      ssl = SSL_new(ctx);
      ok = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_set_tlsext_host_name(ssl, u.host.c_str()) == 1 &&
           SSL_set1_host(ssl, u.host.c_str()) == 1 && SSL_connect(ssl) == 1;
    }
  }
  // Content-Length and Connection: close describe the whole request, so the server needs nothing
  // more before answering.
  std::string request = "POST " + u.path + " HTTP/1.1\r\nHost: " + u.host_header +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ok = ok && WriteAll(fd, ssl, request);
  bool answered = false;
  if (ok) {
    char buf[512];
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
    // Any reply whose first read begins with HTTP/ counts as answered, whatever its status code.
    answered = n >= 5 && std::string_view(buf, 5) == "HTTP/";
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ::close(fd);
  return answered;
}

}  // namespace

std::string CrashEndpoint() {
  // A variable that is set but empty returns empty, and OnTerminate sends nothing with an empty
  // endpoint.
  if (const char* e = std::getenv("VANTREL_CRASH_ENDPOINT")) return e;
  return VANTREL_CRASH_ENDPOINT;
}

void InstallCrashHandler(CrashOptions options) {
  // Kept for the life of the process: the handler may run at any moment.
  g_installed = new Installed{std::move(options), std::this_thread::get_id()};
  std::set_terminate(OnTerminate);
}

std::string CrashReportJSON(const std::string& message, const std::string& stack,
                            const std::string& version) {
  // nlohmann::json keeps object keys sorted.
  nlohmann::json report = {
      {"event",
       {{"name", "desktop_panic"},
        {"properties",
         {{"arch", kArch}, {"message", message}, {"stack", stack}, {"toolchain", kToolchain}}}}},
      {"platform", kPlatform},
      {"version", version},
  };
  // The replace handler turns invalid UTF-8 in the message or stack into replacement characters
  // instead of throwing inside the terminate handler.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CaptureStack() {
  void* frames[256];
  // Captures at most 256 frames; if backtrace_symbols fails, each frame is written as its raw
  // address.
  const int n = backtrace(frames, 256);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    const std::string line = (names ? std::string(names[i]) : std::string(addr)) + "\n";
    // The first line that does not fit is cut so out ends at exactly kCrashStackLimit bytes.
    if (out.size() + line.size() > kCrashStackLimit) {
      out.append(line, 0, kCrashStackLimit - out.size());
      break;
    }
    out += line;
  }
  std::free(names);
  return out;
}

bool PostCrashReport(const std::string& endpoint, const std::string& body,
                     std::chrono::milliseconds limit) {
  auto url = ParseURL(endpoint);
  if (!url) return false;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
  };
  // Held by shared pointer so that the detached thread can still write to it after this function
  // has returned on time-out.
  auto shared = std::make_shared<Shared>();
  // Its own thread and client: the program's runtime may be what failed, and
  // a name lookup cannot be interrupted. Past the limit the thread is left
  // behind; the process is about to end.
  std::thread([shared, u = *url, body, limit] {
    bool answered = Exchange(u, body, limit);
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->answered = answered;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The predicate absorbs spurious wakeups; on time-out done is false, so answered is still false.
  shared->cv.wait_for(lock, limit, [&] { return shared->done; });
  return shared->answered;
}

void PublishCrashConfig(std::shared_ptr<config::SharedConfig> cfg) { g_config.store(std::move(cfg)); }

bool TelemetryConsent() {
  // No published configuration, or a null snapshot, means no consent.
  auto cfg = g_config.load();
  if (!cfg) return false;
  auto snapshot = cfg->Get();
  return snapshot && snapshot->telemetry_enabled;
}

}  // namespace vantrel::app
