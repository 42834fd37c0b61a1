// What a client controls on the proxy's request line: the CONNECT target and
// the absolute URL. Neither decision may crash, and a split URL written back
// out must split the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "proxy/decide.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const config::Config cfg = [] {
    config::Config c = config::Default();
    c.ssl.enabled = true;
    c.ssl.include_hosts = {"*.example.com", "API.Example.com"};
    c.ssl.exclude_hosts = {"skip.example.com"};
    return c;
  }();
  static const std::vector<std::string> local = {"192.168.1.10", "fe80::1"};
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)proxy::DecideConnect(text, cfg);
  (void)proxy::IsLocalHost(text, local);
  (void)proxy::UnescapePath(text);
  if (auto url = proxy::SplitAbsoluteURL(text)) {
    (void)url->EffectivePort();
    (void)url->OriginTarget();
    auto again = proxy::SplitAbsoluteURL(url->Text());
    if (!again || again->Text() != url->Text()) std::abort();
  }
  return 0;
}
