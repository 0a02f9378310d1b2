#pragma once
// Where a watcher's converted session goes: the canonical file in the cache, its size read
// back, and the session event on the bus.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/atomic_writer.h"
#include "events/bus.h"
#include "result.h"

namespace tessaroke::providers::common::canonical_sink {

// The first and the last bytes of a file as it was written, so that what is taken from a
// file's two ends (the recording's working folder and times) needs no second read of it.
struct KeptEnds {
    static constexpr std::size_t kBytes = 64 * 1024 + 1;
    std::string head;  // the first kBytes, or the whole file
    std::string tail;  // the last kBytes, or the whole file
};

struct WrittenFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    // Present when every byte of the file went through the writer that keeps them.
    std::optional<KeptEnds> ends;
};

// Asks the cache path rule for the session's place (its errors unchanged) and replaces the
// file whole with `content` (temporary file and rename).
Result<WrittenFile> write_canonical_transcript(std::string_view provider, const std::optional<std::string>& cwd,
                                    std::string_view session_id, std::string_view content,
                                    std::string_view fallback_project = {});

// The same file written in pieces, for a conversion that hands its lines over as it goes and so
// never holds the whole text: placed by the same rule (its errors unchanged), and replaced whole
// by `commit` only; dropped before that, it leaves the old file as it was.
struct CanonicalWriter {
    std::filesystem::path path;
    tessaroke::common::AtomicFileWriter file;
    KeptEnds ends;
    std::uint64_t kept = 0;  // bytes written through `write`

    // Writes to `file` and keeps the file's two ends as they grow.
    Result<void> write(std::string_view bytes);
    // The ends are handed on only when every byte of the file went through `write`.
    Result<WrittenFile> commit();
};
Result<CanonicalWriter> open_canonical_transcript(std::string_view provider, const std::optional<std::string>& cwd,
                                                  std::string_view session_id, std::string_view fallback_project = {});

// Whoever writes a session's canonical file (the historical scan, the watcher) holds this from
// reading the session's source to writing the file, so that the two never write one session
// at once: a whole rewrite never lands between an append's check and its write, and lines are
// neither lost nor written twice. Sessions share a fixed set of locks; never take two.
std::unique_lock<std::mutex> lock_session_writes(std::string_view provider, std::string_view session_id);

// The file's size in bytes; 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

// One processed change, as the session event carries it.
struct FileChangeEvent {
    std::string session_id;
    std::string project_name;
    std::filesystem::path file_path;  // the canonical file
    std::uint64_t file_size = 0;
    // The branch and the starting commit the transcript itself records, where the provider
    // reads them (git_facts): recorded in place of the working folder's HEAD, as the historical
    // scan records them.
    std::optional<std::string> git_branch = std::nullopt;
    std::optional<std::string> git_commit = std::nullopt;
};

// Publishes SessionUpdated for the change under `provider`. On failure writes ERROR "Failed to
// publish session event: {e}" to the provider's log and answers false; the caller goes on.
bool publish_session_updated(const events::bus::EventBus& bus, std::string_view provider,
                             const FileChangeEvent& change);

// Writes one line to a provider log; a failure is reported on standard error as
// "Logging error: {e}" and otherwise ignored, as every watcher, scanner and converter does.
// A DEBUG or INFO line of a rehearsed write (AtomicFileWriter::Rehearsal) is not written.
void log_line(std::string_view provider, std::string_view level, std::string_view message);

// The messages said already, the most recent `capacity` of them: a message is new again once
// that many others were noted after it, so a long-running app keeps a bounded set.
class NotedMessages {
public:
    explicit NotedMessages(std::size_t capacity) : capacity_(capacity) {}

    // Whether `message` of `provider` is new, noting it.
    bool note(std::string_view provider, std::string_view message);

private:
    std::size_t capacity_;
    std::mutex guard_;
    std::unordered_set<std::string> noted_;
    std::deque<std::string> order_;  // oldest first
};

// The same as log_line, once for each message while it is among the last ones noted: a live
// session is converted again on each change and on a restart of its watcher, and what a record
// left out says has been said already.
void log_once(std::string_view provider, std::string_view level, std::string message);

}  // namespace tessaroke::providers::common::canonical_sink
