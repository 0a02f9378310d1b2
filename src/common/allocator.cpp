#include "common/allocator.h"

#include <malloc.h>

#include <sqlite3.h>

namespace tessaroke::common {

namespace {
// Above what a scan's workers allocate and free over and over (read buffers, lines), which
// would be mapped and unmapped each time; below what a heap may keep once its thread is gone.
constexpr int kMapAtBytes = 4 << 20;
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
