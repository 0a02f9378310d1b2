#pragma once
// A Gemini CLI session file into its canonical transcript: per message its tool calls and
// results, then the message itself, all in the working folder worked out for the session.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "providers/canonical/converter.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/session_cache.h"
#include "providers/gemini/parser.h"
#include "result.h"

namespace tessaroke::providers::gemini::converter {

inline constexpr std::string_view kProvider = "gemini-code";

static_assert(canonical::converter::ToCanonical<parser::GeminiMessage>);

// What one conversion read and wrote.
struct Converted {
    std::filesystem::path path;  // the canonical file
    std::uint64_t size = 0;
    std::optional<std::string> cwd;
    parser::GeminiSession session;  // its header only
    // The project the session is filed under, which the scan reply and the watcher's news name
    // too: its working folder's name, else the listing's name for its project folder.
    std::string project_name;
};

enum class Stage { Read, Parse, Convert };

struct Failure {
    Stage stage;
    std::string cause;  // the lower error (the system's, the reader's), or the text itself
    std::string text;   // what the conversion reports
};

// Gemini CLI's counts as canonical ones.
canonical::TokenUsage usage_of(const parser::TokenUsage& tokens);

// Whether the result text of a call of `tool_name` tells of a shell command that failed: the
// tool reports it as a success, and only the "Exit Code: N" line of the trailer it writes after
// the command's output says otherwise. The command's own output never speaks for it.
bool shell_command_failed(std::string_view tool_name, std::string_view output);

// The file a session is read from: "X.jsonl" in place of "X.json" when both exist.
std::filesystem::path session_source(const std::filesystem::path& file);

// A sub-agent's log (chats/<session id>/<agent id>.jsonl) and the name it has there.
struct SubAgent {
    std::string agent_id;
    parser::GeminiSession session;
};

// The sub-agent logs of a session in its chats folder, by name; one that does not read is
// left out with a WARN naming it.
std::vector<SubAgent> read_sub_agents(const std::filesystem::path& chats_folder, std::string_view session_id);

// The transcript text of a parsed session, lines joined by "\n": its messages, each sub-agent
// as side-chain lines right after the tool call that started it (else after the conversation),
// and a meta line carrying the usage of each reply taken out of the conversation. Errors
// "Tool result missing required fields: id='{}', content length={}" and "Failed to serialize
// canonical message {} for session {}".
Result<std::string> to_transcript(const parser::GeminiSession& session, const std::optional<std::string>& cwd,
                                  std::string_view session_id, const std::vector<SubAgent>& agents = {});

// Reads, parses and converts the session and replaces its canonical file whole, holding the
// session's write lock throughout. The working folder comes from the project folder's recorded
// root, the session and its messages; without one nothing is written ("Failed to get canonical
// path: No CWD available - ..."). With `known_folders`, the folders the root names as
// utils::known_project_folders gave them (a scan reads them once, as it signs them), rather than
// read again for this session.
class StartUpConversions;
// With `left`, a watcher's start-up pass: the log is read the way the watcher reads it, and what
// the conversion knows after it is left there for the watcher's first change of the session.
std::expected<Converted, Failure> convert_session_file(const std::filesystem::path& file, std::string_view session_id,
                                                      const std::vector<std::string>* known_folders = nullptr,
                                                      StartUpConversions* left = nullptr);

// Follows session logs as they grow. An append to a log whose converted part is unchanged is
// folded into a bounded window of the log's last messages, and only the canonical lines that
// follow them are written again; anything else (a legacy document, a log rewritten, replaced
// or cut, a record that changes what the window left behind, sub-agents, a last line still
// being written) is converted whole. Either way the canonical file is what
// convert_session_file writes. `session` in the answer holds the header only.
class LiveConverter {
public:
    enum class Mode { Full, Appended };

    // `kept`: how many sessions' progress is kept; one let go is converted whole on its next call.
    explicit LiveConverter(std::size_t kept = providers::common::session_cache::kKeptSessions);
    ~LiveConverter();
    LiveConverter(LiveConverter&&) noexcept;
    LiveConverter& operator=(LiveConverter&&) noexcept;

    std::expected<Converted, Failure> convert(const std::filesystem::path& file, std::string_view session_id);
    // Takes what a start-up pass left: the next call for one of those logs converts only what
    // was appended since, when the log and the canonical file are as it left them.
    void adopt(StartUpConversions& left);
    // How the last call converted (one that failed included).
    Mode last_mode() const { return last_mode_; }
    std::size_t kept_sessions() const { return progress_.size(); }

    struct Progress;

private:
    providers::common::session_cache::SessionCache<Progress> progress_;  // by log path
    Mode last_mode_ = Mode::Full;
};

// The whole conversions of a start-up pass, for its watcher (see incremental_conversion::Handover).
class StartUpConversions : public providers::common::incremental_conversion::Handover<LiveConverter::Progress> {
public:
    StartUpConversions();
    ~StartUpConversions();
};

// The same, answering the canonical file's path or the failure's text.
Result<std::filesystem::path> convert_to_canonical_file(const std::filesystem::path& file, std::string_view session_id);

}  // namespace tessaroke::providers::gemini::converter
