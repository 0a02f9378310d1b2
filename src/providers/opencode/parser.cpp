#include "providers/opencode/parser.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "common/files.h"
#include "common/names.h"
#include "common/time.h"
#include "common/utf8.h"
#include "project_metadata/project_metadata.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/compaction.h"
#include "providers/common/outcome.h"
#include "providers/common/path_filter.h"
#include "providers/common/placeholders.h"
#include "providers/common/source_signature.h"
#include "providers/opencode/database.h"

namespace tessaroke::providers::opencode::parser {
namespace {

using Path = std::filesystem::path;
namespace path_filter = providers::common::path_filter;

constexpr std::string_view kProvider = "opencode";
constexpr std::string_view kGlobalProject = "global";

bool is_folder(const Path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error) && !error;
}

bool is_file(const Path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && !error;
}

// A folder's entries in byte order of their names, so that ties and listings never depend on
// the file system; entries the listing fails to deliver are passed over. Each keeps the type
// the listing gave, so telling a file from a folder needs no status call of its own.
Result<std::vector<std::filesystem::directory_entry>> sorted_listing(const Path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return fail(error.message());
    }
    std::vector<std::filesystem::directory_entry> entries;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    return entries;
}

Result<std::vector<Path>> sorted_entries(const Path& folder) {
    std::vector<Path> paths;
    for (const auto& entry : TRY(sorted_listing(folder))) {
        paths.push_back(entry.path());
    }
    return paths;
}

bool is_file(const std::filesystem::directory_entry& entry) {
    std::error_code error;
    return entry.is_regular_file(error) && !error;
}

// A record file: extension exactly "json" and a valid UTF-8 stem, which is the record's id.
std::optional<std::string> record_id(const Path& path) {
    if (!path_filter::has_extension(path, "json")) {
        return std::nullopt;
    }
    return path_filter::stem(path);
}

// record_id's rule for a name alone, as a listing gives it.
constexpr std::string_view kRecordSuffix = ".json";
bool is_record_name(std::string_view name) {
    // As std::filesystem reads a name: a dot that begins it starts no extension.
    return name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix) &&
           tessaroke::common::is_valid_utf8(name.substr(0, name.size() - kRecordSuffix.size()));
}

std::int64_t modified_millis(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}


Result<OpenCodeProject> read_project_file(const Path& file) {
    auto text = tessaroke::common::read_utf8_text(file);
    if (!text) {
        return fail(fmt::format("Failed to read project file: {}", text.error()));
    }
    auto project = read_project(*text);
    if (!project) {
        return fail(fmt::format("Failed to parse project JSON: {}", project.error()));
    }
    project->id = record_id(file).value_or(project->id);
    return project;
}

// One message or part of a session as found in either store, read or not.
struct Found {
    std::string id;
    std::string where;  // how a warning names it: a file's path; empty for a row, named by its id
    std::string text;
    std::string read_error;  // set when the record could not be read at all
    std::optional<std::int64_t> fallback_millis;
};

struct SessionRecords {
    std::vector<Found> messages;
    std::map<std::string, std::vector<Found>> parts;  // by message id
    // Of the tree: the folder of each message's part folder, read when the message is, in
    // message order, so that a session's parts are never all held at once.
    std::optional<Path> part_folders;
};

// The rows' records, and where rows added after them start: none when a part's message is not
// among the rows (written between two reads), since rows after it could not complete it.
SessionRecords records_of(RowsAfter rows, std::optional<Continuation>& next) {
    SessionRecords records;
    std::set<std::string> messages;
    if (next) {
        next->messages += rows.messages.size();
        next->parts += rows.parts.size();
        if (!rows.messages.empty()) {
            next->last_message_id = rows.messages.back().id;
        }
        if (!rows.parts.empty()) {
            next->last_part_id = rows.parts.back().id;
        }
    }
    for (auto& row : rows.messages) {
        if (next) {
            next->signature += row_signature(false, row);
        }
        messages.insert(row.id);
        records.messages.push_back({row.id, "", std::move(row.data), "", row.time_created});
    }
    for (auto& row : rows.parts) {
        if (next) {
            next->signature += row_signature(true, row);
        }
        if (!messages.contains(row.owner)) {
            next.reset();
        }
        records.parts[row.owner].push_back({row.id, "", std::move(row.data), "", row.time_created});
    }
    return records;
}

Result<SessionRecords> records_from_database(OpenCodeDatabase& db, const std::string& session_id,
                                             std::optional<Continuation>& next) {
    return records_of(TRY(db.rows_after(session_id, "", "", false)), next);
}

// A record file of an open folder: its text, as read_utf8_text reads it, with its modification
// time from the same open, so no status call of its own is needed.
Result<std::pair<std::string, std::int64_t>> read_record_file(int folder, const std::string& name) {
    const auto file = TRY(tessaroke::common::open_regular_file_at(folder, name));
    std::string content = TRY(tessaroke::common::read_opened_file(file));
    if (!tessaroke::common::is_valid_utf8(content)) {
        return fail("stream did not contain valid UTF-8");
    }
    return std::pair{std::move(content), modified_millis(file.info)};
}

std::vector<Found> files_of(const Path& folder, std::string_view kind) {
    std::vector<Found> found;
    auto files = tessaroke::common::list_regular_files(folder);
    if (!files) {
        // A folder that exists but cannot be listed leaves its records out, said once.
        if (is_folder(folder)) {
            providers::common::canonical_sink::log_line(
                kProvider, "WARN",
                fmt::format("⚠ Left out OpenCode {} folder {}: {}", kind, folder.string(), files.error()));
        }
        return found;
    }
    for (const auto& name : files->names) {
        const auto id = record_id(name);
        if (!id) {
            continue;
        }
        Found record{*id, (folder / name).string(), "", "", std::nullopt};
        if (auto read = read_record_file(files->folder(), name)) {
            record.text = std::move(read->first);
            record.fallback_millis = read->second;
        } else {
            record.read_error = fmt::format("Failed to read {} file: {}", kind, read.error());
        }
        found.push_back(std::move(record));
    }
    return found;
}

SessionRecords records_from_tree(const Path& storage, const std::string& session_id) {
    SessionRecords records;
    records.messages = files_of(storage / "message" / session_id, "message");
    records.part_folders = storage / "part";
    return records;
}

void warn_left_out(std::string_view where, std::string_view error) {
    providers::common::canonical_sink::log_line(kProvider, "WARN",
                                                fmt::format("⚠ Left out OpenCode record {}: {}", where, error));
}

template <typename Record, typename Reader>
std::optional<Record> read_found(const Found& found, Reader reader, std::string_view kind) {
    // A row is named only when it is warned about: most never are.
    const auto where = [&] { return found.where.empty() ? fmt::format("{} {}", kind, found.id) : found.where; };
    if (!found.read_error.empty()) {
        warn_left_out(where(), found.read_error);
        return std::nullopt;
    }
    auto record = reader(found.text);
    if (!record) {
        warn_left_out(where(), fmt::format("Failed to parse {} JSON: {}", kind, record.error()));
        return std::nullopt;
    }
    record->id = found.id;
    return std::move(*record);
}

// The first of the times that can be written as a date-time.
std::pair<std::int64_t, std::string> first_time(std::initializer_list<std::optional<std::int64_t>> candidates) {
    for (const auto& candidate : candidates) {
        if (candidate) {
            if (auto text = tessaroke::common::format_rfc3339_auto_millis(*candidate)) {
                return {*candidate, std::move(*text)};
            }
        }
    }
    return {0, "1970-01-01T00:00:00+00:00"};
}

std::optional<std::int64_t> start_of(const std::optional<OpenCodePartTime>& time) {
    return time ? time->start : std::nullopt;
}
std::optional<std::int64_t> end_of(const std::optional<OpenCodePartTime>& time) {
    return time ? time->end : std::nullopt;
}

// What a "file" part without a name is called: the last component of its address.
std::string file_name_from_url(const std::string& url) {
    const auto slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

namespace placeholders = providers::common::placeholders;
namespace outcome = providers::common::outcome;
namespace compaction = providers::common::compaction;

// A file part; an inline `data:` address is never copied, only its kind and size are told.
OpenCodeJsonLContent file_item(const OpenCodePart& part) {
    if (part.url->starts_with("data:")) {
        const auto data = placeholders::read_data_url(*part.url);
        return OpenCodeJsonLText{"text", placeholders::file(part.filename.value_or("file"), *part.mime,
                                                            data ? std::optional(data->bytes) : std::nullopt)};
    }
    return OpenCodeJsonLFile{"file", part.filename.value_or(file_name_from_url(*part.url)), *part.mime, *part.url};
}

// A line's one content item, moved in: a braced list would copy it, texts and tool input whole.
std::vector<OpenCodeJsonLContent> one_item(OpenCodeJsonLContent item) {
    std::vector<OpenCodeJsonLContent> items;
    items.push_back(std::move(item));
    return items;
}

nlohmann::json usage_of(const OpenCodeTokens& tokens) {
    return nlohmann::json{{"input_tokens", tokens.input},
                          {"output_tokens", tokens.output + tokens.reasoning},
                          {"cache_read_input_tokens", tokens.cache_read},
                          {"cache_creation_input_tokens", tokens.cache_write}};
}

class Assembly {
public:
    // With a `sink`, the lines of each message are handed to it once the message is added
    // (nothing after it changes them) and none are kept.
    Assembly(std::string session_id, std::string cwd, LinesSoFar before = {}, const LineSink* sink = nullptr)
        : session_id_(std::move(session_id)), cwd_(std::move(cwd)), before_(before), sink_(sink) {
        final_ = before_.final_millis;
        first_ = before_.first_millis;
        last_ = before_.last_millis;
    }

    // The lines made so far to the sink, if there is one.
    Result<void> pass_on() {
        if (sink_ == nullptr || lines_.empty()) {
            return {};
        }
        take_times();
        for (auto& line : lines_) {
            TRY((*sink_)(std::move(line)));
        }
        lines_.clear();
        return {};
    }

    // The parts are spent: their texts, inputs and outputs are moved into the lines.
    void add_message(const OpenCodeMessage& message, std::optional<std::int64_t> fallback,
                     std::vector<OpenCodePart>& parts) {
        const auto& t = message.time;
        const auto [millis, timestamp] = first_time({t.created, t.completed, t.initialized, t.updated, fallback});
        const std::size_t first_line = lines_.size();
        std::vector<OpenCodeJsonLContent> content;
        // The message's own time dates its first stretch of content; a stretch after a tool
        // call is dated by its first part that has a time, else by the line before it.
        bool first_stretch = true;
        std::optional<std::int64_t> stretch_start;
        // Texts OpenCode added itself follow the stretch they came in, each a line of its own,
        // so what the person typed stays one line.
        std::vector<std::string> asides;
        const auto flush = [&] {
            if (!content.empty() || !asides.empty()) {
                const auto [at, text] =
                    first_stretch ? std::pair{millis, timestamp}
                                  : first_time({stretch_start, final_millis().value_or(millis)});
                if (!content.empty()) {
                    add_line(at, text, message.role, message.role, std::move(content), message.id);
                }
                for (auto& aside : asides) {
                    add_line(at, text, std::string(kSyntheticType), message.role,
                             one_item(OpenCodeJsonLText{"text", std::move(aside)}), message.id);
                }
                content.clear();
                asides.clear();
            }
            stretch_start.reset();
        };
        // Reasoning and answer never share a line: a line holding reasoning is drawn as such.
        const auto reasoning_changes = [&](bool reasoning) {
            if (!content.empty() && std::holds_alternative<OpenCodeJsonLThinking>(content.back()) != reasoning) {
                flush();
                first_stretch = false;
            }
        };
        for (auto& part : parts) {
            const std::size_t before = content.size();
            if (part.type == "text" && part.text && (part.synthetic || part.ignored)) {
                asides.push_back(std::move(*part.text));
            } else if (part.type == "text" && part.text) {
                reasoning_changes(false);
                content.push_back(OpenCodeJsonLText{"text", std::move(*part.text)});
            } else if (part.type == "reasoning" && part.text && !part.text->empty()) {
                reasoning_changes(true);
                content.push_back(OpenCodeJsonLThinking{"thinking", std::move(*part.text)});
            } else if (part.type == "file" && part.mime && part.url) {
                reasoning_changes(false);
                content.push_back(file_item(part));
            } else if (part.type == "compaction") {
                flush();
                first_stretch = false;
                add_boundary(part, millis, timestamp, message.id);
            } else if (part.type == "patch" && part.files && !part.files->empty() && part.hash) {
                reasoning_changes(false);
                content.push_back(OpenCodeJsonLPatch{"patch", std::move(*part.files), std::move(*part.hash)});
            } else if (part.type == "tool" && part.tool && part.call_id && part.state) {
                // The text before a call stays before it.
                flush();
                first_stretch = false;
                add_tool(part, millis);
            }
            if (content.size() > before && !stretch_start) {
                stretch_start = start_of(part.time);
            }
        }
        flush();
        add_failure(message, first_line, millis);
        describe_reply(message, first_line, millis, timestamp);
        mark_completion(message, first_line, millis);
    }

    OpenCodeParsedSession finish(std::string project_name) && {
        OpenCodeParsedSession session;
        session.session_id = session_id_;
        session.project_name = std::move(project_name);
        session.cwd = cwd_;
        const std::optional<std::int64_t> final_line = final_millis();
        take_times();
        const std::optional<std::int64_t> first = first_;
        const std::optional<std::int64_t> last = last_;
        session.lines = std::move(lines_);
        if (first && last) {
            session.start_time = DateTime(std::chrono::milliseconds(*first));
            session.end_time = DateTime(std::chrono::milliseconds(*last));
            session.duration_ms = *last - *first;
        }
        lines_so_far = {first, last, final_line};
        return session;
    }

    LinesSoFar lines_so_far;  // what finish leaves for lines after these

private:
    std::optional<std::int64_t> final_millis() const { return millis_.empty() ? final_ : std::optional(millis_.back()); }

    // The times of the lines held folded into the session's, and let go.
    void take_times() {
        for (const std::int64_t millis : millis_) {
            first_ = std::min(first_.value_or(millis), millis);
            last_ = std::max(last_.value_or(millis), millis);
        }
        if (!millis_.empty()) {
            final_ = millis_.back();
        }
        millis_.clear();
    }

    // A reply that completed after all its lines began ends with a meta line at that time, so the
    // session's end (its last line) is when its last reply was done, not when it began.
    void mark_completion(const OpenCodeMessage& message, std::size_t first_line, std::int64_t millis) {
        if (!message.time.completed) {
            return;
        }
        std::int64_t latest = millis;
        for (std::size_t i = first_line; i < lines_.size(); ++i) {
            latest = std::max(latest, millis_[i]);
        }
        const auto [at, text] = first_time({message.time.completed});
        if (at != *message.time.completed || at <= latest) {
            return;  // not a time a line can carry, or no later than what is there
        }
        add_line(at, text, std::string(kCompletedType), message.role, {}, message.id);
        lines_.back().metadata = nlohmann::json{{"messageId", message.id}};
    }

    // A reply the model could not give ends with a line saying why, at the time it ended.
    void add_failure(const OpenCodeMessage& message, std::size_t first_line, std::int64_t millis) {
        if (!message.error) {
            return;
        }
        const nlohmann::json& error = *message.error;
        nlohmann::json details = nlohmann::json::object();
        if (error.is_object()) {
            for (const auto& [key, value] : error.items()) {
                if (key != "message" && key != "data") {
                    details[key] = value;
                }
            }
            if (const auto data = error.find("data"); data != error.end() && data->is_object()) {
                for (const auto& [key, value] : data->items()) {
                    if (key != "message" && !details.contains(key)) {
                        details[key] = value;
                    }
                }
            }
        }
        std::string reason = outcome::failure_reason(error).value_or("");
        if (reason.empty()) {
            const auto* name = details.contains("name") ? &details["name"] : details.contains("type") ? &details["type"] : nullptr;
            reason = name != nullptr && name->is_string() ? name->get<std::string>() : "The reply failed";
        }
        std::int64_t latest = millis;
        for (std::size_t i = first_line; i < lines_.size(); ++i) {
            latest = std::max(latest, millis_[i]);
        }
        const auto [at, text] = first_time({std::max(latest, message.time.completed.value_or(latest)), latest});
        add_line(at, text, std::string(kFailedType), message.role, one_item(OpenCodeJsonLText{"text", std::move(reason)}),
                 message.id);
        lines_.back().metadata = nlohmann::json{{"error", std::move(details)}};
    }

    void add_boundary(const OpenCodePart& part, std::int64_t millis, const std::string& timestamp,
                      const std::string& message_id) {
        compaction::Boundary boundary;
        if (part.auto_compaction) {
            boundary.trigger = *part.auto_compaction ? "auto" : "manual";
        }
        add_line(millis, timestamp, "compaction", std::string(compaction::kRole),
                 one_item(OpenCodeJsonLText{"text", std::string(compaction::kBoundaryText)}),
                 part.id.empty() ? message_id : part.id);
        lines_.back().metadata = compaction::boundary_metadata(boundary);
    }

    // A reply's usage goes on its first line only, so however many lines its text, reasoning
    // and tool calls make, it is counted once; every line names the reply and its model. A
    // summary reply's text lines are the compaction's summary.
    void describe_reply(const OpenCodeMessage& message, std::size_t first_line, std::int64_t millis,
                        const std::string& timestamp) {
        if (!message.tokens && !message.model_id && !message.provider_id && !message.summary) {
            return;
        }
        if (message.tokens && first_line == lines_.size()) {
            // Spent on a reply that left nothing to show (cut off): the usage still counts.
            add_line(millis, timestamp, "usage", message.role, {}, message.id);
        }
        for (std::size_t i = first_line; i < lines_.size(); ++i) {
            OpenCodeJsonLEntry& entry = lines_[i];
            std::optional<nlohmann::json>& metadata = entry.metadata;
            if (!metadata) {
                metadata = nlohmann::json::object();
            }
            (*metadata)["messageId"] = message.id;
            if (i == first_line && message.tokens) {
                entry.usage = usage_of(*message.tokens);
                if (message.cost) {
                    (*metadata)["cost"] = *message.cost;
                }
            }
            if (message.provider_id) {
                (*metadata)["providerID"] = *message.provider_id;
            }
            if (message.summary && entry.type == message.role) {
                entry.type = "user";
                entry.message.role = "user";
                compaction::mark_summary(metadata);
            }
            entry.model = message.model_id;
        }
    }

    void add_tool(OpenCodePart& part, std::int64_t message_millis) {
        OpenCodeToolState& state = *part.state;
        const auto [use_millis, use_time] = first_time({start_of(state.time), start_of(part.time), message_millis});
        add_line(use_millis, use_time, "tool_use", "tool",
                 one_item(OpenCodeJsonLToolUse{"tool_use", *part.call_id, std::move(*part.tool),
                                               state.input ? std::move(*state.input) : nlohmann::json(nullptr)}),
                 part.id);
        if (state.child_session) {
            // The sub-agent's work is a session of its own, which names this one its parent.
            lines_.back().metadata = nlohmann::json{{"childSessionId", *state.child_session}};
        }
        std::optional<OpenCodeJsonLToolResult> result;
        // A command that exited with a code other than 0 failed, though the call completed.
        const bool failed = state.status != "completed" || outcome::failed(state.exit_code);
        if (state.output) {
            result = OpenCodeJsonLToolResult{"tool_result", *part.call_id, std::move(*state.output), failed};
        } else if (state.status == "error") {
            // A failed call says why in "error"; it is still the call's result.
            result = OpenCodeJsonLToolResult{"tool_result", *part.call_id, state.error.value_or(""), true};
        }
        if (!result) {
            return;
        }
        const std::optional<std::int64_t> after_use =
            use_millis < std::numeric_limits<std::int64_t>::max() ? std::optional(use_millis + 1) : std::nullopt;
        const auto [result_millis, result_time] =
            first_time({end_of(state.time), end_of(part.time), after_use, use_millis});
        add_line(result_millis, result_time, "tool_result", "tool", one_item(std::move(*result)), *part.call_id);
    }

    void add_line(std::int64_t millis, const std::string& timestamp, const std::string& type, const std::string& role,
                  std::vector<OpenCodeJsonLContent> content, const std::string& uuid) {
        OpenCodeJsonLEntry& entry =
            lines_.emplace_back(OpenCodeJsonLEntry{session_id_, timestamp, type, {role, std::move(content)}, cwd_, uuid});
        if (uuid.empty()) {
            entry.uuid.reset();
        }
        millis_.push_back(millis);
    }

    std::string session_id_;
    std::string cwd_;
    LinesSoFar before_;
    const LineSink* sink_;
    // The lines held and the time of each, apart, so the lines are handed on without a copy.
    std::vector<OpenCodeJsonLEntry> lines_;
    std::vector<std::int64_t> millis_;
    // The earliest, latest and very last times of the lines let go.
    std::optional<std::int64_t> first_;
    std::optional<std::int64_t> last_;
    std::optional<std::int64_t> final_;
};

}  // namespace

bool is_outside_git(const OpenCodeProject& project) {
    return project.id == kGlobalProject || !project_metadata::folder_name(project.worktree);
}

std::string project_name_of(const OpenCodeProject& project, const std::optional<std::string>& directory) {
    if (is_outside_git(project) && directory) {
        if (auto name = project_metadata::folder_name(*directory)) {
            return *name;
        }
    }
    return project_metadata::folder_name(project.worktree).value_or("unknown");
}

std::string working_folder_of(const OpenCodeProject& project, const std::optional<std::string>& directory) {
    return directory && !directory->empty() ? *directory : project.worktree;
}

OpenCodeParser::OpenCodeParser(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

bool OpenCodeParser::has_database() const { return open_database().has_value(); }

std::optional<OpenCodeDatabase> OpenCodeParser::open_database() const {
    std::error_code error;
    if (!std::filesystem::exists(database(), error)) {
        return std::nullopt;
    }
    auto db = OpenCodeDatabase::open(database());
    if (!db) {
        warn_database(db.error());
        return std::nullopt;
    }
    return std::move(*db);
}

void OpenCodeParser::warn_database(const std::string& error) const {
    if (*database_warning_ == error) {
        return;
    }
    *database_warning_ = error;
    providers::common::canonical_sink::log_line(
        kProvider, "WARN", fmt::format("⚠ Reading the OpenCode storage tree without its database: {}", error));
}

Result<std::vector<OpenCodeProject>> OpenCodeParser::get_all_projects() const {
    std::vector<OpenCodeProject> projects;
    std::set<std::string> ids;
    if (auto db = open_database()) {
        // A store that breaks while read hides nothing the tree holds.
        if (auto rows = db->projects()) {
            for (auto& project : *rows) {
                ids.insert(project.id);
                projects.push_back(std::move(project));
            }
        } else {
            warn_database(rows.error());
        }
    }
    const Path folder = storage() / "project";
    if (!is_folder(folder)) {
        return projects;
    }
    auto entries = sorted_entries(folder);
    if (!entries) {
        return fail(fmt::format("Failed to read project directory: {}", entries.error()));
    }
    for (const auto& path : *entries) {
        const auto id = record_id(path);
        if (!id || ids.contains(*id)) {
            continue;
        }
        auto project = read_project_file(path);
        if (!project) {
            std::fprintf(stderr, "Failed to load project from %s: %s\n", path.c_str(), project.error().c_str());
            continue;
        }
        projects.push_back(std::move(*project));
    }
    return projects;
}

Result<std::vector<OpenCodeSession>> OpenCodeParser::get_sessions_for_project(const std::string& project_id) const {
    std::vector<OpenCodeSession> sessions;
    std::optional<OpenCodeDatabase> db = open_database();
    if (db) {
        sessions = TRY(db->sessions_of(project_id));
    }
    if (!tessaroke::common::is_plain_file_name(project_id)) {
        return sessions;
    }
    const Path folder = storage() / "session" / project_id;
    if (!is_folder(folder)) {
        return sessions;
    }
    auto entries = sorted_entries(folder);
    if (!entries) {
        return fail(fmt::format("Failed to read session directory: {}", entries.error()));
    }
    for (const auto& path : *entries) {
        const auto id = record_id(path);
        if (!id) {
            continue;
        }
        // Taken from the database when it holds the session, whatever project it names there.
        if (db && TRY(db->session(*id))) {
            continue;
        }
        OpenCodeSession session;
        session.id = *id;
        session.project_id = project_id;
        // Its folder and time are read when the file reads; a bad file fails when assembled.
        if (auto text = tessaroke::common::read_utf8_text(path)) {
            if (auto record = read_session(*text)) {
                session.directory = record->directory;
                session.parent_id = record->parent_id;
                session.updated = record->updated;
            }
        }
        sessions.push_back(std::move(session));
    }
    return sessions;
}

Result<OpenCodeSession> OpenCodeParser::load_session(const std::string& session_id) const {
    if (auto db = open_database()) {
        if (auto found = TRY(db->session(session_id))) {
            return std::move(*found);
        }
    }
    const Path base = storage() / "session";
    if (!tessaroke::common::is_plain_file_name(session_id) || !is_folder(base)) {
        return fail(fmt::format("Session {} not found", session_id));
    }
    auto folders = sorted_entries(base);
    if (!folders) {
        return fail(fmt::format("Failed to read session base directory: {}", folders.error()));
    }
    for (const auto& folder : *folders) {
        const Path file = folder / (session_id + ".json");
        const std::string project_id = folder.filename().string();
        if (!is_folder(folder) || !is_file(file) || !tessaroke::common::is_valid_utf8(project_id)) {
            continue;
        }
        auto text = tessaroke::common::read_utf8_text(file);
        if (!text) {
            return fail(fmt::format("Failed to read session file: {}", text.error()));
        }
        auto session = read_session(*text);
        if (!session) {
            return fail(fmt::format("Failed to parse session JSON: {}", session.error()));
        }
        session->id = session_id;
        session->project_id = project_id;
        return std::move(*session);
    }
    return fail(fmt::format("Session {} not found", session_id));
}

Result<OpenCodeProject> OpenCodeParser::load_project(const OpenCodeSession& session) const {
    if (auto db = open_database()) {
        if (auto found = TRY(db->project(session.project_id))) {
            return std::move(*found);
        }
    }
    if (!tessaroke::common::is_plain_file_name(session.project_id)) {
        return fail(fmt::format("Project {} not found", session.project_id));
    }
    return read_project_file(storage() / "project" / (session.project_id + ".json"));
}

namespace {

// The message and its parts read, their texts let go unless `spend_parts` is false (a message
// id met again reads its parts again), and its lines added.
Result<void> add_found(Assembly& assembly, Found& found, std::vector<Found>& found_parts, bool spend_parts,
                       std::size_t& unreadable) {
    const auto message = read_found<OpenCodeMessage>(found, read_message, "message");
    std::string().swap(found.text);
    if (!message) {
        ++unreadable;
        return {};
    }
    std::vector<OpenCodePart> parts;
    for (auto& found_part : found_parts) {
        auto part = read_found<OpenCodePart>(found_part, read_part, "part");
        if (spend_parts) {
            std::string().swap(found_part.text);
        }
        if (part) {
            parts.push_back(std::move(*part));
        } else {
            ++unreadable;
        }
    }
    assembly.add_message(*message, found.fallback_millis, parts);
    return assembly.pass_on();
}

OpenCodeParsedSession finished(Assembly assembly, const OpenCodeSession& session, const OpenCodeProject& project,
                               std::size_t unreadable, std::optional<Continuation> next) {
    OpenCodeParsedSession parsed = std::move(assembly).finish(project_name_of(project, session.directory));
    parsed.unreadable = unreadable;
    if (next) {
        next->lines = assembly.lines_so_far;
        next->cwd = *parsed.cwd;
        next->project_name = parsed.project_name;
        parsed.continuation = std::move(next);
    }
    return parsed;
}

// The session's intermediate lines from its records, message by message in id order.
Result<OpenCodeParsedSession> assemble(const std::string& session_id, const OpenCodeSession& session,
                                       const OpenCodeProject& project, SessionRecords records,
                                       std::optional<Continuation> next = std::nullopt, const LineSink* sink = nullptr) {
    Assembly assembly(session_id, working_folder_of(project, session.directory),
                      next ? next->lines : LinesSoFar{}, sink);
    std::size_t unreadable = 0;
    // Each record's text is let go once it is read, so a long session is not held twice, as
    // texts and as lines. The parts of a message id met twice are read at each.
    std::set<std::string_view> ids;
    std::set<std::string_view> repeated;
    for (const auto& found : records.messages) {
        if (!ids.insert(found.id).second) {
            repeated.insert(found.id);
        }
    }
    for (auto& found : records.messages) {
        if (records.part_folders) {
            // Read even for a message that does not read: every part folder is read, in order.
            std::vector<Found> parts = files_of(*records.part_folders / found.id, "part");
            TRY(add_found(assembly, found, parts, true, unreadable));
            continue;
        }
        TRY(add_found(assembly, found, records.parts[found.id], !repeated.contains(found.id), unreadable));
    }
    return finished(std::move(assembly), session, project, unreadable, std::move(next));
}

// The session's lines read from its rows a message at a time, never all held at once, when a
// sink takes them and the rows allow it (StreamedRows); none otherwise.
Result<std::optional<OpenCodeParsedSession>> assemble_streamed(OpenCodeDatabase& db, const std::string& session_id,
                                                               const OpenCodeSession& session,
                                                               const OpenCodeProject& project, const LineSink* sink) {
    if (sink == nullptr) {
        return std::nullopt;
    }
    Assembly assembly(session_id, working_folder_of(project, session.directory), {}, sink);
    std::size_t unreadable = 0;
    const auto rows = TRY(db.stream_messages(session_id, [&](RecordRow message, std::vector<RecordRow> parts) {
        Found found{std::move(message.id), "", std::move(message.data), "", message.time_created};
        std::vector<Found> found_parts;
        found_parts.reserve(parts.size());
        for (auto& part : parts) {
            found_parts.push_back({std::move(part.id), "", std::move(part.data), "", part.time_created});
        }
        return add_found(assembly, found, found_parts, true, unreadable);
    }));
    if (!rows.in_order) {
        return std::nullopt;
    }
    std::optional<Continuation> next;
    if (!rows.orphans) {
        next.emplace();
        next->messages = rows.messages;
        next->parts = rows.parts;
        next->last_message_id = rows.last_message_id;
        next->last_part_id = rows.last_part_id;
        next->signature = rows.signature;
    }
    return finished(std::move(assembly), session, project, unreadable, std::move(next));
}


// An OpenCode 2 session's lines, message by message in seq order. Its rows are never
// continued: a reply is rewritten in place while it streams.
Result<OpenCodeParsedSession> assemble_v2(OpenCodeDatabase& db, const std::string& session_id,
                                          const OpenCodeSession& session, const OpenCodeProject& project,
                                          const LineSink* sink = nullptr) {
    Assembly assembly(session_id, working_folder_of(project, session.directory), {}, sink);
    // Each message is read as its row comes, with its own part rows: the rows are never all held.
    TRY(db.v2_stream(session_id, [&](V2Row row, std::vector<std::string> parts) -> Result<void> {
        auto read = read_v2_message(row.type, row.data, parts, row.data.capacity() - row.data.size());
        std::vector<std::string>().swap(parts);
        std::string().swap(row.data);  // read: not held beside the lines
        if (!read) {
            warn_left_out(fmt::format("message {}", row.id),
                          fmt::format("Failed to parse message JSON: {}", read.error()));
            return {};
        }
        if (!read->shown) {
            return {};
        }
        read->message.id = row.id;
        assembly.add_message(read->message, row.time_created, read->parts);
        return assembly.pass_on();
    }));
    return std::move(assembly).finish(project_name_of(project, session.directory));
}

}  // namespace

Result<OpenCodeParsedSession> OpenCodeParser::parse_session(const std::string& session_id, const LineSink& sink) const {
    const LineSink* const to = sink ? &sink : nullptr;
    const OpenCodeSession session = TRY(load_session(session_id));
    const OpenCodeProject project = TRY(load_project(session));
    SessionRecords records;
    std::optional<Continuation> next;
    bool from_database = false;
    if (auto db = open_database()) {
        from_database = TRY(db->session(session_id)).has_value();
        if (from_database && session.v2) {
            return assemble_v2(*db, session_id, session, project, to);
        }
        if (from_database) {
            if (auto streamed = TRY(assemble_streamed(*db, session_id, session, project, to))) {
                return std::move(*streamed);
            }
            next.emplace();
            records = TRY(records_from_database(*db, session_id, next));
        }
    }
    if (!from_database) {
        records = records_from_tree(storage(), session_id);
    }
    return assemble(session_id, session, project, std::move(records), std::move(next), to);
}

Result<std::optional<OpenCodeParsedSession>> OpenCodeParser::parse_appended(const std::string& session_id,
                                                                            const Continuation& from,
                                                                            OpenCodeDatabase& db) const {
    const auto session = TRY(db.session(session_id));
    if (session && session->v2) {
        return std::nullopt;
    }
    const auto project = session ? TRY(db.project(session->project_id)) : std::nullopt;
    if (!project || working_folder_of(*project, session->directory) != from.cwd ||
        project_name_of(*project, session->directory) != from.project_name) {
        return std::nullopt;
    }
    auto rows = TRY(db.rows_after(session_id, from.last_message_id, from.last_part_id));
    if (rows.counts != RowCounts{from.messages + rows.messages.size(), from.parts + rows.parts.size()}) {
        return std::nullopt;
    }
    std::optional<Continuation> next = from;
    SessionRecords records = records_of(std::move(rows), next);
    if (!next) {
        return std::nullopt;
    }
    return assemble(session_id, *session, *project, std::move(records), std::move(next));
}

Result<OpenCodeParsedSession> OpenCodeParser::parse_listed(const ListedSession& listed, const OpenCodeProject& project,
                                                           OpenCodeDatabase* db, const LineSink& sink) const {
    if (!listed.known) {
        return parse_session(listed.id, sink);
    }
    const LineSink* const to = sink ? &sink : nullptr;
    const ListedSession::Known& known = *listed.known;
    if (!known.from_database) {
        // The project's and the session's files were read with the listing; a row that keeps
        // what the session's files held needs theirs too.
        tessaroke::common::ReadTap::show_if_wanted(storage() / "project" / (project.id + ".json"));
        tessaroke::common::ReadTap::show_if_wanted(storage() / "session" / project.id / (listed.id + ".json"));
        return assemble(listed.id, known.session, project, records_from_tree(storage(), listed.id), std::nullopt, to);
    }
    std::optional<OpenCodeDatabase> opened;
    if (db == nullptr) {
        opened = open_database();
        if (!opened) {
            return parse_session(listed.id, sink);
        }
        db = &*opened;
    }
    if (known.session.v2) {
        return assemble_v2(*db, listed.id, known.session, project, to);
    }
    if (auto streamed = TRY(assemble_streamed(*db, listed.id, known.session, project, to))) {
        return std::move(*streamed);
    }
    std::optional<Continuation> next(std::in_place);
    auto records = TRY(records_from_database(*db, listed.id, next));
    return assemble(listed.id, known.session, project, std::move(records), std::move(next), to);
}

std::optional<std::string> OpenCodeParser::tree_signature(const ListedSession& listed,
                                                          const OpenCodeProject& project) const {
    if (!listed.known || listed.known->from_database) {
        return std::nullopt;
    }
    namespace signature = providers::common::source_signature;
    const Path messages = storage() / "message" / listed.id;
    // The project's values as well as its file: it may come from the database's row.
    std::string signed_files = fmt::format(
        "tree {:?} {:?} {} {} ", project.id, project.worktree,
        signature::of_file(storage() / "project" / (project.id + ".json")),
        signature::of_file(storage() / "session" / project.id / (listed.id + ".json")));
    // The message files signed are those files_of reads; one listing gives both.
    std::vector<std::string> message_files;
    signature::append_folder_at(signed_files, AT_FDCWD, messages.c_str(), messages.native(), is_record_name,
                                &message_files);
    // The part folders of the messages that files_of reads, in the order it reads them, each
    // looked up by its name in the open parts folder.
    const Path parts_path = storage() / "part";
    const auto parts = tessaroke::common::open(parts_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string part_folder = parts_path.native() + '/';
    const std::size_t parts_length = part_folder.size();
    for (const auto& name : message_files) {
        signed_files += ' ';
        if (!parts) {
            signed_files += signature::kNoFiles;
            continue;
        }
        part_folder.resize(parts_length);
        part_folder += std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
        signature::append_folder_at(signed_files, parts->get(), part_folder.c_str() + parts_length, part_folder,
                                    is_record_name);
    }
    return signed_files;
}

Result<std::vector<ProjectSessions>> OpenCodeParser::list_store() const {
    std::vector<ProjectSessions> listing;
    const auto projects = TRY(get_all_projects());
    std::optional<OpenCodeDatabase> db = open_database();
    std::map<std::string, std::vector<ListedSession>> of_database;  // by project id
    std::set<std::string> held;
    if (db) {
        auto all = db->all_sessions();
        if (!all) {
            // Each project then fails, or not, as it would on its own.
            for (const auto& project : projects) {
                auto sessions = get_sessions_for_project(project.id);
                if (!sessions) {
                    listing.push_back({project, fail(sessions.error())});
                    continue;
                }
                std::vector<ListedSession> listed;
                for (auto& session : *sessions) {
                    listed.push_back({session.id, session.directory, std::nullopt});
                }
                listing.push_back({project, std::move(listed)});
            }
            return listing;
        }
        for (auto& session : *all) {
            held.insert(session.id);
            const std::string id = session.id;
            auto directory = session.directory;
            of_database[session.project_id].push_back(
                {id, std::move(directory), ListedSession::Known{std::move(session), true}});
        }
    }
    // A session file found in more than one project folder is read, as load_session reads it,
    // from the first; only there is its record known.
    std::map<std::string, std::string> first_folder;  // session id -> project folder name
    const Path base = storage() / "session";
    if (auto folders = sorted_listing(base)) {
        for (const auto& folder : *folders) {
            const std::string name = folder.path().filename().string();
            std::error_code error;
            if (!folder.is_directory(error) || error || !tessaroke::common::is_valid_utf8(name)) {
                continue;
            }
            for (const auto& entry : sorted_listing(folder.path()).value_or(std::vector<std::filesystem::directory_entry>{})) {
                const auto id = record_id(entry.path());
                if (id && entry.path().filename() == *id + ".json" && is_file(entry)) {
                    first_folder.emplace(*id, name);
                }
            }
        }
    }
    for (const auto& project : projects) {
        std::vector<ListedSession> sessions = std::move(of_database[project.id]);
        const Path folder = base / project.id;
        if (!tessaroke::common::is_plain_file_name(project.id) || !is_folder(folder)) {
            listing.push_back({project, std::move(sessions)});
            continue;
        }
        auto entries = sorted_listing(folder);
        if (!entries) {
            listing.push_back({project, fail(fmt::format("Failed to read session directory: {}", entries.error()))});
            continue;
        }
        for (const auto& entry : *entries) {
            const auto id = record_id(entry.path());
            if (!id || held.contains(*id)) {
                continue;
            }
            ListedSession listed{*id, std::nullopt, std::nullopt};
            if (auto text = tessaroke::common::read_utf8_text(entry.path())) {
                if (auto record = read_session(*text)) {
                    listed.directory = record->directory;
                    const auto first = first_folder.find(*id);
                    if (first != first_folder.end() && first->second == project.id) {
                        record->id = *id;
                        record->project_id = project.id;
                        listed.known = ListedSession::Known{std::move(*record), false};
                    }
                }
            }
            sessions.push_back(std::move(listed));
        }
        listing.push_back({project, std::move(sessions)});
    }
    return listing;
}

std::optional<std::string> OpenCodeParser::find_project_of_session(const std::string& session_id) const {
    if (auto db = open_database()) {
        if (auto found = db->session(session_id); found && *found) {
            return (*found)->project_id;
        }
    }
    auto folders = sorted_entries(storage() / "session");
    if (!tessaroke::common::is_plain_file_name(session_id) || !folders) {
        return std::nullopt;
    }
    for (const auto& folder : *folders) {
        const std::string project_id = folder.filename().string();
        if (tessaroke::common::is_valid_utf8(project_id) && is_file(folder / (session_id + ".json"))) {
            return project_id;
        }
    }
    return std::nullopt;
}

std::optional<std::string> OpenCodeParser::get_session_for_part(const std::filesystem::path& part_file) const {
    const std::string message_id = part_file.parent_path().filename().string();
    if (!tessaroke::common::is_plain_file_name(message_id) || !tessaroke::common::is_valid_utf8(message_id)) {
        return std::nullopt;
    }
    auto folders = sorted_entries(storage() / "message");
    if (!folders) {
        return std::nullopt;
    }
    for (const auto& folder : *folders) {
        const std::string session_id = folder.filename().string();
        if (tessaroke::common::is_valid_utf8(session_id) && is_file(folder / (message_id + ".json"))) {
            return session_id;
        }
    }
    return std::nullopt;
}

}  // namespace tessaroke::providers::opencode::parser
