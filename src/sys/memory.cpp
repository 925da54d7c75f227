#include "sys/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace pixtrim {

// glibc serves a block above its mmap threshold (128 KiB at first, raised
// up to 32 MiB as such blocks are freed) with a mapping of its own, unmapped
// again on free, so that every page of it costs a fault again for the next
// file: a progressive JPEG's coefficient buffers (one block per component,
// 2 bytes a pixel in all) were mapped, faulted in page by page and unmapped
// once per file. So:
//  - one arena for all threads: the files in flight allocate a few large
//    buffers each (libjpeg takes its memory in pools), so its lock costs
//    nothing, and a buffer freed by one worker serves the next file of any
//    worker;
//  - blocks up to 32 MiB, the most glibc allows, come from that arena's
//    heap, where freed space joins its neighbours and is handed out again;
//  - the top of the heap is not given back during the run: what the larger
//    files needed stays for the next ones. This does not raise the run's
//    peak, which is reached while those files run (the admission rule,
//    memory_budget.h, bounds it);
//  - the heap grows 16 MiB beyond each request, a few system calls a run.
// Larger blocks (the luma plane of a progressive file above about 17
// megapixels) keep their own mappings: in the heap, a freed large buffer
// partly taken by small blocks no longer fits the next one, and the peak
// grows. glibc asks for huge pages only when told by an environment variable
// read before main; the decoder asks for them itself for the buffers it
// writes whole (AskForHugePages). The measurements behind these are in
// docs/measurements.md.
void KeepMemoryForReuse() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, 16 << 20);
}

void AskForHugePages(void* begin, size_t bytes) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t first = (at + page - 1) & ~(page - 1);
  if (bytes == 0 || first >= at + bytes) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(first), at + bytes - first, MADV_HUGEPAGE);
#endif
}

}  // namespace pixtrim
