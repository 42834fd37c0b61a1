// favorites.json as the store meets it at start-up. A file that opens must
// encode to a file that opens to the same pins and saved requests.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/favorites.h"
#include "fuzz/memfile.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = capture::NewFavoritesStore(file.Set(text));
  if (!first) return 0;
  std::string once = (*first)->Encode();
  auto second = capture::NewFavoritesStore(file.Set(once));
  if (!second) std::abort();
  if ((*second)->Encode() != once) std::abort();
  return 0;
}
