#pragma once
// Projects: one row per working folder, with the sessions linked to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaroke::database {

struct ProjectWithCount {
    std::string id;
    std::string name;
    std::optional<std::string> github_repo;
    std::string cwd;
    std::string type;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t session_count = 0;
};

// The id of the project of `cwd`: refreshes an existing row, or inserts one and emits
// "project-updated" with the new id once the transaction has committed.
Result<std::string> insert_or_get_project(std::string_view name, const std::optional<std::string>& github_repo,
                                          std::string_view cwd, std::string_view project_type);
// Most recently updated first.
Result<std::vector<ProjectWithCount>> get_all_projects();
// None when there is no such project (or its row cannot be read).
Result<std::optional<ProjectWithCount>> get_project_by_id(std::string_view project_id);
// Sets the project's updated_at to `at` (epoch milliseconds), as refreshing it at that time
// would: for a caller that linked several sessions to it inside one transaction.
Result<void> touch_project(std::string_view project_id, std::int64_t at);

// Both fail with "Query returned no rows" when the session has no row.
Result<void> attach_session_to_project(std::string_view session_id, std::string_view project_id);
Result<void> update_session_project_name(std::string_view session_id, std::string_view project_name);
// Both of the above as one statement, with the log lines of both; the same error. With a
// `stand_in_folder`, the project the session leaves goes as well when it is a stand-in (type
// "generic", its folder inside `stand_in_folder`) that no session refers to any more.
Result<void> link_session_to_project(std::string_view session_id, std::string_view project_id,
                                     std::string_view project_name, std::string_view stand_in_folder = {});

}  // namespace tessaroke::database
