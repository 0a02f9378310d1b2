#pragma once
// Where Cursor keeps its agent chats (<chats>/<workspace hash>/<session id>/store.db)
// and which working folder a workspace hash stands for. Nothing here writes anything.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_config.h"
#include "providers/cursor/db.h"
#include "providers/cursor/types.h"
#include "result.h"
#include "sqlite/transaction.h"

namespace tessaroke::providers::cursor {

// Cursor's own folder as the tool itself finds it: $CURSOR_CONFIG_DIR, else
// $XDG_CONFIG_HOME/cursor when that is set, else ~/.cursor.
std::filesystem::path tool_config_root();
// The folder the chats are read from: the configured home directory ("~" expanded) when the
// user set one, else the tool's own. The page fills in the text "~/.cursor" until the user
// changes it, so that text counts as unset.
std::filesystem::path config_root(std::string_view home_directory);
std::filesystem::path chats_dir(std::string_view home_directory);  // config_root(...)/chats
std::filesystem::path chats_dir();  // that of the saved "cursor" configuration
std::filesystem::path projects_dir();  // ~/.cursor/projects

// A chat folder's name as Cursor makes it: a UUID (36 bytes of UTF-8 with a hyphen).
bool is_chat_folder_name(std::string_view name);

// Every chat with a readable metadata row; the working folder when a projects folder name
// gives it. A workspace folder that cannot be listed is skipped with a warning. Fails with
// "Cursor chats directory not found: {path}".
Result<std::vector<types::CursorSession>> discover_sessions(const std::filesystem::path& chats_root = chats_dir());

// The working folder whose MD5 is `workspace_hash`: tried from the names in ~/.cursor/projects
// (each "-" read as "-" or "/"), then, given the chat, from the `file://` workspace URIs of its
// latest root and the paths in its first `<user_info>` preamble.
std::optional<std::string> find_cwd_for_session(std::string_view workspace_hash,
                                                const db::ChatSnapshot* chat = nullptr);

// The chat's record, its working folder resolved, from what was read of it.
types::CursorSession session_of(const std::filesystem::path& chat_folder, const db::ChatSnapshot& chat);

// The store of the first chat folder named `session_id`; "Session not found: {id}".
Result<std::filesystem::path> get_db_path_for_session(std::string_view session_id,
                                                      const std::filesystem::path& chats_root = chats_dir());

// One chat read from its own folder: its record (working folder resolved), its contents, and
// the connection whose read transaction the messages not held are read again from.
struct OpenedChat {
    types::CursorSession session;
    db::ChatSnapshot snapshot;
    std::unique_ptr<db::Connection> connection;
    std::optional<sqlite::Transaction> reading;
};
Result<OpenedChat> read_chat_folder(const std::filesystem::path& chat_folder);

// The projects of the chats, one per name (the newest chat's), newest first.
Result<std::vector<config::ProjectInfo>> scan_projects(const std::filesystem::path& chats_root = chats_dir());

}  // namespace tessaroke::providers::cursor
