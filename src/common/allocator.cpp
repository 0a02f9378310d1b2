#include "common/allocator.h"

#include <malloc.h>

#include <sqlite3.h>

namespace tessaroke::common {

namespace {
// Above what a scan's workers allocate and free over and over (read buffers, most lines), which
// would be mapped and unmapped each time. Below the long records' lines and their parsers'
// copies (a Codex compaction is about 2 MB): mapped on their own, they go back to the system
// when freed instead of staying in the heaps of sixteen workers at the start-up peak.
constexpr int kMapAtBytes = 1 << 20;
constexpr int kTrimAtBytes = 4 << 20;
// Left to itself the allocator gives each new thread an arena of its own, up to eight per core,
// and each keeps the freed room of its own worst moment. Fewer arenas, each shared by a couple
// of a scan's workers, hand room one worker freed to the next instead of keeping it twice.
constexpr int kArenas = 8;
}  // namespace

void tune_allocator() {
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator is its own; these settings are the C library's.
    ::mallopt(M_MMAP_THRESHOLD, kMapAtBytes);
    ::mallopt(M_TRIM_THRESHOLD, kTrimAtBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
#endif
    // SQLite counts every allocation under one process-wide lock unless told not to: a scan's
    // workers, each reading a store of its own, then wait on each other. Nothing reads the counts.
    ::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

void return_freed_memory() {
#if !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
}

}  // namespace tessaroke::common
