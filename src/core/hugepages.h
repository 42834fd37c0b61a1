#pragma once
// Transparent huge pages for the allocator's per-thread heaps.
//
// Captured records are the program's bulk memory: every exchange leaves its
// bodies in freshly grown heap that nothing has touched before. Each first
// touch of a 4 KiB page is a page fault, and on virtual machines that shadow
// page tables a fault costs 10-20 us of CPU: for a 64 KiB body that was about
// half of the exchange's cost. Memory that may use 2 MiB pages takes one fault
// per 2 MiB instead.
//
// The advice is given only where records are being placed (the 2 MiB range
// that holds a record and the two the heap grows into next), and is
// taken back when the captures are cleared: the kernel's background collapser
// (khugepaged) otherwise turns every advised 2 MiB range that still holds one
// small live block into a whole resident huge page, and memory handed back by
// Clear would return within minutes.

namespace vantrel {

// Advises transparent huge pages for the 2 MiB range of a glibc arena heap
// that holds block and the two ranges after it. block must be the start of a
// heap allocation (what malloc or new returned): its header tells whether it
// lives in an arena heap; blocks of the main thread's heap and mmap'd blocks
// are left alone. Cheap while blocks stay in the range last seen by the
// calling thread, so the hot path may call it per record.
void AdviseHugePages(const void* block);

// Takes the advice back from every range given it (MADV_NOHUGEPAGE), before
// freed memory is handed back to the system; later AdviseHugePages calls give
// it again where records are placed.
void ReleaseHugePages();

}  // namespace vantrel
