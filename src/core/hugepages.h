#pragma once
// Transparent huge pages for the allocator's per-thread heaps.
//
// Captured records are the program's bulk memory: every exchange leaves its
// bodies in freshly grown heap that nothing has touched before. Each first
// touch of a 4 KiB page is a page fault, and on virtual machines that shadow
// page tables a fault costs 10-20 us of CPU: for a 64 KiB body that was about
// half of the exchange's cost. Heaps that may use 2 MiB pages take one fault
// per 2 MiB instead.

namespace vantrel {

// Marks the glibc arena heap that holds p for transparent huge pages
// (madvise MADV_HUGEPAGE), once per heap; heaps of the main thread, mmap'd
// blocks and other systems are left alone. Cheap after the first call for a
// heap (one comparison per thread), so the hot path may call it per record.
void AdviseHugePages(const void* p);

}  // namespace vantrel
