/*
 * Turns the event log of a GitHub Copilot CLI session into canonical lines and works out the
 * session's id, project, folder and times. There are two routes: parse_content takes a log held in
 * memory, drops what a fork copied from its parent, settles the place and converts all events at
 * once, while convert_in_pieces reads from a descriptor run by run and hands text to a sink as it
 * goes. The second must know the place before it writes its first line, so it returns an empty
 * optional where only the whole log can tell. Both count lines with walk_lines and carry one
 * ConversionState in the progress from event to event, so events must be converted in log order.
 */
#include "providers/copilot/parser.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/fast_json.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "paths/paths.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/line_pieces.h"
#include "providers/copilot/converter.h"
#include "providers/copilot/fast_converter.h"

namespace tessaroke::providers::copilot::parser {
namespace {

namespace line_pieces = providers::common::line_pieces;

using json = nlohmann::json;
using Path = std::filesystem::path;
using tessaroke::common::describe_value;

constexpr std::string_view kProvider = "github-copilot";
// Tool results are searched for paths in their first lines only.
constexpr std::size_t kResultLines = 10;
// Canonical text converted in pieces is handed on in runs of about this size: small enough to be
// written while it is still in the processor's cache, and to keep the room it takes from growing.
constexpr std::size_t kFlushBytes = 256 << 10;

// A null counts as the wrong type here, unlike in optional_text, and an empty string is accepted.
Result<std::string> required_text(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fail(fmt::format("missing field `{}`", key));
    }
    if (!found->is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", describe_value(*found)));
    }
    return found->get<std::string>();
}

// Absent and null both give an empty optional. Another type is still an error, so a number under
// "parentId" makes parse_event refuse the whole line.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", describe_value(*found)));
    }
    return found->get<std::string>();
}

// An absent key gives an empty list, but null is an error. One item that is not a string fails the
// whole list, and through parse_config the whole file, so a half-read list is not used.
Result<std::vector<std::string>> optional_text_list(const json& object, const char* key) {
    std::vector<std::string> texts;
    const auto found = object.find(key);
    if (found == object.end()) {
        return texts;
    }
    if (!found->is_array()) {
        return fail(fmt::format("invalid type: {}, expected a sequence", describe_value(*found)));
    }
    for (const auto& item : *found) {
        if (!item.is_string()) {
            return fail(fmt::format("invalid type: {}, expected a string", describe_value(item)));
        }
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Padding a crash leaves behind: NUL bytes and white space only.
bool is_padding(std::string_view line) {
    // Without a NUL the line is tested where it lies; the copy below is made only for a line that
    // holds one. Two NULs and a space are padding, but NULs in front of an event are not, and such
    // a line goes on to the parser.
    if (line.find('\0') == std::string_view::npos) {
        return tessaroke::common::is_blank(line);
    }
    std::string without_nul;
    std::copy_if(line.begin(), line.end(), std::back_inserter(without_nul), [](char c) { return c != '\0'; });
    return tessaroke::common::is_blank(without_nul);
}

std::string expand(std::string_view path) { return paths::expand_tilde(path); }

// The folder without trailing slashes ("/" stays "/").
std::string_view without_trailing_slashes(std::string_view folder) {
    // Stopping at one character is what spares the root: "/a//" becomes "/a", while "/" is left
    // alone.
    while (folder.size() > 1 && folder.ends_with('/')) {
        folder.remove_suffix(1);
    }
    return folder;
}

// `folder` holds `path` at a whole component: the same folder, or a path below it.
bool holds(std::string_view folder, std::string_view path) {
    folder = without_trailing_slashes(folder);
    path = without_trailing_slashes(path);
    // The root keeps its slash, so the general test below would look for a second slash at path[1]
    // and miss "/a".
    if (folder == "/") {
        return path.starts_with('/');
    }
    // The index stays inside path: equal texts are caught first, and starts_with rules out shorter
    // ones. With the folder "/a/b", the path "/a/b/c" has a slash at index 4 and is held; "/a/bc"
    // has a "c" there and is not.
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// The first token that lies in a trusted folder wins, even if a later one would match a deeper
// folder. In "cat notes /a/x" just "/a/x" is looked up, since the other words begin with neither a
// slash nor a tilde.
std::optional<ProjectMatch> match_tokens(std::string_view text, const std::vector<std::string>& trusted_folders) {
    for (const auto token : tessaroke::common::split_unicode_space(text)) {
        if (token.starts_with('/') || token.starts_with('~')) {
            if (auto match = match_trusted_folder_with_cwd(token, trusted_folders)) {
                return match;
            }
        }
    }
    return std::nullopt;
}

// Text that is not an RFC 3339 time gives nothing instead of an error, so a bad stamp costs the
// session its start or end time and its duration, but not its lines.
std::optional<common::session_info::DateTime> parse_time(std::string_view text) {
    const auto millis = tessaroke::common::parse_rfc3339_millis(text);
    if (!millis) {
        return std::nullopt;
    }
    return common::session_info::DateTime(std::chrono::milliseconds(*millis));
}

}  // namespace

// "/a/proj/" gives "proj", and a bare "proj" gives itself. The root leaves an empty name and so
// gives nothing, which also keeps a trusted "/" from winning in match_trusted_folder_with_cwd,
// although it holds each absolute path.
std::optional<std::string> folder_name(std::string_view folder) {
    folder = without_trailing_slashes(folder);
    const std::size_t slash = folder.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !tessaroke::common::is_valid_utf8(name)) {
        return std::nullopt;
    }
    return std::string(name);
}

// Fields are checked in turn and the first fault is the error given: a line that lacks both "data"
// and "id" is reported for "data". Other keys are ignored. fast_converter::read_event accepts the
// same envelope, so a change to the rules here has to be made there too.
Result<CopilotEvent> parse_event(std::string_view line) {
    const json value = TRY(tessaroke::common::parse_record_fast(line));
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct CopilotEvent", describe_value(value)));
    }
    CopilotEvent event;
    event.type = TRY(required_text(value, "type"));
    const auto data = value.find("data");
    if (data == value.end()) {
        return fail("missing field `data`");
    }
    // Taken whatever its type, null included, which is why the match functions and is_fork_info
    // test for an object before they look up a key.
    event.data = *data;
    event.id = TRY(required_text(value, "id"));
    event.timestamp = TRY(required_text(value, "timestamp"));
    event.parent_id = TRY(optional_text(value, "parentId"));
    // Only a text names a sub-agent; anything else there says nothing about who wrote the line.
    if (const auto agent = value.find("agentId"); agent != value.end() && agent->is_string()) {
        event.agent_id = agent->get<std::string>();
    }
    return event;
}

// Five fields are required, and a fault in one of them makes the whole log fail in parse_content.
// Whether the start time is a readable time is not checked here; parse_time and parent_copies each
// cope with one that is not.
Result<SessionStartData> parse_session_start_data(const json& data) {
    if (!data.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct SessionStartData", describe_value(data)));
    }
    SessionStartData start;
    start.session_id = TRY(required_text(data, "sessionId"));
    const auto version = data.find("version");
    if (version == data.end()) {
        return fail("missing field `version`");
    }
    // The two number kinds need different tests: an unsigned value can only be too large, a signed
    // one is refused when negative. So 4294967295 passes, while 4294967296, -1 and 1.0 are
    // refused, and the cast below does not cut off bits of an unsigned value.
    if (!version->is_number_integer() || (version->is_number_unsigned() ? version->get<std::uint64_t>() >
                                                                               std::numeric_limits<std::uint32_t>::max()
                                                                         : version->get<std::int64_t>() < 0)) {
        return fail(fmt::format("invalid value: {}, expected u32", describe_value(*version)));
    }
    start.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    start.producer = TRY(required_text(data, "producer"));
    start.copilot_version = TRY(required_text(data, "copilotVersion"));
    start.start_time = TRY(required_text(data, "startTime"));
    if (const auto context = data.find("context"); context != data.end() && context->is_object()) {
        // A folder that is empty or not text is left unset, not refused, so that the callers go on
        // to workspace.yaml.
        if (const auto cwd = context->find("cwd"); cwd != context->end() && cwd->is_string() &&
                                                   !cwd->get_ref<const std::string&>().empty()) {
            start.context_cwd = cwd->get<std::string>();
        }
    }
    return start;
}

// Strict JSON has no comments, so they are blanked before the parse. Folders under both keys are
// joined in the order of the loop, repeats included; load_trusted_folders drops the repeats.
Result<CopilotConfig> parse_config(std::string_view text) {
    const json value = TRY(tessaroke::common::parse_strict(tessaroke::common::blank_json_comments(text)));
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct CopilotConfig", describe_value(value)));
    }
    CopilotConfig config;
    // The older snake_case key and the current camelCase one; a file may hold either.
    for (const char* key : {"trusted_folders", "trustedFolders"}) {
        for (auto& folder : TRY(optional_text_list(value, key))) {
            config.trusted_folders.push_back(std::move(folder));
        }
    }
    return config;
}

Result<CopilotConfig> load_copilot_config(const Path& path) {
    std::error_code error;
    // A config that is missing, or whose presence cannot be told, counts as one that trusts no
    // folder. An error is kept for a file that is there but cannot be read or parsed.
    if (!std::filesystem::exists(path, error) || error) {
        return CopilotConfig{};
    }
    auto text = tessaroke::common::read_utf8_text(path);
    if (!text) {
        return fail(fmt::format("Failed to read copilot config: {}", text.error()));
    }
    auto config = parse_config(*text);
    if (!config) {
        return fail(fmt::format("Failed to parse copilot config: {}", config.error()));
    }
    return config;
}

std::vector<std::string> load_trusted_folders(const Path& copilot_home,
                                              const std::function<void(const std::string&)>& on_error) {
    std::vector<std::string> folders;
    // Trusted folders live in config.json; newer versions move user settings to settings.json.
    for (const char* name : {"config.json", "settings.json"}) {
        auto config = load_copilot_config(copilot_home / name);
        if (!config) {
            if (on_error) {
                on_error(config.error());
            }
            // A bad file does not cost the folders of the other one.
            continue;
        }
        for (auto& folder : config->trusted_folders) {
            // Compared as written, before a tilde is expanded, so "~/p" and its full path both
            // stay. The list keeps its order because match_trusted_folder_with_cwd settles ties by
            // it.
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                folders.push_back(std::move(folder));
            }
        }
    }
    return folders;
}

// For the candidate "/a/b/c" and the folders "/a" and "/a/b/", the lengths are 2 and 4, so the
// project is "b" and the match's cwd is "/a/b/": the folder as expanded, not the candidate.
// Lengths leave out trailing slashes, so that "/a//" ties with "/a" and does not beat it.
std::optional<ProjectMatch> match_trusted_folder_with_cwd(std::string_view candidate,
                                                          const std::vector<std::string>& trusted_folders) {
    const std::string path = expand(candidate);
    std::optional<ProjectMatch> best;
    std::size_t best_length = 0;
    for (const auto& folder : trusted_folders) {
        const std::string expanded = expand(folder);
        if (!holds(expanded, path)) {
            continue;
        }
        auto name = folder_name(expanded);
        const std::size_t length = without_trailing_slashes(expanded).size();
        // The most specific folder wins; of equal ones the first listed.
        if (name && (!best || length > best_length)) {
            best = ProjectMatch{std::move(*name), expanded};
            best_length = length;
        }
    }
    return best;
}

// The words of "command" are tried when "path" is absent and also when it lies in no trusted
// folder. Arguments that came as text are not parsed here and match nothing.
std::optional<ProjectMatch> match_tool_start(const CopilotEvent& event, const std::vector<std::string>& trusted_folders) {
    if (event.type != "tool.execution_start" || !event.data.is_object()) {
        return std::nullopt;
    }
    const auto arguments = event.data.find("arguments");
    if (arguments == event.data.end() || !arguments->is_object()) {
        return std::nullopt;
    }
    if (const auto path = arguments->find("path"); path != arguments->end() && path->is_string()) {
        if (auto match = match_trusted_folder_with_cwd(path->get_ref<const std::string&>(), trusted_folders)) {
            return match;
        }
    }
    if (const auto command = arguments->find("command"); command != arguments->end() && command->is_string()) {
        return match_tokens(command->get_ref<const std::string&>(), trusted_folders);
    }
    return std::nullopt;
}

std::optional<ProjectMatch> match_tool_result(const CopilotEvent& event, const std::vector<std::string>& trusted_folders) {
    if (event.type != "tool.execution_complete" || !event.data.is_object()) {
        return std::nullopt;
    }
    const auto result = event.data.find("result");
    if (result == event.data.end()) {
        return std::nullopt;
    }
    // Points into the event's own data, so a long output is not copied. It stays null for a result
    // that is neither text nor an object with text under "content", and then there is nothing to
    // search.
    const std::string* text = nullptr;
    if (result->is_string()) {
        text = &result->get_ref<const std::string&>();
    } else if (result->is_object()) {
        if (const auto content = result->find("content"); content != result->end() && content->is_string()) {
            text = &content->get_ref<const std::string&>();
        }
    }
    if (!text) {
        return std::nullopt;
    }
    std::size_t seen = 0;
    std::optional<ProjectMatch> found;
    tessaroke::common::visit_lines(*text, [&](std::string_view line) {
        if (seen++ == kResultLines) {
            return false;
        }
        found = match_tokens(line, trusted_folders);
        return !found;
    });
    return found;
}

// All tool starts are gone through before any result, so a folder named in a late call beats one
// that merely turned up in an earlier output. parse_content keeps the same order.
std::optional<ProjectMatch> detect_project_and_cwd_from_events(const std::vector<CopilotEvent>& events,
                                                              const std::vector<std::string>& trusted_folders) {
    for (const auto& event : events) {
        if (auto match = match_tool_start(event, trusted_folders)) {
            return match;
        }
    }
    for (const auto& event : events) {
        if (auto match = match_tool_result(event, trusted_folders)) {
            return match;
        }
    }
    return std::nullopt;
}

// With "/a/proj" trusted, "/a/proj/src" gives "proj", not "src". Without a match the folder's own
// last component serves, and a folder that has none, such as "/", gets kFallbackProject.
std::string project_name_for_cwd(std::string_view cwd, const std::vector<std::string>& trusted_folders) {
    if (auto match = match_trusted_folder_with_cwd(cwd, trusted_folders)) {
        return std::move(match->project_name);
    }
    return folder_name(cwd).value_or(std::string(kFallbackProject));
}

// A stated folder is returned unchanged, and the trusted folders only decide its project name; a
// detected place is the trusted folder itself. With neither, the cwd stays empty.
SessionPlace place_session(const std::optional<std::string>& context_cwd, const std::optional<std::string>& yaml_cwd,
                           const std::optional<ProjectMatch>& detected, const std::vector<std::string>& trusted_folders) {
    // What the log itself says of its folder beats any guess from the paths its tools touched.
    for (const auto* stated : {&context_cwd, &yaml_cwd}) {
        if (*stated) {
            return {project_name_for_cwd(**stated, trusted_folders), **stated};
        }
    }
    if (detected) {
        return {detected->project_name, detected->cwd};
    }
    return {std::string(kFallbackProject), std::nullopt};
}

// Both "x/abc/events.jsonl" and "x/abc.jsonl" give "abc". For an empty name or one that is not
// UTF-8 nothing comes back, and the callers fall back on the id inside the start event.
std::optional<std::string> session_id_of(const Path& event_log) {
    // In the folder layout every log is named events.jsonl; its folder names the session.
    std::string id = event_log.filename() == "events.jsonl" ? event_log.parent_path().filename().string()
                                                            : event_log.stem().string();
    if (id.empty() || !tessaroke::common::is_valid_utf8(id)) {
        return std::nullopt;
    }
    return id;
}

// Looks beside the log only in the folder layout, where the parent folder is the session's own.
std::optional<std::string> workspace_cwd(const Path& event_log) {
    if (event_log.filename() != "events.jsonl") {
        return std::nullopt;
    }
    auto text = tessaroke::common::read_utf8_text(event_log.parent_path() / "workspace.yaml");
    if (!text) {
        return std::nullopt;
    }
    try {
        const YAML::Node root = YAML::Load(*text);
        // A root that is not a map becomes a null node, which the IsScalar test turns down.
        // Malformed text makes Load throw, and the catch turns that into no folder.
        const YAML::Node cwd = root.IsMap() ? root["cwd"] : YAML::Node();
        if (cwd && cwd.IsScalar() && !cwd.Scalar().empty()) {
            return cwd.Scalar();
        }
    } catch (const YAML::Exception&) {
        // A half-written or foreign file says nothing about the folder.
    }
    return std::nullopt;
}

namespace {

// Padding and unreadable lines are counted as well as events, so a reading that goes on from
// `consumed` can keep numbering lines as the file does.
struct LineCounts {
    std::size_t consumed = 0;  // bytes up to and including the last line read
    std::size_t lines = 0;     // lines seen up to there
};

// The lines of `text` that count, as read_events reads them: `read(number, line, readable_after,
// last)` for each complete line that is not padding (its number from 0 within `text`, the
// bytes after it within `text`), and with `last` for an unterminated last line that a finished
// log's reader takes, which counts only when `read` says it was an event.
template <class Read>
LineCounts walk_lines(std::string_view text, Tail tail, Read&& read) {
    // Take "a\r\nb", four bytes. The first line is "a", after which consumed is 3 and lines is 1.
    // With Tail::Wait the walk ends there and "b" is left for a later reading; with
    // Tail::TakeIfWhole "b" is offered too, and if `read` accepts it the counts become 4 and 2.
    LineCounts counts;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        if (newline == std::string_view::npos) {
            if (const std::string_view line = text.substr(at); tail == Tail::TakeIfWhole && !is_padding(line)) {
                if (read(counts.lines, line, std::size_t{0}, true)) {
                    counts.consumed = text.size();
                    ++counts.lines;
                }
            }
            break;  // otherwise the tool is still writing this line, or it was torn
        }
        std::string_view line = text.substr(at, newline - at);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Position and counts move on before the line is judged, so padding or a bad line is still
        // consumed and does not come up again.
        at = newline + 1;
        counts.consumed = at;
        ++counts.lines;
        if (!is_padding(line)) {
            // The third argument tells the fast reader how many bytes of the text lie beyond the
            // line, counted from its end without the carriage return: for "a" in "a\r\nb" that is
            // 4 - 1 = 3. An unterminated last line gets 0. The answer of `read` is not needed
            // here, as the line has been counted.
            read(counts.lines - 1, line, text.size() - (line.data() + line.size() - text.data()), false);
        }
    }
    return counts;
}

}  // namespace

ReadEvents read_events(std::string_view text, std::size_t first_line_number,
                       const std::function<void(std::size_t line, const std::string& error)>& on_bad_line,
                       Tail tail) {
    ReadEvents read;
    const LineCounts counts =
        walk_lines(text, tail, [&](std::size_t number, std::string_view line, std::size_t, bool last) {
            auto event = parse_event(line);
            if (!event) {
                // An unterminated line that does not parse is probably still being written, so it
                // is neither reported nor counted.
                if (!last) {
                    // `number` starts at 0 within this text: with first_line_number 1, the third
                    // line is reported as 3.
                    on_bad_line(first_line_number + number, event.error());
                }
                return false;
            }
            read.events.push_back(std::move(*event));
            return true;
        });
    read.consumed = counts.consumed;
    read.lines = counts.lines;
    return read;
}

bool is_fork_info(const CopilotEvent& event) {
    if (event.type != "session.info" || !event.data.is_object()) {
        return false;
    }
    const auto info_type = event.data.find("infoType");
    // Comparing the JSON value itself gives false for a value that is not text, so no type test is
    // needed.
    return info_type != event.data.end() && *info_type == "fork";
}

// Marks the events in front of the fork's note that are stamped earlier than the fork's own start.
// If the fork began at 10:00, an event of 09:59 there is a copy and one of exactly 10:00 is not.
// The start event itself, events with an unreadable time and all those from the note onwards stay
// unmarked, and without a note or a readable start time nothing is marked.
std::vector<bool> parent_copies(const std::vector<CopilotEvent>& events, const CopilotEvent& start_event,
                                std::string_view start_time) {
    std::vector<bool> copies(events.size(), false);
    const auto fork = std::find_if(events.begin(), events.end(), is_fork_info);
    const auto own_start = tessaroke::common::parse_rfc3339_millis(start_time);
    if (fork == events.end() || !own_start) {
        return copies;
    }
    // The copies keep their ids and old times; the fork's own start is rewritten with its new time.
    for (auto event = events.begin(); event != fork; ++event) {
        const auto stamped = tessaroke::common::parse_rfc3339_millis(event->timestamp);
        copies[event - events.begin()] = &*event != &start_event && stamped && *stamped < *own_start;
    }
    return copies;
}

// The pointer leads into `events` and is good only until that vector is changed or replaced.
const CopilotEvent* find_session_start(const std::vector<CopilotEvent>& events) {
    const auto found = std::find_if(events.begin(), events.end(),
                                    [](const CopilotEvent& event) { return event.type == "session.start"; });
    return found == events.end() ? nullptr : &*found;
}

CopilotParser::CopilotParser(Path copilot_home) : copilot_home_(std::move(copilot_home)) {}

// Takes an unterminated last line if it parses, as for a log that is finished.
Result<ParsedSession> CopilotParser::parse_session(const Path& event_log, std::size_t reported_through) const {
    auto text = tessaroke::common::read_regular_file(event_log);
    if (!text) {
        return fail(fmt::format("Failed to read session file: {}", text.error()));
    }
    return TRY(parse_content(event_log, *text, Tail::TakeIfWhole, reported_through)).session;
}

Result<SessionProgress> CopilotParser::parse_content(const Path& event_log, std::string_view content, Tail tail,
                                                     std::size_t reported_through) const {
    ReadEvents read = read_events(
        content, 1,
        [&](std::size_t line, const std::string& error) {
            // Lines up to reported_through were already logged by an earlier reading, such as a
            // convert_in_pieces that gave up, and would otherwise be logged twice.
            if (line > reported_through) {
                log_skipped_line(event_log, line, error);
            }
        },
        tail);
    if (read.events.empty()) {
        return fail(std::string(kNoEventsError));
    }
    const CopilotEvent* start_event = find_session_start(read.events);
    if (!start_event) {
        return fail("No session.start event found");
    }
    auto start = parse_session_start_data(start_event->data);
    if (!start) {
        return fail(fmt::format("Failed to parse session.start data: {}", start.error()));
    }

    // A fork's copies of its parent's history are the parent's; counted here they would count twice.
    const std::vector<bool> copies = parent_copies(read.events, *start_event, start->start_time);
    if (std::find(copies.begin(), copies.end(), true) != copies.end()) {
        // A start copied with its old time would stretch the fork back over its parent's time.
        CopilotEvent& own_start = read.events[static_cast<std::size_t>(start_event - read.events.data())];
        const auto stamped = tessaroke::common::parse_rfc3339_millis(own_start.timestamp);
        // An unreadable stamp is replaced too. The start time is known to be readable here, since
        // parent_copies marks nothing otherwise.
        if (!stamped || stamped < tessaroke::common::parse_rfc3339_millis(start->start_time)) {
            own_start.timestamp = start->start_time;
        }
        // start_event points into the old vector and must not be used after the swap below;
        // `start` holds its own copies. The new list has at least the start event, which is not
        // marked as a copy, so back() further down has something to return.
        std::vector<CopilotEvent> own;
        for (std::size_t i = 0; i < read.events.size(); ++i) {
            if (!copies[i]) {
                own.push_back(std::move(read.events[i]));
            }
        }
        read.events = std::move(own);
    }

    SessionProgress progress;
    progress.consumed = read.consumed;
    progress.lines = read.lines;
    ParsedSession& session = progress.session;
    session.start_time = parse_time(start->start_time);
    session.end_time = parse_time(read.events.back().timestamp);
    // The duration needs both ends, and stays unset when either stamp is unreadable. The end is
    // the stamp of the last event in the log, not the latest of all stamps.
    if (session.start_time && session.end_time) {
        session.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*session.end_time - *session.start_time).count();
    }

    progress.trusted_folders = load_trusted_folders(copilot_home_);
    progress.context_cwd = start->context_cwd;
    // workspace.yaml is read only when the start event names no folder, so yaml_cwd being empty
    // does not mean that the file says nothing.
    if (!progress.context_cwd) {
        progress.yaml_cwd = workspace_cwd(event_log);
    }
    // Paths the tools touched are only a guess, looked at when the log names no folder.
    if (!progress.context_cwd && !progress.yaml_cwd && !progress.trusted_folders.empty()) {
        for (const auto& event : read.events) {
            // The matches from starts and from results are kept apart in the progress, so that
            // which kind of event gave the guess is not lost.
            if ((progress.start_match = match_tool_start(event, progress.trusted_folders))) {
                break;
            }
        }
        if (!progress.start_match) {
            for (const auto& event : read.events) {
                if ((progress.result_match = match_tool_result(event, progress.trusted_folders))) {
                    break;
                }
            }
        }
    }
    // The place and the id have to be settled before the conversion, because each line is written
    // with them.
    SessionPlace place = place_session(progress.context_cwd, progress.yaml_cwd,
                                       progress.start_match ? progress.start_match : progress.result_match,
                                       progress.trusted_folders);
    session.project_name = std::move(place.project_name);
    session.cwd = std::move(place.cwd);
    session.session_id = session_id_of(event_log).value_or(start->session_id);
    converter::append_canonical_lines(read.events, session.session_id, session.cwd, progress.conversion,
                                      session.canonical_content);
    return progress;
}

// An empty optional means that the log must be read whole with parse_content; a Streamed with
// `declined` set means that the sink did not want the session; an error is the sink's or the
// log's. Text may already have gone to the sink when the optional comes back empty, as a fork's
// note can stand after the start.
Result<std::optional<CopilotParser::Streamed>> CopilotParser::convert_in_pieces(const Path& event_log,
                                                                               const tessaroke::common::UniqueFd& fd,
                                                                               Tail tail, const LineSink& sink,
                                                                               std::size_t& reported_through) const {
    Streamed streamed;
    SessionProgress& progress = streamed.progress;
    ParsedSession& session = progress.session;
    bool have_events = false;
    bool found_start = false;
    bool opened = false;
    bool whole = false;  // the log must be read whole after all
    bool sink_failed = false;  // the sink's errors come worded; any other failure of the reading is the log's
    // A copy, because the batch is cleared and the fast reader's views die with its next read,
    // while the end time is worked out after the last line.
    std::string last_timestamp;
    std::vector<CopilotEvent> batch;  // events read and not yet converted
    line_pieces::ScratchText room;
    std::string& out = room.get();
    bool lines_before = false;
    // Besides logging, notes how far the reporting has come, so that a later whole reading can
    // pass over the same lines in silence.
    const auto report = [&](std::size_t line, const std::string& error) {
        log_skipped_line(event_log, line, error);
        reported_through = line;
    };
    // Once the start is read, the place decides every line's folder; false stops the reading.
    const auto open = [&](const CopilotEvent& start_event) -> Result<bool> {
        auto start = parse_session_start_data(start_event.data);
        if (!start) {
            whole = true;  // the whole reading words the error
            return false;
        }
        progress.trusted_folders = load_trusted_folders(copilot_home_);
        progress.context_cwd = start->context_cwd;
        if (!progress.context_cwd) {
            progress.yaml_cwd = workspace_cwd(event_log);
        }
        // parse_content would now search the tool events, which have not been read yet. With no
        // trusted folders that search could find nothing, so the reading goes on with the fallback
        // project.
        if (!progress.context_cwd && !progress.yaml_cwd && !progress.trusted_folders.empty()) {
            whole = true;  // only the tool events, all of them, tell the place
            return false;
        }
        SessionPlace place = place_session(progress.context_cwd, progress.yaml_cwd, std::nullopt, progress.trusted_folders);
        session.project_name = std::move(place.project_name);
        session.cwd = std::move(place.cwd);
        session.session_id = session_id_of(event_log).value_or(start->session_id);
        session.start_time = parse_time(start->start_time);
        auto wanted = sink.open(session);
        // Noted before TRY, which leaves the function on an error; the handling after read_pieces
        // needs it to tell the sink's errors from the log's.
        sink_failed = !wanted;
        if (!TRY(std::move(wanted))) {
            streamed.declined = true;
            return false;
        }
        opened = true;
        return true;
    };
    // Converts the waiting events, then hands the text on once it has reached 262144 bytes, or
    // whatever there is at the end. Until the session is opened the batch is left alone, since its
    // lines would lack the id and folder.
    const auto flush = [&](bool at_end) -> Result<void> {
        if (opened && !batch.empty()) {
            converter::append_canonical_lines(batch, session.session_id, session.cwd, progress.conversion, out,
                                              lines_before);
            batch.clear();
        }
        if (!out.empty() && (at_end || out.size() >= kFlushBytes)) {
            auto written = sink.write(out);
            sink_failed = !written;
            TRY(std::move(written));
            streamed.canonical_bytes += out.size();
            // Once `out` is cleared it no longer shows that lines came before. Without this flag
            // the next run would start with no newline and join its first line to the last one
            // written.
            lines_before = true;
            out.clear();
        }
        return {};
    };
    // One event read the slow way, in its order among those written the fast way; false once
    // the reading stops.
    const auto take_event = [&](CopilotEvent event) -> Result<bool> {
        have_events = true;
        last_timestamp = event.timestamp;
        // The copies of the parent's history stand in front of this note and may be written
        // already, so only a whole reading can leave them out. The fast way declines
        // "session.info", so the note does reach this test.
        if (is_fork_info(event)) {
            whole = true;
            return false;
        }
        // Worked out before found_start changes, so that a second "session.start" is converted
        // like other events and does not open the session again.
        const bool is_start = !found_start && event.type == "session.start";
        found_start = found_start || is_start;
        // The start joins the batch before open runs, behind the events that came earlier. If open
        // then stops the reading, the session is not opened and the batch is not converted.
        batch.push_back(std::move(event));
        if (is_start && !TRY(open(batch.back()))) {
            return false;
        }
        return true;
    };
    // The common events, once the session's place is known, go straight from the fast reader's
    // values to their lines; the rest, and any line the fast way declines, the converter writes.
    const auto take_line = [&](std::string_view line, std::size_t readable_after) -> std::optional<bool> {
        // Before the session is opened there is no id or folder to write into a line, and the
        // start event itself has to go through take_event.
        if (!opened) {
            return std::nullopt;
        }
        const auto event = fast_converter::read_event(line, readable_after);
        if (!event) {
            return std::nullopt;
        }
        // Waiting events come earlier in the log. They must be written first, both for the order
        // of the lines and because they change the conversion state that this event's line depends
        // on.
        if (!batch.empty()) {
            converter::append_canonical_lines(batch, session.session_id, session.cwd, progress.conversion, out,
                                              lines_before);
            batch.clear();
        }
        // A refusal leaves `out` and the state as they were, so the caller can parse the same line
        // again and put the event into the batch.
        if (!fast_converter::append_lines(*event, session.session_id, session.cwd, progress.conversion, out,
                                          lines_before)) {
            return std::nullopt;
        }
        have_events = true;
        last_timestamp.assign(event->timestamp);
        return true;
    };
    // The events of a run of lines; false once the reading stops.
    const auto take = [&](std::string_view text, Tail text_tail) -> Result<bool> {
        // progress.lines still counts only the earlier runs here, so after 40 lines the first one
        // of this run is 41.
        const std::size_t first_line = progress.lines + 1;
        bool stopped = false;
        std::optional<std::string> failure;
        const LineCounts counts = walk_lines(
            text, text_tail, [&](std::size_t number, std::string_view line, std::size_t readable_after, bool last) {
                if (stopped) {
                    // After a stop the rest of this run is still walked, so that the consumed
                    // bytes and lines cover it, but nothing more is converted or reported.
                    return last && parse_event(line).has_value();  // counted as before, not taken
                }
                // Tests whether there is an answer at all: an empty one means that the fast way
                // declined and the line has to be parsed here.
                if (take_line(line, readable_after)) {
                    return true;
                }
                auto event = parse_event(line);
                if (!event) {
                    if (!last) {
                        report(first_line + number, event.error());
                    }
                    return false;
                }
                auto taken = take_event(std::move(*event));
                // An error and a plain stop both end the taking. The error is kept aside because
                // walk_lines has no way to return it, and is given back once the counts are
                // updated.
                if (!taken || !*taken) {
                    if (!taken) {
                        failure = std::move(taken).error();
                    }
                    stopped = true;
                }
                return true;
            });
        const std::string_view used = text.substr(0, counts.consumed);
        // Collects the first kEdgeBytes of what was consumed, over several runs if the first ones
        // are short.
        if (streamed.head.size() < kEdgeBytes) {
            streamed.head.append(used.substr(0, kEdgeBytes - streamed.head.size()));
        }
        // Keeps the last kEdgeBytes consumed across runs. Were that 4, a guard of "abcd" followed
        // by a run "ef" would grow to "abcdef" and be cut to "cdef". Bytes of a line left unread
        // are not in it, as `used` ends where the counts do.
        streamed.guard.append(used.substr(used.size() - std::min(used.size(), kEdgeBytes)));
        streamed.guard.erase(0, streamed.guard.size() - std::min(streamed.guard.size(), kEdgeBytes));
        progress.consumed += counts.consumed;
        progress.lines += counts.lines;
        if (failure) {
            return fail(std::move(*failure));
        }
        if (stopped) {
            return false;
        }
        // Flushing once per run, not per line, lets events that need the slow way gather in the
        // batch and be converted together.
        TRY(flush(false));
        return true;
    };
    line_pieces::Pieces pieces;
    // The caller's `tail` applies only to what is left at the end of the log, so the runs before
    // it are walked with Tail::Wait.
    pieces.lines = [&](std::string_view lines) -> Result<bool> { return take(lines, Tail::Wait); };
    pieces.tail = [&](std::string_view rest) -> Result<void> {
        if (!rest.empty()) {
            TRY(take(rest, tail));
        }
        return {};
    };
    // The sink's own error is passed on unchanged. A line too long for reading in pieces is no
    // failure of the log and asks for the whole reading instead; other errors get the same wording
    // as in parse_session.
    if (auto read = line_pieces::read_pieces(fd, 0, pieces); !read) {
        if (sink_failed) {
            return std::unexpected(std::move(read).error());
        }
        if (read.error() == tessaroke::common::line_too_long_text()) {
            return std::nullopt;
        }
        return fail(fmt::format("Failed to read session file: {}", read.error()));
    }
    // Tested before the checks below, because an early stop leaves their flags unfinished: a log
    // whose first event is a fork's note would otherwise be blamed for having no start.
    if (whole) {
        return std::nullopt;
    }
    // Returned before the last flush, so nothing is written to a sink that turned the session
    // down.
    if (streamed.declined) {
        return streamed;
    }
    if (!have_events) {
        return fail(std::string(kNoEventsError));
    }
    if (!found_start) {
        return fail("No session.start event found");
    }
    // Hands on what is still below the flush size; a short log is written here in one go.
    TRY(flush(true));
    session.end_time = parse_time(last_timestamp);
    if (session.start_time && session.end_time) {
        session.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*session.end_time - *session.start_time).count();
    }
    return streamed;
}

// `line` counts from 1, as an editor shows it.
void log_skipped_line(const Path& event_log, std::size_t line, const std::string& error) {
    providers::common::canonical_sink::log_line(
        kProvider, "WARN", fmt::format("⚠ Skipped unreadable line {} of {}: {}", line, event_log.string(), error));
}

}  // namespace tessaroke::providers::copilot::parser
