#pragma once
// Many whole-file writes made durable together. While a DeferringSync lives on a thread, the
// whole-file writes committed there (common/atomic_writer.h) rename into place without flushing
// first and note their folder in its SyncBatch; sync() then flushes the file system of each noted
// folder once. Readers see every file whole at once, as before; only a crash before sync() may leave
// such a file empty or as it was, so nothing may point at these files (a database row, say)
// until sync() succeeded.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>


#include "result.h"

namespace tessaroke::common {

// Shared by many threads.
class SyncBatch {
public:
    void note(const std::filesystem::path& folder);
    // Flushes the file systems of the folders noted so far, each once; the error is the first
    // that failed (a folder that is gone fails).
    Result<void> sync();

private:
    std::mutex mutex_;
    // A file lies on the file system of the folder it was linked into: asked once per folder
    // here rather than once per file when it is written.
    std::set<std::string> folders_;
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
