#pragma once
// The OpenCode store reader: the database <data>/opencode.db and the JSON tree <data>/storage
// that older versions wrote (and that an upgrade copies into the database once, leaving the
// files). Both give the same records; a session found in both is taken from the database.
// Names come from the layout: ids are row ids or file names, a session's project is its row's
// project or its folder under session/, a part's message is its row's or its folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/opencode/database.h"
#include "providers/opencode/jsonl.h"
#include "providers/opencode/records.h"
#include "result.h"

namespace tessaroke::providers::opencode::parser {

using DateTime = std::chrono::system_clock::time_point;

// What the lines converted so far leave for the lines after them.
struct LinesSoFar {
    std::optional<std::int64_t> first_millis;  // the earliest line's
    std::optional<std::int64_t> last_millis;   // the latest line's
    std::optional<std::int64_t> final_millis;  // the very last line's
};

// Where the lines of a session the database holds end: what reading only the rows added after
// them needs.
struct Continuation {
    std::string cwd;
    std::string project_name;
    std::string last_message_id;  // the greatest id read; empty: none
    std::string last_part_id;
    std::uint64_t messages = 0;  // rows read
    std::uint64_t parts = 0;
    std::uint64_t signature = 0;  // the sum of the row signatures of the rows read
    LinesSoFar lines;
};

// Takes each intermediate line of a session, in order, once nothing read later can change it,
// so that a long session is never held whole as lines. Its error ends the reading with it.
using LineSink = std::function<Result<void>(OpenCodeJsonLEntry)>;

struct OpenCodeParsedSession {
    std::string session_id;
    std::string project_name;
    // The intermediate lines (make_text gives their text); none when they went to a LineSink.
    std::vector<OpenCodeJsonLEntry> lines;
    std::optional<std::string> cwd;
    std::optional<DateTime> start_time;  // the earliest line
    std::optional<DateTime> end_time;    // the latest line
    std::optional<std::int64_t> duration_ms;
    // Set when the lines came from the database and rows added later can continue them.
    std::optional<Continuation> continuation;
    // Record files of the tree that did not read (most often: caught while OpenCode rewrote
    // them) and were left out.
    std::size_t unreadable = 0;
};

// Whether the project holds sessions outside git: project "global", or a worktree with no last
// component ("/").
bool is_outside_git(const OpenCodeProject& project);
// The project name of a session: the last component of its project's worktree (trailing "/"
// passed over); for a session outside git the last component of its own folder. "unknown"
// when there is none or it is not valid UTF-8.
std::string project_name_of(const OpenCodeProject& project, const std::optional<std::string>& directory);
// The working folder of a session: its own folder, else its project's worktree.
std::string working_folder_of(const OpenCodeProject& project, const std::optional<std::string>& directory);

// A session as a scan lists it. `known` holds its record and project when they are already
// read, so parsing it needs no further look-up; without it the session is parsed by its id.
struct ListedSession {
    std::string id;
    std::optional<std::string> directory;  // what its record says, when it reads
    struct Known {
        OpenCodeSession session;
        bool from_database = false;
    };
    std::optional<Known> known;
};

// A project of the store and its sessions, or why they cannot be listed.
struct ProjectSessions {
    OpenCodeProject project;
    Result<std::vector<ListedSession>> sessions;
};

class OpenCodeParser {
public:
    // `data_folder` holds opencode.db, storage/, or both.
    explicit OpenCodeParser(std::filesystem::path data_folder);

    const std::filesystem::path& data_folder() const { return data_folder_; }
    std::filesystem::path storage() const { return data_folder_ / "storage"; }
    std::filesystem::path database() const { return data_folder_ / "opencode.db"; }
    // Whether opencode.db is there and reads; one that does not (a special file, empty, cut
    // short, not a database) is named in a WARN and the tree is read as if it were absent.
    bool has_database() const;
    std::optional<OpenCodeDatabase> open_database() const;

    // Projects of the database, then those of the tree it lacks, by id. A project file that
    // cannot be read is reported on standard error and passed over. Errors: "Failed to read
    // project directory: {e}", or the database's text.
    Result<std::vector<OpenCodeProject>> get_all_projects() const;
    // The project's sessions of the database, then those of the tree it lacks. Errors:
    // "Failed to read session directory: {e}", or the database's text.
    Result<std::vector<OpenCodeSession>> get_sessions_for_project(const std::string& project_id) const;
    // The session record, from the database when it is there. "Session {id} not found",
    // "Failed to read session file: {e}", "Failed to parse session JSON: {e}".
    Result<OpenCodeSession> load_session(const std::string& session_id) const;
    // "Failed to read project file: {e}", "Failed to parse project JSON: {e}", or "Project
    // {id} not found" when the database has no such row.
    Result<OpenCodeProject> load_project(const OpenCodeSession& session) const;

    // All messages and parts of the session in id order, as intermediate lines (to `sink`, when
    // one is given). A message or part record that cannot be read is left out with a WARN naming it.
    Result<OpenCodeParsedSession> parse_session(const std::string& session_id, const LineSink& sink = {}) const;

    // Every project and its sessions, as get_all_projects and get_sessions_for_project give
    // them, but the database read with one query per table and the tree listed once.
    Result<std::vector<ProjectSessions>> list_store() const;
    // What the conversion of a session listed from the tree (known, not from the database) is
    // made from, as source_signature tells it: its project's worktree and file, its own file,
    // its message files and each message's part files. None for any other session.
    std::optional<std::string> tree_signature(const ListedSession& listed, const OpenCodeProject& project) const;

    // The session as parse_session(listed.id, sink) gives it; `db` serves a session the
    // database holds (absent: one is opened).
    Result<OpenCodeParsedSession> parse_listed(const ListedSession& listed, const OpenCodeProject& project,
                                               OpenCodeDatabase* db, const LineSink& sink = {}) const;

    // The lines of the messages added since `from` was left (times and continuation cover the
    // whole session), or nothing when the session cannot be continued so: its project or
    // folder changed, a row it had was removed, or a new part belongs to an earlier message.
    // Edits of rows already read are the caller's to notice (by `signature`). The caller then
    // parses it whole.
    Result<std::optional<OpenCodeParsedSession>> parse_appended(const std::string& session_id, const Continuation& from,
                                                                OpenCodeDatabase& db) const;

    // The project a session belongs to, by its row or by the folder holding its file, without
    // reading the file (which OpenCode may be rewriting).
    std::optional<std::string> find_project_of_session(const std::string& session_id) const;

    // The session of a part file of the tree: the message folder that holds the part's message.
    std::optional<std::string> get_session_for_part(const std::filesystem::path& part_file) const;

private:
    void warn_database(const std::string& error) const;

    std::filesystem::path data_folder_;
    // The database failure last reported, so a scan names a broken file once, not per session.
    std::shared_ptr<std::string> database_warning_ = std::make_shared<std::string>();
};

}  // namespace tessaroke::providers::opencode::parser
