#pragma once
// Where a Gemini CLI session ran and which projects the tool keeps: the working folder worked
// out from a session and its project folder, the session files of a chats folder, and the
// project listing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/provider_config.h"
#include "providers/gemini/parser.h"
#include "result.h"

namespace tessaroke::providers::gemini::utils {

// Lower-case hexadecimal SHA-256 of the text, as "projectHash" holds it.
std::string project_hash_of(std::string_view path);

// The path, or the nearest of its ancestors, whose hash is `hash`; tried as written first (a
// trailing "/" included), then folder by folder upwards, never the root.
std::optional<std::string> find_matching_path(std::string_view path, std::string_view hash);

// The path-like words of lines that mention "/Users/", "/home/" or "C:\", in order, taken as
// written; on a line with "---" only the text after its first "---".
std::vector<std::string> extract_candidate_paths_from_content(std::string_view text);

// The session's working folder: the project folder's recorded root when its hash is `hash`,
// then the workspace folders the session names, then the paths its messages mention (tool
// arguments, thought descriptions, text; first message first); nothing when none matches.
// `known_folders` (those the user's Gemini files name) are tried after the workspace folders,
// before the text search.
std::optional<std::string> infer_cwd_from_session(const parser::GeminiSession& session, std::string_view hash,
                                                  const std::optional<std::string>& project_root = std::nullopt,
                                                  const std::vector<std::string>& known_folders = {});

// The working folder one message names, as infer_cwd_from_session looks for it in each.
std::optional<std::string> cwd_from_message(const parser::GeminiMessage& message, std::string_view hash);

// The folders a Gemini root names: the keys of projects.json's "projects", the keys of
// trustedFolders.json, and the recorded roots of its project folders. Files that do not read
// name none.
std::vector<std::string> known_project_folders(const std::filesystem::path& gemini_root);

// An id as the tool spells it in a file name: every character outside [A-Za-z0-9_-] is "_".
std::string file_name_of_id(std::string_view id);

// The id of the session a session file holds: the "sessionId" of its header (a log's first
// line, a legacy document's top level) when that is a plain file-name component, else the
// file's stem. Scan and watcher both take a session's id from here, so it keeps one id. A
// document's head is enough when its id comes first, as the tool writes it.
std::string session_id_of_file(const std::filesystem::path& file);

// Sessions were once known by their file's stem. A session recorded so (the provider's row of
// the stem's id, with `recorded_ids` holding the provider's recorded ids when the caller has
// looked them up) moves to `session_id`: its row, with all that is stored for it, and its
// canonical file, renamed beside itself. Nothing to do when the id is the stem or no such row
// is there; a move that fails is logged and leaves the session where it was. False when the
// move could not be settled (the database unreadable, the move failed): worth another try.
bool move_file_name_session(const std::filesystem::path& file, const std::string& session_id,
                            const std::unordered_set<std::string>* recorded_ids = nullptr);

// Whether a file name is a sub-agent log's (extension "json" or "jsonl", not hidden).
bool is_sub_agent_file_name(const std::filesystem::path& path);

// The sub-agent logs in a session's folder, by name: "X.jsonl", and "X.json" where no
// "X.jsonl" is beside it. Nothing when the folder is missing.
std::vector<std::filesystem::path> sub_agent_files(const std::filesystem::path& folder);

// The path's last component; "Could not extract project name from path" for a root, a path
// ending in "..", or a name that is not UTF-8.
Result<std::string> get_project_name_from_path(std::string_view path);

// The absolute path the tool recorded in a project folder's ".project_root", when there is one.
std::optional<std::string> read_project_root(const std::filesystem::path& project_folder);

// "gemini-" and the first 8 characters of the folder name (all of it when shorter).
std::string fallback_project_name(std::string_view folder_name);

// The session files directly in a chats folder, in listing order: names "session-*.json" and
// "session-*.jsonl" (valid UTF-8), and of "X.json" beside "X.jsonl" only the latter, since a
// resumed legacy session continues in the log. Nothing when the folder cannot be listed.
std::vector<std::filesystem::path> session_files(const std::filesystem::path& chats_folder);

// Whether a file name is a session file's ("session-…" with extension "json" or "jsonl").
bool is_session_file_name(const std::filesystem::path& path);

// The projects of a Gemini CLI home ("~" expanded), newest first: one per folder of <home>/tmp
// ("bin" aside), its `path` the folder name, its name from the registry, the folder's recorded
// root or its sessions, else the fallback name. Errors: "Gemini home directory not found: {}",
// "Failed to read tmp directory: {}".
Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory);

}  // namespace tessaroke::providers::gemini::utils
