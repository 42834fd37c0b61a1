/*
 * Builds the proxy auto-config answer in one direction with no shared state: IsPACRequest
 * recognises the request, PACProxyAddress formats the address the client reached, PACScript puts
 * that address and the cleaned bypass list into the script as JavaScript literals ahead of a fixed
 * function body, and PACResponse wraps the script in an HTTP/1.1 200 head.
 */
#include "proxy/pac.h"

#include "core/json.h"

namespace vantrel::proxy {

bool IsPACRequest(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return false;
  // With no '?', find gives npos and substr(0, npos) keeps the whole target; "/proxy.pac?x=1"
  // compares as "/proxy.pac".
  auto q = target.find('?');
  return target.substr(0, q) == kPACPath;
}

std::string PACProxyAddress(std::string_view local_address, int port) {
  std::string_view host = local_address;
  constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && host.substr(0, kMapped.size()) == kMapped &&
      host.find('.') != std::string_view::npos)
    host.remove_prefix(kMapped.size());
  std::string out;
  // Any colon left means IPv6, which must be bracketed before the port: ("::1", 8080) gives
  // "[::1]:8080".
  if (host.find(':') != std::string_view::npos)
    out.append("[").append(host).append("]");
  else
    out.append(host);
  return out.append(":").append(std::to_string(port));
}

namespace {

// JSON text is a JavaScript literal once U+2028 and U+2029 are escaped too.
std::string JSLiteral(const Json& v) {
  // The replace handler turns invalid UTF-8 in a bypass entry into replacement characters instead
  // of throwing.
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Near the end of s, compare looks at fewer than three bytes and cannot match; the i += 2 plus
    // the loop's ++i steps past all three bytes.
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else if (s[i] == '<') {
      out += "\\u003c";
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr std::string_view kBody = R"js(
function isIPv4(h) {
  return /^\d{1,3}(\.\d{1,3}){3}$/.test(h);
}

function inNet(h, net) {
  var m = /^(\d{1,3}(?:\.\d{1,3}){0,3})\/(\d{1,2})$/.exec(net);
  if (!m || !isIPv4(h)) return false;
  var parts = m[1].split("."), bits = +m[2];
  if (bits > 32) return false;
  while (parts.length < 4) parts.push("0");
  var want = 0, got = 0, hp = h.split(".");
  for (var i = 0; i < 4; i++) {
    want = want * 256 + (+parts[i]);
    got = got * 256 + (+hp[i]);
  }
  var size = Math.pow(2, 32 - bits);
  return Math.floor(want / size) === Math.floor(got / size);
}

function bypassed(h) {
  if (h === "localhost" || /\.localhost$/.test(h) || /^127\./.test(h) || h === "::1" || h === "[::1]")
    return true;
  for (var i = 0; i < BYPASS.length; i++) {
    var b = BYPASS[i].toLowerCase();
    if (b === "<local>") {
      if (h.indexOf(".") < 0 && h.indexOf(":") < 0) return true;
    } else if (b.indexOf("/") >= 0) {
      if (inNet(h, b)) return true;
    } else if (b.indexOf("*") >= 0) {
      if (shExpMatch(h, b)) return true;
    } else if (h === b) {
      return true;
    }
  }
  return false;
}

function FindProxyForURL(url, host) {
  if (bypassed(String(host).toLowerCase())) return "DIRECT";
  return PROXY;
}
)js";

}  // namespace

std::string PACScript(std::string_view proxy_address, const std::vector<std::string>& bypass) {
  Json list = Json::array();
  for (const auto& b : bypass) {
    // A port on an entry ("example.com:8080") plays no part in the host test.
    std::string_view e = b;
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    auto colon = e.rfind(':');
    if (colon != std::string_view::npos && e.find(':') == colon && e.find('/') == std::string_view::npos)
      e = e.substr(0, colon);
    // Entries that are empty after trimming spaces and tabs are dropped.
    if (!e.empty()) list.push_back(std::string(e));
  }
  std::string out = "// Vantrel: send traffic through the proxy, directly when it is down.\n";
  // The "; DIRECT" fallback lets the browser connect directly when the proxy cannot be reached.
  out += "var PROXY = " + JSLiteral(Json("PROXY " + std::string(proxy_address) + "; DIRECT")) + ";\n";
  out += "var BYPASS = " + JSLiteral(list) + ";\n";
  // substr(1) drops the newline that opens the raw string.
  out += kBody.substr(1);
  return out;
}

std::string PACResponse(std::string_view local_address, int local_port,
                        const std::vector<std::string>& bypass, bool head, bool close) {
  std::string body = PACScript(PACProxyAddress(local_address, local_port), bypass);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out.append(kPACContentType)
      .append("\r\nCache-Control: no-store\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n");
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  // For HEAD the Content-Length still gives the size of the body that is left out.
  if (!head) out.append(body);
  return out;
}

}  // namespace vantrel::proxy
