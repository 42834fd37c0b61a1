#include "core/hugepages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace vantrel {
namespace {

// The THPeligible flag and the permissions of the mapping that holds p.
struct Mapping {
  bool found = false;
  std::string perms;
  int eligible = -1;
};

Mapping MappingOf(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  Mapping m;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = addr >= lo && addr < hi;
      if (inside) {
        m.found = true;
        head >> m.perms;
      }
      continue;
    }
    if (inside && line.rfind("THPeligible:", 0) == 0) m.eligible = std::stoi(line.substr(12));
  }
  return m;
}

bool HugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(in, text);
  return !text.empty() && text.find("[never]") == std::string::npos;
}

TEST(AdviseHugePages, ArenaHeapOfAnotherThreadIsAdvisedWhole) {
#if !defined(__linux__) || !defined(__GLIBC__)
  GTEST_SKIP() << "glibc arenas only";
#endif
  if (!HugePagesOffered()) GTEST_SKIP() << "transparent huge pages are off";
  // A thread's first allocations come from an arena heap of its own.
  std::unique_ptr<char[]> block;
  std::thread([&] {
    block = std::make_unique<char[]>(4096);
    AdviseHugePages(block.get());
    AdviseHugePages(block.get());  // the second call is the cheap one
  }).join();
  Mapping m = MappingOf(block.get());
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.perms.substr(0, 2), "rw");
  EXPECT_EQ(m.eligible, 1);
  // The whole reservation is accessible now, and the block still works.
  const auto base = reinterpret_cast<std::uintptr_t>(block.get()) & ~((std::uintptr_t{64} << 20) - 1);
  Mapping end = MappingOf(reinterpret_cast<const void*>(base + (std::uintptr_t{64} << 20) - 1));
  EXPECT_EQ(end.perms.substr(0, 2), "rw");
  block[4095] = 'x';
}

TEST(AdviseHugePages, LeavesOtherMemoryAlone) {
  if (!HugePagesOffered()) GTEST_SKIP() << "transparent huge pages are off";
  int on_stack = 0;
  static const char kText[] = "in the binary";
  // A block of the main thread's brk heap when the test runs on it.
  auto small = std::make_unique<char[]>(64);
  for (const void* p : {static_cast<const void*>(&on_stack), static_cast<const void*>(kText),
                        static_cast<const void*>(small.get())}) {
    const Mapping before = MappingOf(p);
    AdviseHugePages(p);
    const Mapping after = MappingOf(p);
    EXPECT_EQ(after.perms, before.perms);
    // Another test may have advised an arena heap this block sits in.
    if (before.eligible == 0) EXPECT_EQ(after.eligible, 0);
  }
  AdviseHugePages(nullptr);
}

}  // namespace
}  // namespace vantrel
