#include "platform/memory.h"

#include <malloc.h>

#include <climits>

namespace pixtrim {

// glibc serves a block above its mmap threshold (128 KiB, raised up to
// 32 MiB as blocks are freed) with a mapping of its own, unmapped again on
// free, and a thread's arena cannot hold a block above 64 MiB at all: an
// 18-megapixel progressive JPEG's luma coefficients (36 MB) were mapped,
// faulted in page by page, zeroed and unmapped once per file. So:
//  - one arena for all threads: the files in flight allocate a few large
//    buffers each (libjpeg takes its memory in pools), so a lock costs
//    nothing, and a buffer freed by one worker serves the next file of any
//    worker;
//  - no per-block mappings: every block comes from that arena's heap, where
//    freed space joins its neighbours and is handed out again;
//  - the top of the heap is never given back during the run: what the
//    largest files needed stays for the next ones. This does not raise the
//    run's peak, which is reached while those files run; the admission
//    rule (memory_budget.h) is what bounds it.
//  - the heap grows 16 MiB beyond each request, a few system calls per run.
// Measured on the benchmark corpus: page faults 31.5k -> 26.3k, on four
// 18-megapixel progressive files 80k -> 36k, peak memory unchanged. Huge
// pages are out of reach here: glibc asks for them only when told by an
// environment variable read before main, and an allocator that asks for
// them itself (jemalloc with thp:always) added 10-16 MiB to the peak by
// rounding every buffer to 2 MiB pages, with no CPU time saved on the
// machines measured.
void KeepMemoryForReuse() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, 16 << 20);
}

}  // namespace pixtrim
