// rules.json as the loader meets it: any bytes. A file that loads must encode
// to a file that loads to the same rules (what Save writes, Load gives back).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/memfile.h"
#include "rule/rules.h"

using namespace vantrel;

namespace {
std::string Encode(const rule::Engine& e) {
  return rule::EncodeRulesFile(e.GetMocks(), e.GetMapRemotes(), e.GetMapLocals(),
                               e.GetBreakpoints(), e.GetRewrites(), e.GetThrottles());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  rule::Engine first;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!first.Load(file.Set(text))) return 0;
  // Matching must not trip over whatever the file held.
  (void)first.Match("GET", "http://example.com/a?b=c");
  std::string once = Encode(first);
  rule::Engine second;
  auto st = second.Load(file.Set(once));
  if (!st) std::abort();
  if (Encode(second) != once) std::abort();
  return 0;
}
