/*
 * Keeps the table of projects and the links from sessions to them. A project is known by its
 * working folder: insert_or_get_project turns a folder into an id, which the linking functions
 * then store on a session. Each operation takes the connection lock first, and those that run
 * several dependent statements put them in one transaction, committed before anything is logged or
 * announced. Reads share one SELECT that also counts each project's sessions.
 */
#include "database/projects.h"

#include <fmt/format.h>

#include "common/time.h"
#include "common/uuid.h"
#include "database/connection.h"

namespace tessaroke::database {
namespace {

// The left join keeps projects without sessions, and COUNT(s.id) gives them 0 where COUNT(*) would
// give 1. Callers append their clauses right after the trailing space and must group by p.id, or
// all projects collapse into one row.
constexpr std::string_view kProjectColumns =
    "SELECT p.id, p.name, p.github_repo, p.cwd, p.type, p.created_at, p.updated_at, "
    "COUNT(s.id) as session_count FROM projects p LEFT JOIN agent_sessions s ON p.id = s.project_id ";

// Columns are read by position, in the order of kProjectColumns. The count comes from COUNT and so
// is never NULL.
Result<ProjectWithCount> read_project(const Statement& row) {
    ProjectWithCount out;
    out.id = TRY(row.text(0));
    out.name = TRY(row.text(1));
    out.github_repo = TRY(row.optional_text(2));
    out.cwd = TRY(row.text(3));
    out.type = TRY(row.text(4));
    out.created_at = TRY(row.integer(5));
    out.updated_at = TRY(row.integer(6));
    out.session_count = TRY(row.integer(7));
    return out;
}

// The folder is compared as exact text, so "/a/b" and "/a/b/" are two projects. The unique cwd
// allows at most one match.
Result<std::optional<std::string>> find_project(Connection& connection, std::string_view cwd) {
    auto statement = TRY(connection.prepare("SELECT id FROM projects WHERE cwd = ?"));
    TRY(statement.bind_all({std::string(cwd)}));
    if (!TRY(statement.step())) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(TRY(statement.text(0)));
}

// The GROUP BY matters even for one id: without it an aggregate query yields a row of NULLs with
// count 0 for an unknown project, instead of no row.
Result<std::optional<ProjectWithCount>> query_project(Connection& connection, std::string_view project_id) {
    auto statement = TRY(connection.prepare(fmt::format("{}WHERE p.id = ? GROUP BY p.id", kProjectColumns)));
    TRY(statement.bind_all({std::string(project_id)}));
    if (!TRY(statement.step())) {
        return std::optional<ProjectWithCount>();
    }
    return std::optional<ProjectWithCount>(TRY(read_project(statement)));
}

// Single-row updates keyed by session id report a missing row instead of success.
Result<void> update_one_session(std::string_view sql, std::vector<SqlValue> values) {
    auto guard = TRY(detail::connected());
    // SQLite counts matched rows even when the new value equals the old, so setting the same value
    // again is not reported as a missing row.
    const auto changed = TRY(guard.connection()->execute(sql, values));
    if (changed == 0) {
        return fail(std::string(kNoRowsText));
    }
    return {};
}

}  // namespace

// For a known folder this also refreshes the row: name, repository, type and updated_at are
// overwritten, while id, cwd and created_at stay.
Result<std::string> insert_or_get_project(std::string_view name, const std::optional<std::string>& github_repo,
                                          std::string_view cwd, std::string_view project_type) {
    auto guard = TRY(detail::connected());
    Connection& connection = *guard.connection();
    auto transaction = TRY(Transaction::begin(connection));
    // Read once, so a new row's created_at and updated_at are equal.
    const std::int64_t now = common::now_millis();

    // A failed lookup leads to the insert, which then fails on the unique cwd if it exists.
    const auto found = find_project(connection, cwd).value_or(std::nullopt);
    std::string id;
    if (found) {
        id = *found;
        TRY(connection.execute("UPDATE projects SET name = ?, github_repo = ?, type = ?, updated_at = ? WHERE id = ?",
                               {std::string(name), sql_value(github_repo), std::string(project_type), now, id}));
    } else {
        id = common::new_uuid_v4();
        TRY(connection.execute(
            "INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, std::string(name), sql_value(github_repo), std::string(cwd), std::string(project_type), now, now}));
    }
    TRY(transaction.commit());

    // Only a new project raises the event; a refresh of an existing one is just logged.
    if (found) {
        detail::log("DEBUG", fmt::format("↻ Updated project {} ({})", name, id));
    } else {
        detail::log("INFO", fmt::format("✓ Inserted project {} ({})", name, id));
        // Announced only once the row is committed, so a listener that reads it finds it.
        detail::emit("project-updated", id);
    }
    return id;
}

// An unknown id changes nothing and still succeeds, unlike the session updates. The time is stored
// as given, even if it is earlier than the present one, and decides the project's place in
// get_all_projects.
Result<void> touch_project(std::string_view project_id, std::int64_t at) {
    auto guard = TRY(detail::connected());
    TRY(guard.connection()->execute("UPDATE projects SET updated_at = ? WHERE id = ?", {at, std::string(project_id)}));
    return {};
}

// Most recently updated first, and empty when there are no projects. One unreadable row fails the
// whole list, whereas get_project_by_id reports it as not found.
Result<std::vector<ProjectWithCount>> get_all_projects() {
    auto guard = TRY(detail::connected());
    auto statement =
        TRY(guard.connection()->prepare(fmt::format("{}GROUP BY p.id ORDER BY p.updated_at DESC", kProjectColumns)));
    std::vector<ProjectWithCount> projects;
    while (TRY(statement.step())) {
        projects.push_back(TRY(read_project(statement)));
    }
    return projects;
}

Result<std::optional<ProjectWithCount>> get_project_by_id(std::string_view project_id) {
    auto guard = TRY(detail::connected());
    return query_project(*guard.connection(), project_id).value_or(std::nullopt);
}

// Leaves the session's project_name as it was and does not check that the project exists;
// link_session_to_project sets both columns together.
Result<void> attach_session_to_project(std::string_view session_id, std::string_view project_id) {
    TRY(update_one_session("UPDATE agent_sessions SET project_id = ? WHERE session_id = ?",
                           {std::string(project_id), std::string(session_id)}));
    detail::log("DEBUG", fmt::format("↻ Attached session {} to project {}", session_id, project_id));
    return {};
}

// Changes the name kept on the session row, not the one in projects.
Result<void> update_session_project_name(std::string_view session_id, std::string_view project_name) {
    TRY(update_one_session("UPDATE agent_sessions SET project_name = ? WHERE session_id = ?",
                           {std::string(project_name), std::string(session_id)}));
    detail::log("DEBUG", fmt::format("↻ Updated project_name for session {} to '{}'", session_id, project_name));
    return {};
}

Result<void> link_session_to_project(std::string_view session_id, std::string_view project_id,
                                     std::string_view project_name, std::string_view stand_in_folder) {
    if (stand_in_folder.empty()) {
        TRY(update_one_session("UPDATE agent_sessions SET project_id = ?, project_name = ? WHERE session_id = ?",
                               {std::string(project_id), std::string(project_name), std::string(session_id)}));
    } else {
        auto guard = TRY(detail::connected());
        Connection& connection = *guard.connection();
        auto transaction = TRY(Transaction::begin(connection));
        // The old project id must be read before the update overwrites it. It stays empty for a
        // session without a project and for an unknown session; the latter is caught by the row
        // count below.
        auto previous = TRY(connection.prepare("SELECT project_id FROM agent_sessions WHERE session_id = ?"));
        TRY(previous.bind_all({std::string(session_id)}));
        std::optional<std::string> left;
        if (TRY(previous.step())) {
            left = TRY(previous.optional_text(0));
        }
        const auto changed =
            TRY(connection.execute("UPDATE agent_sessions SET project_id = ?, project_name = ? WHERE session_id = ?",
                                   {std::string(project_id), std::string(project_name), std::string(session_id)}));
        if (changed == 0) {
            return fail(std::string(kNoRowsText));
        }
        // A session that names its folder leaves the stand-in it was kept under; an empty one
        // would stay listed as a project of its own.
        std::int64_t removed = 0;
        if (left && *left != project_id) {
            // Runs after the update, as otherwise this session would still count as belonging to
            // the old project. The folder test is a prefix match: for "/x/stand", substr(cwd, 1,
            // 8) of "/x/stand/p1" is equal. Unlike LIKE, it takes % and _ in a path literally.
            removed = TRY(connection.execute(
                "DELETE FROM projects WHERE id = ? AND type = 'generic' AND substr(cwd, 1, length(?)) = ? "
                "AND NOT EXISTS (SELECT 1 FROM agent_sessions WHERE project_id = ?)",
                {*left, std::string(stand_in_folder), std::string(stand_in_folder), *left}));
        }
        TRY(transaction.commit());
        // Reported only after the commit, when the removal is final.
        if (removed > 0) {
            detail::log("INFO", fmt::format("✓ Removed stand-in project {}: no session is left in it", *left));
        }
    }
    detail::log("DEBUG", fmt::format("↻ Attached session {} to project {}", session_id, project_id));
    detail::log("DEBUG", fmt::format("↻ Updated project_name for session {} to '{}'", session_id, project_name));
    return {};
}

}  // namespace tessaroke::database
