#pragma once
// A whole Codex rollout into the session's canonical file in the cache, read and written in
// pieces; and the conversion the watcher keeps per rollout, which converts only what was
// appended and stays byte for byte what a whole conversion writes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "providers/common/git_facts.h"
#include "providers/common/session_cache.h"
#include "result.h"

namespace tessaroke::providers::codex::converter_utils {

inline constexpr std::string_view kProvider = "codex";

struct CanonicalFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
};

// The first run of five "-"-separated parts of the file name (its extension off) that is 36
// characters of hex digits and dashes: Codex puts the session's uuid into the name.
std::optional<std::string> session_id_from_name(const std::filesystem::path& rollout);

// What the first 10 lines of a rollout say: the first "sessionId" or payload "id", the first
// "cwd" or payload "cwd", and the session a fork was made from (the first record's payload
// "forked_from_id"). Nothing of any when the file cannot be read.
struct Header {
    std::optional<std::string> session_id;
    std::optional<std::string> cwd;
    std::optional<std::string> forked_from;
    // The first record's git facts (git_facts).
    std::optional<std::string> git_branch;
    std::optional<std::string> git_commit;
};
Header read_header(const std::filesystem::path& rollout);

// Where a session's header records its git facts: its "git", in the payload or, in the older
// layout, at the top.
inline const providers::common::git_facts::GitPlaces kGitPlaces{
    .branch = {{"payload", "git", "branch"}, {"git", "branch"}},
    .commit = {{"payload", "git", "commit_hash"}, {"git", "commit_hash"}},
};

// How lines that cannot be read or converted are reported: the watcher writes them to the
// "codex" log; the historical scan leaves them out quietly.
enum class LineLog { Watch, Scan };

struct Conversion {
    CanonicalFile file;
    // The last line that is complete, or the unfinished last one when it reads as JSON: what
    // the scan takes the session's end from. Empty for a file without lines.
    std::string last_line;
};

// Converts the whole rollout (plain or ".jsonl.zst") and replaces the canonical file whole.
// Every line carries `session_id`; the first working folder among the first 50 canonical lines
// decides the file's place ("unknown-folder" when there is none). The caller holds
// the session's write lock (canonical_sink::lock_session_writes).
Result<Conversion> convert_rollout(const std::filesystem::path& source, std::string_view session_id, LineLog log);

class IncrementalConverter {
public:
    // `kept`: how many sessions' progress is kept; one let go is converted whole on its next call.
    explicit IncrementalConverter(std::size_t kept = providers::common::session_cache::kKeptSessions);
    ~IncrementalConverter();
    IncrementalConverter(IncrementalConverter&&) noexcept;
    IncrementalConverter& operator=(IncrementalConverter&&) noexcept;

    // Takes the session's write lock itself.
    Result<CanonicalFile> convert(const std::filesystem::path& source, std::string_view session_id);
    void forget_all();
    // The next call for `source` converts it whole.
    void forget(const std::filesystem::path& source);

    // How the last call went, for tests and benchmarks.
    enum class Mode { Full, Appended };
    Mode last_mode() const { return last_mode_; }
    std::size_t kept_sessions() const { return progress_.size(); }

    struct Progress;

private:
    providers::common::session_cache::SessionCache<Progress> progress_;  // by source path
    Mode last_mode_ = Mode::Full;
};

}  // namespace tessaroke::providers::codex::converter_utils
