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

TEST(AdviseHugePages, AdvisesWhereRecordsGoAndTakesItBack) {
#if !defined(__linux__) || !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "glibc's own allocator only";
#endif
  if (!HugePagesOffered()) GTEST_SKIP() << "transparent huge pages are off";
  constexpr std::uintptr_t kHeap = std::uintptr_t{64} << 20, kRange = std::uintptr_t{2} << 20;
  // A thread's first allocations come from an arena heap of its own.
  std::unique_ptr<char[]> block;
  std::thread([&] {
    block = std::make_unique<char[]>(4096);
    AdviseHugePages(block.get());
    AdviseHugePages(block.get());  // the second call is the cheap one
  }).join();
  const auto addr = reinterpret_cast<std::uintptr_t>(block.get());
  const auto base = addr & ~(kHeap - 1);
  const auto at = [](std::uintptr_t a) { return MappingOf(reinterpret_cast<const void*>(a)); };
  Mapping m = MappingOf(block.get());
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.perms.substr(0, 2), "rw");
  EXPECT_EQ(m.eligible, 1);
  // The heap grows into the ranges after it: they are advised ahead of use,
  // and all of the heap is accessible.
  Mapping end = at(base + kHeap - 1);
  EXPECT_EQ(end.perms.substr(0, 2), "rw");
  EXPECT_EQ(end.eligible, 1);

  // A page left in use far ahead (as a block that outlives a Clear is).
  auto* left = reinterpret_cast<volatile char*>(base + 20 * kRange + 4096);
  *left = 'x';
  ReleaseHugePages();
  EXPECT_EQ(MappingOf(block.get()).eligible, 0);
  EXPECT_EQ(at(base + kHeap - 1).eligible, 0);
  block[4095] = 'x';  // the block still works
  // After a release the advice is given again where records go, even by a
  // thread that gave it before, but not to the range with the page in use:
  // the kernel's collapser would make all 2 MiB around it resident.
  std::thread([&] { AdviseHugePages(block.get()); }).join();
  EXPECT_EQ(MappingOf(block.get()).eligible, 1);
  EXPECT_EQ(at(base + 20 * kRange).eligible, 0);
  EXPECT_EQ(at(base + 21 * kRange).eligible, 1);
  ReleaseHugePages();
}

TEST(AdviseHugePages, LeavesOtherBlocksAlone) {
  if (!HugePagesOffered()) GTEST_SKIP() << "transparent huge pages are off";
  // A block of the main thread's brk heap when the test runs on it, and one
  // large enough to be mmap'd on its own.
  auto small = std::make_unique<char[]>(64);
  auto large = std::make_unique<char[]>(std::size_t{8} << 20);
  for (const void* p :
       {static_cast<const void*>(small.get()), static_cast<const void*>(large.get())}) {
    const Mapping before = MappingOf(p);
    AdviseHugePages(p);
    const Mapping after = MappingOf(p);
    EXPECT_EQ(after.perms, before.perms);
    // Another test may have advised an arena heap this block sits in.
    if (before.eligible == 0) {
      EXPECT_EQ(after.eligible, 0);
    }
  }
  AdviseHugePages(nullptr);
}

}  // namespace
}  // namespace vantrel
