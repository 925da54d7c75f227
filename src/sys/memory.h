// The C library's allocator, set up once for a batch run.
#pragma once

namespace pixtrim {

// Makes freed memory stay with the process and serve the next files: call
// once at the start of main, before any thread starts. Without it each large
// block (a progressive JPEG's coefficient buffer) is mapped fresh for every
// file and handed back when the file ends, and every page of it costs a
// fault again. Harmless where the allocator is replaced (sanitizer builds).
void KeepMemoryForReuse();

}  // namespace pixtrim
