#pragma once
// Many whole-file writes made durable together. While a DeferringSync lives on a thread, the
// whole-file writes committed there (common/atomic_writer.h) rename into place without flushing
// first and note their file system in its SyncBatch; sync() then flushes each noted file system
// once. Readers see every file whole at once, as before; only a crash before sync() may leave
// such a file empty or as it was, so nothing may point at these files (a database row, say)
// until sync() succeeded.

#include <filesystem>
#include <map>
#include <mutex>

#include <sys/types.h>

#include "result.h"

namespace tessaroke::common {

// Shared by many threads.
class SyncBatch {
public:
    void note(dev_t device, const std::filesystem::path& folder);
    // Flushes the file systems noted so far; the error is the first that failed.
    Result<void> sync();

private:
    std::mutex mutex_;
    std::map<dev_t, std::filesystem::path> folders_;
};

class DeferringSync {
public:
    explicit DeferringSync(SyncBatch& batch);
    ~DeferringSync();
    DeferringSync(const DeferringSync&) = delete;
    DeferringSync& operator=(const DeferringSync&) = delete;

private:
    SyncBatch* previous_;
};

}  // namespace tessaroke::common
