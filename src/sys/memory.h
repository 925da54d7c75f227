// The C library's allocator, set up once for a batch run.
#pragma once

#include <cstddef>

namespace pixtrim {

// Makes freed memory stay with the process and serve the next files: call
// once at the start of main, before any thread starts. Without it each large
// block (a progressive JPEG's coefficient buffer) is mapped fresh for every
// file and handed back when the file ends, and every page of it costs a
// fault again. Harmless where the allocator is replaced (sanitizer builds).
void KeepMemoryForReuse();

// Asks the kernel to back [begin, begin + bytes) with huge pages where it
// can (transparent huge pages in "madvise" mode, Debian's default): a large
// buffer about to be written whole then costs a fault every 2 MiB instead of
// every 4 KiB. The pages at either end that a huge page would overrun keep
// small pages, so the memory used is the same. Advice only: nothing changes
// where the kernel declines.
void AskForHugePages(void* begin, size_t bytes);

}  // namespace pixtrim
