#pragma once
// What GitHub Copilot CLI keeps on disk, read: event lines, the data of a session's start, the
// trusted folders of its configuration, and a whole event log as one parsed session with its
// project, working folder, times and canonical transcript.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "providers/common/session_info.h"
#include "result.h"

namespace tessaroke::providers::copilot::parser {

// The project of sessions whose working folder is unknown, and the listing's pseudo-project.
inline constexpr std::string_view kFallbackProject = "copilot-sessions";

// One line of an event log.
struct CopilotEvent {
    std::string type;
    nlohmann::json data;  // held as read, whatever its JSON type
    std::string id;
    std::string timestamp;  // RFC 3339 as written; copied, parsed only for the session's times
    std::optional<std::string> parent_id;  // "parentId"; null counts as absent
    // "agentId": work of a sub-agent, interleaved with the main agent's in the same log.
    std::optional<std::string> agent_id;
};

// The "data" of a "session.start" event.
struct SessionStartData {
    std::string session_id;  // "sessionId"
    std::uint32_t version = 0;
    std::string producer;
    std::string copilot_version;  // "copilotVersion"
    std::string start_time;       // "startTime"
    // "context"."cwd": the folder the session ran in, when the log says so.
    std::optional<std::string> context_cwd;
};

// What the conversion of one log carries from event to event.
struct ConversionState {
    // An assistant message of the running segment (since the start, a resume or a shutdown)
    // carried its own output tokens, so the segment's shutdown totals must not count them again.
    bool segment_has_output = false;
    // A "session.usage_record" (one per model call) was met: from then on the records alone
    // count, since a resumed run's shutdown totals hold the runs before it and the messages'
    // output counts are the records' own.
    bool usage_records = false;
    // Output tokens that message lines counted before the first usage record, which that record
    // then counts no more.
    std::uint64_t message_output = 0;
    bool operator==(const ConversionState&) const = default;
};

// The tool's configuration: only its trusted folders count here.
struct CopilotConfig {
    std::vector<std::string> trusted_folders;
};

// One whole JSON object per line (white space around it allowed); a duplicate member, a
// missing required member or a member of the wrong type refuses it.
Result<CopilotEvent> parse_event(std::string_view line);
Result<SessionStartData> parse_session_start_data(const nlohmann::json& data);
// `text` may hold // and /* */ comments, as the tool's current files do. The folders are those
// of "trusted_folders" and "trustedFolders" (both, in this order).
Result<CopilotConfig> parse_config(std::string_view text);

// The trusted folders of the Copilot home in use: those of its config.json and settings.json,
// in this order, each entry once. A file that is missing adds none; one that cannot be read or
// parsed adds none either, its error handed to `on_error` when given.
std::vector<std::string> load_trusted_folders(const std::filesystem::path& copilot_home,
                                              const std::function<void(const std::string&)>& on_error = {});
// The configuration file `path` alone; none when missing; "Failed to read copilot config: {e}",
// "Failed to parse copilot config: {e}".
Result<CopilotConfig> load_copilot_config(const std::filesystem::path& path);

// A folder's last component as a project name (trailing slashes ignored); none for "/", ".",
// ".." or a name that is not valid UTF-8.
std::optional<std::string> folder_name(std::string_view folder);

// A project and the working folder that goes with it.
struct ProjectMatch {
    std::string project_name;
    std::string cwd;
};

// The most specific trusted folder ("~" expanded) that holds `candidate` ("~" expanded too)
// at a whole path component; the project is that folder's last component and the working
// folder the folder itself. None when no folder holds it or the folder has no usable name.
std::optional<ProjectMatch> match_trusted_folder_with_cwd(std::string_view candidate,
                                                          const std::vector<std::string>& trusted_folders);

// The project that the paths named by tool events point at: first the tool starts' "path"
// and command tokens, then, only when none matched, the first ten lines of tool results.
std::optional<ProjectMatch> detect_project_and_cwd_from_events(const std::vector<CopilotEvent>& events,
                                                              const std::vector<std::string>& trusted_folders);
// The two passes one event at a time, for readers that see a log grow: what a
// "tool.execution_start" or a "tool.execution_complete" event points at.
std::optional<ProjectMatch> match_tool_start(const CopilotEvent& event, const std::vector<std::string>& trusted_folders);
std::optional<ProjectMatch> match_tool_result(const CopilotEvent& event, const std::vector<std::string>& trusted_folders);

// The session's project for a known working folder: the most specific trusted folder that
// holds it names it, else the folder's own last component.
std::string project_name_for_cwd(std::string_view cwd, const std::vector<std::string>& trusted_folders);

// The session id of an event log: its folder's name for `<id>/events.jsonl`, else the file
// name without its extension. None when that is not valid UTF-8 or empty.
std::optional<std::string> session_id_of(const std::filesystem::path& event_log);

// The `cwd` of the `workspace.yaml` beside a folder-layout event log; none when there is no
// such file, it cannot be read, or it holds no text `cwd`.
std::optional<std::string> workspace_cwd(const std::filesystem::path& event_log);

struct ParsedSession {
    std::string session_id;
    std::string project_name;
    std::optional<std::string> cwd;
    std::string canonical_content;  // lines joined by "\n", none after the last
    std::optional<common::session_info::DateTime> start_time;
    std::optional<common::session_info::DateTime> end_time;
    std::optional<std::int64_t> duration_ms;
};

// The lines of an event log that count: complete (ended by "\n") and not blank or NUL padding.
// A line that is not an event is reported through `on_bad_line` with its 1-based number and
// left out. An unterminated last line is what the tool is still writing: a follower of the log
// leaves it for later (`Tail::Wait`); a reader of a finished log takes it when it reads as an
// event and otherwise leaves it out silently, as the torn end of a crash (`Tail::TakeIfWhole`).
enum class Tail { Wait, TakeIfWhole };
struct ReadEvents {
    std::vector<CopilotEvent> events;
    std::size_t consumed = 0;  // bytes up to and including the last line read
    std::size_t lines = 0;     // lines seen up to there
};
ReadEvents read_events(std::string_view text, std::size_t first_line_number,
                       const std::function<void(std::size_t line, const std::string& error)>& on_bad_line,
                       Tail tail = Tail::Wait);

// The copies of its parent's history that a forked log begins with: the events before the
// log's first "session.info" of infoType "fork" that are stamped before the session's own
// "startTime", the start event itself excepted. A log that is no fork has none.
std::vector<bool> parent_copies(const std::vector<CopilotEvent>& events, const CopilotEvent& start_event,
                                std::string_view start_time);
// Whether `event` closes a fork's copied history.
bool is_fork_info(const CopilotEvent& event);

// What a parse learned on the way, for a reader that follows the log as it grows: where the
// complete lines end and what decided the session's place.
struct SessionProgress {
    ParsedSession session;
    std::size_t consumed = 0;
    std::size_t lines = 0;
    std::optional<std::string> context_cwd;
    std::optional<std::string> yaml_cwd;
    std::optional<ProjectMatch> start_match;   // the first tool start pointing into a trusted folder
    std::optional<ProjectMatch> result_match;  // the same of tool results, looked for without a start match
    std::vector<std::string> trusted_folders;
    ConversionState conversion;  // what the conversion of the lines read carries on
};

// How many bytes at a log's start and just before its converted end a follower keeps to tell
// a log rewritten in place.
inline constexpr std::size_t kEdgeBytes = 256;

// The failure of a log that holds no whole event yet: a session just made, or not yet written.
inline constexpr std::string_view kNoEventsError = "No events found in session file";

class CopilotParser {
public:
    // `copilot_home` holds `session-state` and the tool's configuration files.
    explicit CopilotParser(std::filesystem::path copilot_home);

    const std::filesystem::path& copilot_home() const { return copilot_home_; }

    // parse_session on the log's bytes already read; `tail` as for `read_events`. Unreadable
    // lines up to `reported_through` were logged already and are not logged again.
    Result<SessionProgress> parse_content(const std::filesystem::path& event_log, std::string_view content,
                                          Tail tail = Tail::Wait, std::size_t reported_through = 0) const;

    // Where a conversion in pieces hands the session: `open` once its place is known, before
    // any line (false: the session is not wanted and the reading stops), then `write` with the
    // canonical text in pieces, which joined are what `canonical_content` would hold.
    struct LineSink {
        std::function<Result<bool>(const ParsedSession& session)> open;
        std::function<Result<void>(std::string_view text)> write;
    };
    struct Streamed {
        SessionProgress progress;  // its `canonical_content` stays empty
        std::uint64_t canonical_bytes = 0;
        std::string head;   // the log's first kEdgeBytes bytes, up to `consumed`
        std::string guard;  // the log's kEdgeBytes bytes just before `consumed`
        bool declined = false;  // `open` said no; the rest of the log was not read
    };
    // parse_content of the log that `fd` reads, in pieces of whole lines, so that neither the log
    // nor its canonical text is held whole. Nothing, with `reported_through` set to the last
    // unreadable line already logged, when the log must be read whole after all: a fork (its
    // copies of the parent's history are only known at its closing note), a place that only the
    // tool events tell, a start whose data does not read, or a line too long for a piece.
    Result<std::optional<Streamed>> convert_in_pieces(const std::filesystem::path& event_log,
                                                      const tessaroke::common::UniqueFd& fd, Tail tail,
                                                      const LineSink& sink, std::size_t& reported_through) const;

    // The log as a finished file: its unterminated last line is read when it is whole.
    // Errors: "Failed to read session file: {e}", "No events found in session file", "No
    // session.start event found", "Failed to parse session.start data: {e}". A line that is
    // not an event is left out with a WARN naming its number in the "github-copilot" log.
    // Unreadable lines up to `reported_through` were logged already and are not logged again.
    Result<ParsedSession> parse_session(const std::filesystem::path& event_log, std::size_t reported_through = 0) const;

private:
    std::filesystem::path copilot_home_;
};

// The working folder of a session and its project: the start's "context"."cwd", else
// `workspace.yaml`'s `cwd`, else what the tool events point at, else none and the fallback.
struct SessionPlace {
    std::string project_name;
    std::optional<std::string> cwd;
    bool operator==(const SessionPlace&) const = default;
};
SessionPlace place_session(const std::optional<std::string>& context_cwd, const std::optional<std::string>& yaml_cwd,
                           const std::optional<ProjectMatch>& detected, const std::vector<std::string>& trusted_folders);

// WARN "⚠ Skipped unreadable line {n} of {path}: {e}" in the "github-copilot" log.
void log_skipped_line(const std::filesystem::path& event_log, std::size_t line, const std::string& error);

// The first "session.start" event's data, when there is one.
const CopilotEvent* find_session_start(const std::vector<CopilotEvent>& events);

}  // namespace tessaroke::providers::copilot::parser
