#pragma once
// Session rows: the insert of a newly seen session, the update of a changed one, and the
// lookup of a session's recorded git fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "result.h"

namespace tessaroke::database {

// A session seen for the first time. The views are borrowed for the call.
struct NewSession {
    std::string_view provider;
    std::string_view project_name;
    std::string_view session_id;
    std::string_view file_name;
    std::string_view file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> file_hash;
    std::optional<DateTime> session_start_time;
    std::optional<DateTime> session_end_time;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> cwd;
    std::optional<std::string> git_branch;
    std::optional<std::string> first_commit_hash;
    std::optional<std::string> latest_commit_hash;
    // What a scan converted the session from, and the project it found it in; absent for a
    // live detection, whose conversion the next scan does not take for granted.
    std::optional<std::string> source_signature;
    std::optional<std::string> source_project;
    // The project the row is linked to from the start, when the caller knows it already.
    std::optional<std::string_view> project_id;
};

// Inserts a new row; returns its id. A session id already present fails with SQLite's
// "UNIQUE constraint failed: ..." error. Emits "session-updated", and "session-completed"
// when an end time is given.
Result<std::string> insert_session(const NewSession& session);

// The new facts of a session whose transcript changed. The views are borrowed for the call.
struct SessionUpdate {
    std::string_view session_id;
    // The provider whose transcript this is; empty for an update of whichever row has the id.
    std::string_view provider;
    std::string_view file_name;
    std::string_view file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> file_hash;
    std::optional<DateTime> session_start_time;
    std::optional<DateTime> session_end_time;
    std::optional<std::string> cwd;
    std::optional<std::string> git_branch;
    // The first commit a row that has none takes (absent: the latest commit), such as the one
    // the transcript records the session starting from.
    std::optional<std::string> first_commit_hash;
    std::optional<std::string> latest_commit_hash;
    // Replace the recorded ones: an update without them leaves none.
    std::optional<std::string> source_signature;
    std::optional<std::string> source_project;
};

// Refreshes a row after its transcript changed and marks it for a new upload: the first
// start, cwd and first commit stay; end, size, hash, branch, latest commit and the source
// signature follow the update. Emits "session-updated", and "session-completed" when the row first gets an end
// time. A session id with no row fails with "Query returned no rows" and emits nothing. A row of
// the id that another provider recorded is left as it is: the update fails and names both files,
// since one row cannot hold two transcripts (nor one transcript another's upload).
Result<void> update_session(const SessionUpdate& update);

struct SessionGitFields {
    std::optional<std::string> git_branch;
    std::optional<std::string> first_commit_hash;
    std::optional<std::string> latest_commit_hash;
};

// The recorded git fields of a session, on a connection the caller holds (inside
// `with_connection_mut`). No row: "Query returned no rows".
Result<SessionGitFields> read_session_git_fields(Connection& connection, std::string_view session_id);
// The same lookup, run through `with_connection_mut`.
Result<SessionGitFields> get_session_git_fields(std::string_view session_id);

// Where a session's row files it: its provider, canonical file and working folder.
struct SessionPlace {
    std::string provider;
    std::string file_path;
    std::optional<std::string> cwd;
};

// The place the session's row records; nothing when it has no row.
Result<std::optional<SessionPlace>> get_session_place(std::string_view session_id);

// A row whose source signature is recorded: what a scan needs to tell that the session is
// unchanged and to hand it on without converting it again.
struct RecordedSource {
    std::string session_id;
    std::string signature;
    std::string project;  // the project the scan found the session in
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> start_millis;
    std::optional<std::int64_t> end_millis;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> cwd;
    std::optional<std::string> git_branch;
};

// The provider's rows that record a source signature, in no particular order.
Result<std::vector<RecordedSource>> get_recorded_sources(std::string_view provider);

// Sets the provider's row's source signature, changing nothing else (its upload mark stays);
// kNoRowsText when there is no such row.
Result<void> set_source_signature(std::string_view provider, std::string_view session_id, std::string_view signature);

// The session ids of the provider's rows, in no particular order.
Result<std::vector<std::string>> get_session_ids(std::string_view provider);

// A session that is to be known by another id. The views are borrowed for the call.
struct SessionMove {
    std::string_view provider;
    std::string_view from;
    std::string_view to;
    std::string_view file_name;  // the canonical file's, under the new id
    std::string_view file_path;
};

// Moves the provider's row of `from`, with all that is stored for the session under its id
// (upload state, project, analyses, metrics, assessments), to `to`, naming the canonical file
// given: one transaction. False, changing nothing, when the provider has no row of `from`;
// fails, changing nothing, when `to` has a row already (one row cannot hold two sessions).
Result<bool> move_session(const SessionMove& move);

}  // namespace tessaroke::database
