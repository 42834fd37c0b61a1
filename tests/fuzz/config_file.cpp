// config.json as the loader meets it. A file that loads must save to a file
// that loads to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "core/json.h"
#include "fuzz/memfile.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = config::Load(file.Set(text));
  if (!first) return 0;
  std::string once = DumpJSON(config::ToJSON(*first), 2);
  auto second = config::Load(file.Set(once));
  if (!second) std::abort();
  if (DumpJSON(config::ToJSON(*second), 2) != once) std::abort();
  return 0;
}
