#pragma once
// A whole Claude Code transcript, with the side transcripts its lines name, into the session's
// canonical file in the cache.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/files.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/session_cache.h"
#include "result.h"

namespace tessaroke::providers::claude::converter_utils {

// Log lines of the conversion go to this provider log.
inline constexpr std::string_view kProvider = "claude-code";

// The canonical file written and its size in bytes.
struct CanonicalFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    // The file's two ends as written, when it was written whole in one go.
    std::optional<providers::common::canonical_sink::KeptEnds> ends;
    // The session's branch: the last non-empty "gitBranch" of the transcript's own lines (a side
    // transcript's never change it). The scan and the watcher both record this one.
    std::optional<std::string> git_branch;
    // The other sessions whose transcripts in the same folder the lines named as the source of
    // replies they repeat (read whether or not they were there), in the order first named.
    std::vector<std::string> named_sessions;
};

// The transcripts converted while a session they repeat had no transcript at `transcript` (or
// whose scan found it missing), so that they are converted again once it appears. Each is
// handed out once.
std::vector<std::filesystem::path> take_waiting_for(const std::filesystem::path& transcript);
// Notes that `reader` was converted while `missing` was not there.
void note_waiting_for(const std::filesystem::path& missing, const std::filesystem::path& reader);

// The session a transcript belongs to: its file name without ".jsonl", as Claude Code names
// them; nothing for a name that is not valid UTF-8. The "sessionId" of its lines never decides
// it, so a transcript cannot take over the row of another session by naming it.
std::optional<std::string> session_id_of(const std::filesystem::path& transcript);

// Converts the whole transcript and replaces the canonical file whole. Every line carries
// `session_id`; `cwd`, when given, decides where the file goes, else the first "cwd" of any
// line does, else the stand-in folder of a session without one. Bad lines, and content blocks
// that do not read, are left out with one WARN line each in the "claude-code" log naming the
// file and the line; lines of kinds written beside the
// conversation (progress, snapshots, titles, ...) silently, and a kind nobody here knows with
// one DEBUG line per transcript while the program runs. A reply that an earlier session in the
// same folder holds (the session a fork names, or the one a copied line still carries) keeps
// its line but not its usage, which that session counts; providerMetadata.usageCountedIn names
// it. A summary line, which has no time, takes the time of the line before it (or of the first
// timed line after it). A side transcript named by a line
// (its agent id a plain file name) is looked for beside the transcript, then in
// `<session id>/subagents/`, then in the runs of `<session id>/subagents/workflows/`, and
// inserted once, right after the first line naming it.
Result<std::filesystem::path> convert_to_canonical_file(const std::filesystem::path& source,
                                                        std::string_view session_id,
                                                        const std::optional<std::string>& cwd);

// The same for a transcript already read (`content` is the source file's whole bytes; a line
// that is not UTF-8 is left out like any other bad line); gives the size written as well. The
// caller holds the session's write lock (canonical_sink::lock_session_writes) from before its
// read; convert_to_canonical_file and IncrementalConverter::convert take it themselves.
Result<CanonicalFile> convert_content_to_canonical_file(const std::filesystem::path& source, std::string_view content,
                                                        std::string_view session_id,
                                                        const std::optional<std::string>& cwd);

class StartUpConversions;
// The same, leaving what the conversion knows after the transcript's complete lines in `left`,
// for the watcher whose start-up pass this is: `read` is the transcript `content` was read from,
// as it was when opened.
Result<CanonicalFile> convert_content_to_canonical_file(const std::filesystem::path& source, std::string_view content,
                                                        std::string_view session_id,
                                                        const std::optional<std::string>& cwd,
                                                        const tessaroke::common::FileFacts& read,
                                                        StartUpConversions& left);

// Conversions of live transcripts that keep what they already converted: a transcript that only
// grew is converted from where the last call stopped and its new canonical lines are appended,
// so a change costs what was appended, not the transcript's length. The canonical file is
// byte for byte what convert_to_canonical_file(source, session_id, none) writes; whenever that
// cannot be vouched for (the transcript was rewritten or replaced, the canonical file was
// written by someone else, a side transcript changed, the project folder moved) the call
// converts the whole transcript again. Owned and used by one thread.
class IncrementalConverter {
public:
    // How a change of a side transcript already inserted is noticed: by looking at each one
    // on every call, or by being told (a watcher that sees every change of those files).
    enum class SideTranscriptChecks { EveryCall, OnNotice };

    // `kept`: how many sessions' progress is kept; one let go is converted whole on its next call.
    explicit IncrementalConverter(SideTranscriptChecks checks = SideTranscriptChecks::EveryCall,
                                  std::size_t kept = providers::common::session_cache::kKeptSessions);
    ~IncrementalConverter();
    IncrementalConverter(IncrementalConverter&&) noexcept;
    IncrementalConverter& operator=(IncrementalConverter&&) noexcept;

    Result<CanonicalFile> convert(const std::filesystem::path& source, std::string_view session_id);

    // Takes what a start-up pass left: the next call for one of those sessions converts only
    // what was appended since, when the canonical file and the transcript are as it left them.
    void adopt(StartUpConversions& left);

    // A side transcript (agent-<id>.jsonl) was created or changed: the sessions that named it
    // are converted whole on their next call.
    void side_transcript_changed(const std::filesystem::path& path);
    // Something the transcript at `source` may name changed where no lookup was indexed (a
    // workflow run's sub-agent made later): it is converted whole on its next call.
    void source_changed(const std::filesystem::path& source);
    // Changes may have been missed: every session is converted whole on its next call.
    void forget_all();

    // How the last call went, for tests and benchmarks.
    enum class Mode { Full, Appended };
    Mode last_mode() const { return last_mode_; }
    std::size_t kept_sessions() const { return progress_.size(); }

    struct Progress;

private:
    void index_side_lookups(const std::string& key, Progress& progress);
    void unindex_side_lookups(const std::string& key, const Progress& progress);
    void keep(const std::string& key, std::unique_ptr<Progress> progress);

    SideTranscriptChecks checks_;
    providers::common::session_cache::SessionCache<Progress> progress_;  // by source path
    std::unordered_map<std::string, std::unordered_set<std::string>> side_index_;  // side path -> source paths
    Mode last_mode_ = Mode::Full;
};

// The whole conversions of a start-up pass, for its watcher (see incremental_conversion::Handover).
class StartUpConversions : public providers::common::incremental_conversion::Handover<IncrementalConverter::Progress> {
public:
    StartUpConversions();
    ~StartUpConversions();
};

}  // namespace tessaroke::providers::claude::converter_utils
