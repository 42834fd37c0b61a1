#include "core/hugepages.h"

#include <cstdint>

#if defined(__linux__) && defined(__GLIBC__)
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
#endif

namespace vantrel {

#if defined(__linux__) && defined(__GLIBC__)
namespace {

// glibc reserves each heap of a non-main arena as one mapping of this size,
// aligned to it (HEAP_MAX_SIZE: twice the largest mmap threshold on 64-bit),
// and grows it inside the reservation with mprotect, a few pages at a time.
// A huge page is only taken where its whole 2 MiB is accessible, which the
// growing edge, where fresh memory is touched, never is: so the whole
// reservation is made accessible up front (glibc only ever widens it, and
// without strict overcommit shrinks it with MADV_DONTNEED, leaving it
// accessible; nothing is committed until touched) and advised as one.
constexpr std::uintptr_t kArenaHeap = std::uintptr_t{64} << 20;

// Whether [base, base + kArenaHeap) is exactly anonymous private memory
// without a name, as an arena heap is (its used part read-write, the rest
// without access): never a library, a stack or the brk heap.
bool LooksLikeArenaHeap(std::uintptr_t base) {
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  const std::uintptr_t end = base + kArenaHeap;
  std::uintptr_t covered = base;
  bool ok = false, bad = false;
  char line[512];
  while (!bad && std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    unsigned long off = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    int consumed = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu%n", &lo, &hi, perms, &off, &dev_major,
                    &dev_minor, &inode, &consumed) < 7)
      continue;
    if (hi <= base || lo >= end) continue;
    const char* rest = line + consumed;
    while (*rest == ' ' || *rest == '\t') ++rest;
    const bool named = *rest != '\n' && *rest != '\0';
    if (lo != covered || hi > end || inode != 0 || named || perms[3] != 'p') {
      bad = true;
      break;
    }
    covered = hi;
    ok = covered == end;
  }
  std::fclose(f);
  return ok && !bad;
}

}  // namespace

void AdviseHugePages(const void* p) {
  if (!p) return;
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(p) & ~(kArenaHeap - 1);
  thread_local std::uintptr_t last = 0;
  if (base == last) return;
  last = base;
  static std::mutex mu;
  static std::vector<std::uintptr_t> seen;  // heaps looked at, advised or not
  std::lock_guard lock(mu);
  if (std::find(seen.begin(), seen.end(), base) != seen.end()) return;
  seen.push_back(base);
  if (!LooksLikeArenaHeap(base)) return;
  void* heap = reinterpret_cast<void*>(base);
  if (mprotect(heap, kArenaHeap, PROT_READ | PROT_WRITE) != 0) return;
  madvise(heap, kArenaHeap, MADV_HUGEPAGE);
}

#else

void AdviseHugePages(const void*) {}

#endif

}  // namespace vantrel
