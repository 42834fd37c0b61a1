#include "core/hugepages.h"

#include <cstdint>

// Only glibc's own allocator keeps blocks in 64 MiB arena heaps with a header
// word before each; a sanitizer's allocator does neither.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_FOREIGN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_FOREIGN_MALLOC 1
#endif
#if defined(__linux__) && defined(__GLIBC__) && !defined(VANTREL_FOREIGN_MALLOC)
#define VANTREL_GLIBC_HEAPS 1
#endif

#if VANTREL_GLIBC_HEAPS
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
#endif

namespace vantrel {

#if VANTREL_GLIBC_HEAPS
namespace {

// glibc reserves each heap of a non-main arena as one mapping of this size,
// aligned to it (HEAP_MAX_SIZE: twice the largest mmap threshold on 64-bit),
// and grows it inside the reservation with mprotect, a few pages at a time.
// A huge page is only taken where its whole 2 MiB is accessible, which the
// growing edge, where fresh memory is touched, never is: so the whole
// reservation is made accessible up front (glibc only ever widens it, and
// without strict overcommit shrinks it with MADV_DONTNEED, leaving it
// accessible; nothing is committed until touched).
constexpr std::uintptr_t kArenaHeap = std::uintptr_t{64} << 20;

// Whether [base, base + kArenaHeap) is wholly anonymous private memory
// without a name, as an arena heap is (its used part read-write, the rest
// without access): never a library or a file. A mapping may reach past
// either end: the kernel merges the accessible tail of one heap with the
// head of the next when their flags agree.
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
    if (lo > covered || inode != 0 || named || perms[3] != 'p') {
      bad = true;
      break;
    }
    covered = std::min<std::uintptr_t>(hi, end);
    ok = covered == end;
  }
  std::fclose(f);
  return ok && !bad;
}

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr unsigned kRanges = kArenaHeap / kHugePage;  // 32: one bit each below

struct Heap {
  std::uintptr_t base = 0;
  bool arena = false;  // an arena heap, made accessible whole
  // 2 MiB ranges given the advice, and ranges already looked at and found in
  // use (left alone until the advice is taken back).
  std::uint32_t advised = 0;
  std::uint32_t skipped = 0;
};

// Every heap looked at, arena or not, and what was done to it. glibc deletes
// heaps that empty and makes new ones elsewhere, so the table is forgotten
// when the advice is taken back, and when it grows past kMaxHeaps (64 GiB of
// heaps made and deleted since the last Clear).
constexpr std::size_t kMaxHeaps = 1024;
std::mutex heaps_mu;
std::vector<Heap> heaps;              // guarded by heaps_mu
std::atomic<unsigned> generation{0};  // bumped when the table is forgotten

// Takes the advice back from every range given it and forgets the table.
// Called with heaps_mu held.
void ForgetLocked() {
  for (const Heap& h : heaps)
    if (h.advised != 0) madvise(reinterpret_cast<void*>(h.base), kArenaHeap, MADV_NOHUGEPAGE);
  heaps.clear();
  generation.fetch_add(1, std::memory_order_release);
}

// The arena heap at base, looked at and made accessible whole the first time;
// null when base is not one. Called with heaps_mu held.
Heap* HeapAtLocked(std::uintptr_t base) {
  for (Heap& h : heaps)
    if (h.base == base) return h.arena ? &h : nullptr;
  if (heaps.size() >= kMaxHeaps) ForgetLocked();
  Heap& h = heaps.emplace_back();
  h.base = base;
  if (!LooksLikeArenaHeap(base)) return nullptr;
  if (mprotect(reinterpret_cast<void*>(base), kArenaHeap, PROT_READ | PROT_WRITE) != 0)
    return nullptr;
  h.arena = true;
  return &h;
}

// Whether no page of the 2 MiB range at start is resident.
bool Untouched(std::uintptr_t start) {
  unsigned char pages[kHugePage / 4096];
  if (mincore(reinterpret_cast<void*>(start), kHugePage, pages) != 0) return false;
  for (unsigned char p : pages)
    if (p & 1) return false;
  return true;
}

// glibc's chunk header, the word before a block: its size with flags in the
// low bits.
constexpr std::size_t kIsMmapped = 0x2, kNonMainArena = 0x4;

}  // namespace

void AdviseHugePages(const void* block) {
  if (!block) return;
  // Only blocks of a non-main arena live in a 64 MiB-aligned heap; mmap'd
  // blocks and the brk heap are left alone.
  std::size_t header = 0;
  std::memcpy(&header, static_cast<const char*>(block) - sizeof header, sizeof header);
  if ((header & kIsMmapped) || !(header & kNonMainArena)) return;
  const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t range = addr & ~(kHugePage - 1);
  thread_local std::uintptr_t last_range = 0;
  thread_local unsigned last_generation = 0;
  const unsigned gen = generation.load(std::memory_order_acquire);
  if (range == last_range && gen == last_generation) return;
  last_range = range;
  last_generation = gen;
  // The slow path, once per 2 MiB a thread moves on: the table, mincore and
  // madvise under one lock.
  std::lock_guard lock(heaps_mu);
  Heap* h = HeapAtLocked(addr & ~(kArenaHeap - 1));
  if (!h) return;
  const unsigned i = static_cast<unsigned>((range - h->base) / kHugePage);
  // The range the record is in, and every range after it that nothing has
  // touched yet: the heap grows into those, with records and with whatever
  // else the threads allocate meanwhile. A range ahead that holds a page
  // already (a block left from before the last Clear) is not advised: the
  // collapser would make it a whole resident huge page.
  const std::uint32_t done = h->advised | h->skipped;
  std::uint32_t want = std::uint32_t{1} << i;
  std::uint32_t skip = 0;
  for (unsigned j = i + 1; j < kRanges; ++j) {
    const std::uint32_t bit = std::uint32_t{1} << j;
    if (done & bit) continue;
    (Untouched(h->base + j * kHugePage) ? want : skip) |= bit;
  }
  h->skipped |= skip;
  want &= ~h->advised;
  h->advised |= want;
  // One call per run of adjacent ranges.
  for (unsigned j = 0; j < kRanges;) {
    if (!(want >> j & 1)) {
      ++j;
      continue;
    }
    unsigned k = j;
    while (k < kRanges && (want >> k & 1)) ++k;
    madvise(reinterpret_cast<void*>(h->base + j * kHugePage), (k - j) * kHugePage, MADV_HUGEPAGE);
    j = k;
  }
}

void ReleaseHugePages() {
  std::lock_guard lock(heaps_mu);
  ForgetLocked();
}

#else

void AdviseHugePages(const void*) {}
void ReleaseHugePages() {}

#endif

}  // namespace vantrel
