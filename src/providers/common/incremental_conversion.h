#pragma once
// What a live conversion of a growing transcript keeps between calls, whatever the provider:
// which file it read, how far its complete lines were converted, what the canonical file looked
// like when it was left, and the bytes that tell a transcript rewritten in place. A provider
// converts only what was appended while all of that still holds, and the whole file otherwise,
// so the canonical file stays what a whole conversion writes.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "providers/common/session_cache.h"
#include "result.h"

namespace tessaroke::providers::common::incremental_conversion {

// A transcript opened for reading without blocking on a FIFO; only regular files are read.
struct Source {
    tessaroke::common::UniqueFd fd;
    tessaroke::common::FileFacts facts;
};
Result<Source> open_source(const std::filesystem::path& path);

// What read_from holds at most: a line at the bound and a piece of lines around it.
inline constexpr std::uint64_t kMaxAppendBytes = tessaroke::common::kMaxLineBytes + (1 << 20);

// The bytes from `offset` to the end of the file as it is now, when there are at most `limit`
// of them; past that an error, and nothing more is read or held: an append that large (a last
// line growing without a line feed, say) is left to a whole conversion, whose reader holds no
// line past the line bound.
Result<std::string> read_from(const tessaroke::common::UniqueFd& fd, std::uint64_t offset, std::uint64_t size_hint,
                              std::uint64_t limit = kMaxAppendBytes);

// The length of the text up to and including its last line feed: the lines that are complete.
std::size_t complete_length(std::string_view text);

struct Checkpoint {
    std::string session_id;
    std::filesystem::path canonical_path;  // empty: vouches for nothing, the next call starts over
    tessaroke::common::FileFacts source;   // device and inode tell a replaced transcript
    std::uint64_t committed_offset = 0;    // transcript bytes of the complete lines converted
    std::string head;                      // the transcript's first bytes, up to that offset
    std::string guard;                     // the transcript's bytes just before that offset
    std::uint64_t committed_out_size = 0;  // canonical bytes of those lines
    bool tail_written = false;             // the file also holds lines of an unfinished last line
    tessaroke::common::FileFacts canonical;  // the canonical file as this conversion left it

    bool vouches() const { return !canonical_path.empty(); }
    void forget() { canonical_path.clear(); }

    // Transcript bytes of complete lines converted, in order, with the canonical bytes they gave.
    void commit(std::string_view source_bytes, std::uint64_t out_bytes);
    // The same for a line passed over for its length, known by its size and its two ends (as
    // line_pieces::SkippedLine gives them): it gave no canonical bytes.
    void commit_skipped(std::uint64_t source_bytes, std::string_view first, std::string_view last);
    // After a whole conversion of `source_facts`'s file, whose complete lines were committed,
    // wrote `written_size` bytes to `written`. False, and vouching for nothing, when the file on
    // disk is no longer what was written (another writer replaced it right after).
    bool start(std::string_view session, const std::filesystem::path& written, std::uint64_t written_size,
               const tessaroke::common::FileFacts& source_facts);

    // The transcript opened again when an append can be vouched for: the same session, the
    // canonical file as it was left, the same file not shorter than what was converted, its
    // head and the bytes before the committed offset unchanged. Nothing otherwise.
    std::optional<Source> reopen(const std::filesystem::path& path, std::string_view session) const;

    // Appends canonical bytes (with the line feed joining them to the lines before) to the very
    // file checked: false when it was replaced or changed since; an error when the write
    // failed, after which this vouches for nothing.
    Result<bool> append(std::string_view bytes);
    // The same for lines at the file's end that change: the file is cut back to its first
    // `keep` bytes before `bytes` are appended.
    Result<bool> replace_tail(std::uint64_t keep, std::string_view bytes);

private:
    Result<bool> written(Result<std::optional<tessaroke::common::FileFacts>> appended);
};

// What a watcher's start-up pass leaves for the watcher: the progress of the whole conversions
// it made, by source path, so that the first change of a session it converted continues from
// there instead of converting it whole once more. Filled by the scan's workers at once; kept
// for the sessions whose transcripts were written last only, as many as the watcher keeps, so
// that a first start over thousands of sessions holds no more than a running watcher does.
template <class Progress>
class Handover {
public:
    explicit Handover(std::size_t capacity = session_cache::kKeptSessions) : capacity_(capacity) {}

    // `written_ns`: the transcript's modification time as read, which decides what is kept.
    void leave(std::string source, std::int64_t written_ns, std::unique_ptr<Progress> progress) {
        const std::lock_guard lock(guard_);
        if (capacity_ == 0) {
            return;
        }
        kept_.emplace(written_ns, Entry{std::move(source), std::move(progress)});
        if (kept_.size() > capacity_) {
            kept_.erase(kept_.begin());
        }
    }

    // A session the pass found unchanged and so did not convert: `rebuild` converts it again
    // without writing (AtomicFileWriter::Rehearsal), leaving its progress in the handover given.
    using Rebuild = std::function<void(Handover& into)>;
    void pass_over(std::int64_t written_ns, Rebuild rebuild) {
        const std::lock_guard lock(guard_);
        if (capacity_ == 0) {
            return;
        }
        passed_over_.emplace(written_ns, std::move(rebuild));
        if (passed_over_.size() > capacity_) {
            passed_over_.erase(passed_over_.begin());
        }
    }

    // The rebuilds of the sessions passed over that are among the `capacity` written last of
    // all the pass found, most recently written first, and none afterwards. Before `take`.
    std::vector<Rebuild> take_passed_over() {
        const std::lock_guard lock(guard_);
        std::vector<std::int64_t> times;
        for (const auto& kept : kept_) {
            times.push_back(kept.first);
        }
        for (const auto& passed : passed_over_) {
            times.push_back(passed.first);
        }
        std::sort(times.begin(), times.end(), std::greater<>());
        const std::int64_t oldest_kept =
            times.size() > capacity_ ? times[capacity_ - 1] : std::numeric_limits<std::int64_t>::min();
        std::vector<Rebuild> taken;
        for (auto at = passed_over_.rbegin(); at != passed_over_.rend() && taken.size() < capacity_; ++at) {
            if (at->first >= oldest_kept) {
                taken.push_back(std::move(at->second));
            }
        }
        passed_over_.clear();
        return taken;
    }

    // What was left, least recently written first, and nothing afterwards.
    std::vector<std::pair<std::string, std::unique_ptr<Progress>>> take() {
        const std::lock_guard lock(guard_);
        std::vector<std::pair<std::string, std::unique_ptr<Progress>>> taken;
        taken.reserve(kept_.size());
        for (auto& [written, entry] : kept_) {
            taken.emplace_back(std::move(entry.source), std::move(entry.progress));
        }
        kept_.clear();
        return taken;
    }

private:
    struct Entry {
        std::string source;
        std::unique_ptr<Progress> progress;
    };
    std::mutex guard_;
    std::size_t capacity_;
    std::multimap<std::int64_t, Entry> kept_;  // by modification time, oldest first
    std::multimap<std::int64_t, Rebuild> passed_over_;
};

}  // namespace tessaroke::providers::common::incremental_conversion
