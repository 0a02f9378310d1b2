/*
 * Walks the chats folder two levels down, workspace hash and then session id, and turns each
 * store.db into a session record or a project entry. The listing step passes on only stores that
 * are regular files, and the public functions open those through the db module. A workspace
 * folder's name is an MD5 that cannot be turned back into a path, so possible paths are hashed
 * until one gives the same digest: names from the projects folder first, then paths the chat
 * itself recorded. One bad chat or workspace is logged and passed over, while a missing chats
 * folder fails the whole call.
 */
#include "providers/cursor/discovery.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/hex.h"
#include "common/time.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"

namespace tessaroke::providers::cursor {
namespace {

using Path = std::filesystem::path;
constexpr std::string_view kTarget = "tessaroke::providers::cursor::discovery";
// What the provider page fills in for Cursor's home until the user changes it.
constexpr std::string_view kDefaultHome = "~/.cursor";
// Each hyphen of a projects folder name may have been "-" or "/": at most 2^10 readings.
constexpr std::size_t kMaxHyphenChoices = 10;

// An error during the check, such as a denied permission, counts as "not there", so callers need
// no second error path.
bool path_exists(const Path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

// Follows symbolic links, so a link to a folder counts as a folder. An entry whose type cannot be
// read counts as none.
bool is_directory(const std::filesystem::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error) && !error;
}

// The folders in `folder`, in listing order; the listing's error when it cannot be read.
Result<std::vector<Path>> subfolders(const Path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return fail(error.message());
    }
    std::vector<Path> found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return fail(error.message());
        }
        if (is_directory(*it)) {
            found.push_back(it->path());
        }
    }
    return found;
}

// Bytes that are not UTF-8 are replaced, so the result is fit for ids and logs but may not lead
// back to the folder. Keep the path itself for opening files.
std::string name_of(const Path& path) { return tessaroke::common::lossy_utf8(path.filename().string()); }

// The path is kept as listed, for file access, beside the hash as text, for comparing with
// digests.
struct ChatFolder {
    Path folder;
    std::string workspace_hash;
};

// Every chat folder holding a store.db. An unreadable workspace folder hides only its own chats.
Result<std::vector<ChatFolder>> chat_folders(const Path& root) {
    if (!path_exists(root)) {
        return fail(fmt::format("Cursor chats directory not found: {}", root.string()));
    }
    std::vector<ChatFolder> chats;
    for (const auto& workspace : TRY(subfolders(root))) {
        // The error is examined here instead of passed on with TRY, so one locked workspace folder
        // does not end the listing of the others.
        auto inside = subfolders(workspace);
        if (!inside) {
            logging::app_warn(kTarget, fmt::format("Skipping unreadable Cursor workspace folder {}: {}",
                                                   workspace.string(), inside.error()));
            continue;
        }
        for (const auto& chat : *inside) {
            // A folder without a store is no chat and is passed over without a log line, unlike a
            // store of the wrong file type below.
            if (!path_exists(chat / "store.db")) {
                continue;
            }
            // A FIFO or device named store.db would block whoever opens it: never handed on.
            if (auto regular = db::check_store_files(chat / "store.db"); !regular) {
                providers::common::canonical_sink::log_line(
                    "cursor", "WARN", fmt::format("Skipping Cursor chat {}: {}", name_of(chat), regular.error()));
                continue;
            }
            chats.push_back({chat, name_of(workspace)});
        }
    }
    return chats;
}

// The digest is made as hex text, so it can be compared directly with a workspace folder's name.
std::string md5_of(std::string_view path) { return tessaroke::common::md5_hex(path); }

// Every reading of a projects folder name: "/" + the name with each hyphen kept or turned
// into "/", all hyphens as "/" first (the common case).
std::vector<std::string> readings_of(const std::string& name) {
    std::vector<std::size_t> hyphens;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '-') {
            hyphens.push_back(i);
        }
    }
    std::string all_slashes = "/" + name;
    std::replace(all_slashes.begin(), all_slashes.end(), '-', '/');
    // The readings double with each hyphen, so a name with 11 or more gets only its all-slashes
    // reading instead of 2048 or more digests.
    if (hyphens.size() > kMaxHyphenChoices) {
        return {all_slashes};
    }
    std::vector<std::string> readings;
    const std::size_t count = std::size_t{1} << hyphens.size();
    // A set bit keeps its hyphen and a clear bit makes it "/". For "home-ann-my-shop" there are 3
    // hyphens and 8 readings: mask 0 gives "/home/ann/my/shop", and mask 4 keeps only the third
    // hyphen, giving "/home/ann/my-shop".
    for (std::size_t mask = 0; mask < count; ++mask) {
        std::string reading = "/" + name;
        for (std::size_t bit = 0; bit < hyphens.size(); ++bit) {
            if ((mask & (std::size_t{1} << bit)) == 0) {
                // The positions were taken in the bare name, and the reading has a "/" in front,
                // hence the + 1.
                reading[hyphens[bit] + 1] = '/';
            }
        }
        readings.push_back(std::move(reading));
    }
    return readings;
}

// Looks for the hash by hashing forward: each reading of each folder name is digested and
// compared, and the first match is returned. An unreadable or absent projects folder simply gives
// no answer, so the caller can try other sources.
std::optional<std::string> from_projects_folder(std::string_view workspace_hash) {
    std::error_code error;
    std::filesystem::directory_iterator it(projects_dir(), error);
    if (error) {
        return std::nullopt;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        const std::string name = it->path().filename().string();
        // Only folders are named after a path here, and a name that is not UTF-8 is left out
        // before its readings are made.
        if (!is_directory(*it) || !tessaroke::common::is_valid_utf8(name)) {
            continue;
        }
        for (auto& reading : readings_of(name)) {
            if (md5_of(reading) == workspace_hash) {
                return std::move(reading);
            }
        }
    }
    return std::nullopt;
}

// "file:///home/ann/shop" gives "/home/ann/shop".
std::optional<std::string> path_of_file_uri(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (!uri.starts_with(kScheme)) {
        return std::nullopt;
    }
    uri.remove_prefix(kScheme.size());
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // An escape is decoded only when both hex digits are present; otherwise the "%" is copied
        // as it stands. "my%20shop" gives 2 * 16 + 0 = 32, a space, and the index then moves past
        // the two digits.
        if (uri[i] == '%' && i + 2 < uri.size() && tessaroke::common::hex_digit(uri[i + 1]) >= 0 && tessaroke::common::hex_digit(uri[i + 2]) >= 0) {
            path += static_cast<char>(tessaroke::common::hex_digit(uri[i + 1]) * 16 + tessaroke::common::hex_digit(uri[i + 2]));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    return path;
}

// Absolute paths named in the first `<user_info>` preamble.
std::vector<std::string> user_info_paths(const db::ChatSnapshot& chat) {
    // The search stops at the first message that has a preamble, even when its list of paths is
    // empty; later preambles are not consulted.
    for (const auto& blob : chat.messages) {
        if (blob.summary.json && blob.summary.user_info_paths) {
            return *blob.summary.user_info_paths;
        }
    }
    return {};
}

// Takes the candidates by value so that the matching one can be trimmed in place and moved out.
// Each is hashed as written and again after each trailing "/" removed, so "/a//" is tried as
// "/a//", "/a/" and "/a". A lone "/" is never trimmed to nothing.
std::optional<std::string> matching(std::vector<std::string> candidates, std::string_view workspace_hash) {
    for (auto& candidate : candidates) {
        if (md5_of(candidate) == workspace_hash) {
            return std::move(candidate);
        }
        // A folder written with a trailing "/" hashes differently from the one Cursor saw.
        while (candidate.size() > 1 && candidate.back() == '/') {
            candidate.pop_back();
            if (md5_of(candidate) == workspace_hash) {
                return std::move(candidate);
            }
        }
    }
    return std::nullopt;
}

void log_open_failure(const std::string& session_id, const std::string& error) {
    logging::app_warn(kTarget, fmt::format("Failed to open database for session {}: {}", session_id, error));
}

// A chat dropped for its metadata is named in the provider log too, with its store, so the
// user can find it.
void log_metadata_failure(const std::string& session_id, const Path& db_path, const std::string& error) {
    providers::common::canonical_sink::log_line(
        "cursor", "WARN",
        fmt::format("Failed to read metadata for session {}: {} (store: {})", session_id, error, db_path.string()));
}

// The failure is both logged and returned, so the caller decides what to do with the chat without
// logging it again.
Result<db::Connection> open_logged(const std::string& session_id, const Path& db_path) {
    auto connection = db::open_cursor_db(db_path);
    if (!connection) {
        log_open_failure(session_id, connection.error());
    }
    return connection;
}

Result<types::SessionMetadata> metadata_logged(const std::string& session_id, const Path& db_path,
                                               db::Connection& connection) {
    auto metadata = db::get_session_metadata(connection);
    if (!metadata) {
        log_metadata_failure(session_id, db_path, metadata.error());
    }
    return metadata;
}

}  // namespace

Path tool_config_root() {
    // A variable that is set but empty counts as unset, so the next choice is tried instead of an
    // empty path.
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value && *value ? std::optional<std::string>(value) : std::nullopt;
    };
    // The value is used as it stands; a "~" in it is not expanded, unlike in the configured home
    // directory.
    if (auto own = variable("CURSOR_CONFIG_DIR")) {
        return Path(*own);
    }
    if (auto config_home = variable("XDG_CONFIG_HOME")) {
        return Path(*config_home) / "cursor";
    }
    return paths::expand_tilde(kDefaultHome);
}

Path config_root(std::string_view home_directory) {
    if (home_directory.empty() || home_directory == kDefaultHome) {
        return tool_config_root();
    }
    return paths::expand_tilde(home_directory);
}

Path chats_dir(std::string_view home_directory) { return config_root(home_directory) / "chats"; }

// A configuration that cannot be loaded acts like an empty home directory, which leads to the
// tool's own folder.
Path chats_dir() {
    const auto config = config::load_provider_config("cursor");
    return chats_dir(config ? std::string_view(config->home_directory) : std::string_view());
}

Path projects_dir() { return paths::expand_tilde("~/.cursor/projects"); }

// A check of shape only: 36 bytes and at least one hyphen. Neither the places of the hyphens nor
// the hex digits are looked at.
bool is_chat_folder_name(std::string_view name) {
    return name.size() == 36 && name.find('-') != std::string_view::npos && tessaroke::common::is_valid_utf8(name);
}

// The projects folder comes first because it needs nothing from the chat. Whatever the source, a
// path is returned only when its MD5 equals the hash, so a wrong path in a chat's records gives no
// answer instead of a false one.
std::optional<std::string> find_cwd_for_session(std::string_view workspace_hash, const db::ChatSnapshot* chat) {
    if (auto found = from_projects_folder(workspace_hash)) {
        return found;
    }
    if (!chat) {
        return std::nullopt;
    }
    std::vector<std::string> candidates;
    if (chat->root) {
        for (const auto& uri : chat->root->workspace_uris) {
            if (auto path = path_of_file_uri(uri)) {
                candidates.push_back(std::move(*path));
            }
        }
    }
    for (auto& path : user_info_paths(*chat)) {
        candidates.push_back(std::move(path));
    }
    return matching(std::move(candidates), workspace_hash);
}

Result<std::vector<types::CursorSession>> discover_sessions(const Path& chats_root) {
    const auto chats = TRY(chat_folders(chats_root));
    // Each store is opened for its metadata on the scan's workers, the stores being many and
    // each open a few system calls; what failed is logged after, in the chats' order.
    struct Read {
        // An error stays in the first member until it is logged, and the second is filled only
        // after a successful open. An empty second member therefore tells the later loop that the
        // open itself failed.
        std::optional<Result<db::Connection>> opened;
        std::optional<Result<types::SessionMetadata>> metadata;
    };
    std::vector<Read> reads(chats.size());
    // Taking the value and raising it is one atomic step, so each index goes to a single worker.
    // The vector has its full size beforehand, so workers write to separate slots without a lock
    // and no slot moves.
    std::atomic<std::size_t> next{0};
    providers::common::historical_scan::on_workers(chats.size(), [&] {
        for (std::size_t i = next++; i < chats.size(); i = next++) {
            auto& read = reads[i];
            read.opened.emplace(db::open_cursor_db(chats[i].folder / "store.db"));
            if (*read.opened) {
                read.metadata.emplace(db::get_session_metadata(**read.opened));
                // Only a successful open is cleared; a failed one must survive, since its error
                // text is read in the loop below.
                read.opened.reset();  // closed on the worker too
            }
        }
    });
    std::vector<types::CursorSession> sessions;
    // Holds failed searches too, as an empty value, so the projects folder is searched once for
    // each workspace hash however many chats share it.
    std::unordered_map<std::string, std::optional<std::string>> cwd_of_workspace;
    for (std::size_t i = 0; i < chats.size(); ++i) {
        const auto& chat = chats[i];
        types::CursorSession session;
        session.session_id = name_of(chat.folder);
        session.db_path = chat.folder / "store.db";
        session.workspace_hash = chat.workspace_hash;
        auto& read = reads[i];
        if (!read.metadata) {
            log_open_failure(session.session_id, read.opened->error());
            continue;
        }
        auto& metadata = *read.metadata;
        if (!metadata) {
            log_metadata_failure(session.session_id, session.db_path, metadata.error());
            continue;
        }
        session.metadata = std::move(*metadata);
        auto [at, added] = cwd_of_workspace.try_emplace(chat.workspace_hash);
        if (added) {
            at->second = from_projects_folder(chat.workspace_hash);
        }
        // Only the projects folder was consulted, so a session may have no working folder here
        // that a full read of its chat would find.
        session.cwd = at->second;
        sessions.push_back(std::move(session));
    }
    return sessions;
}

Result<Path> get_db_path_for_session(std::string_view session_id, const Path& chats_root) {
    for (const auto& chat : TRY(chat_folders(chats_root))) {
        // Compares the name after invalid bytes were replaced, the same form discovery gives out
        // as the session id.
        if (name_of(chat.folder) == session_id) {
            return chat.folder / "store.db";
        }
    }
    return fail(fmt::format("Session not found: {}", session_id));
}

// The id and the hash come from the last two parts of the path, so it must be the chat folder
// below its workspace folder, with no trailing slash: a trailing slash would leave the file name
// empty.
types::CursorSession session_of(const Path& chat_folder, const db::ChatSnapshot& chat) {
    types::CursorSession session;
    session.session_id = name_of(chat_folder);
    session.workspace_hash = name_of(chat_folder.parent_path());
    session.db_path = chat_folder / "store.db";
    session.metadata = chat.metadata;
    session.cwd = find_cwd_for_session(session.workspace_hash, &chat);
    return session;
}

Result<OpenedChat> read_chat_folder(const Path& chat_folder) {
    OpenedChat chat;
    // Held on the heap so the connection keeps its address when the result is moved, since the
    // transaction is begun on that very object.
    chat.connection = std::make_unique<db::Connection>(TRY(db::open_cursor_db(chat_folder / "store.db")));
    // Begun before the chat is read and handed back still open, so messages read again later come
    // from the same state as the snapshot. It is declared after the connection and so is destroyed
    // before it.
    chat.reading.emplace(TRY(sqlite::Transaction::begin(*chat.connection)));
    chat.snapshot = TRY(db::read_chat(*chat.connection));
    chat.session = session_of(chat_folder, chat.snapshot);
    return chat;
}

Result<std::vector<config::ProjectInfo>> scan_projects(const Path& chats_root) {
    std::vector<config::ProjectInfo> entries;
    const auto now = [] { return tessaroke::common::format_rfc3339_auto(std::chrono::system_clock::now()); };
    for (const auto& chat : TRY(chat_folders(chats_root))) {
        const std::string session_id = name_of(chat.folder);
        const Path db_path = chat.folder / "store.db";
        // A store that cannot be opened names no project.
        auto read = [&]() -> std::optional<Result<types::SessionMetadata>> {
            // This connection closes when the lambda returns, before the full read below opens its
            // own. An empty result means the store did not open; a failed one means its metadata
            // could not be read.
            auto connection = open_logged(session_id, db_path);
            if (!connection) {
                return std::nullopt;
            }
            return metadata_logged(session_id, db_path, *connection);
        }();
        if (!read) {
            continue;
        }
        auto& metadata = *read;
        if (!metadata) {
            // Unreadable metadata still gives an entry, named after the first 8 characters of the
            // id and dated now, since no creation time is known.
            entries.push_back(
                {fmt::format("Cursor Session ({})", tessaroke::common::first_code_points(session_id, 8)), session_id,
                 now()});
            continue;
        }
        types::CursorSession session;
        session.metadata = std::move(*metadata);
        // The chat's own records may name its working folder; without them, the projects tree.
        auto opened = read_chat_folder(chat.folder);
        // If the full read fails, the metadata already read is still good enough for an entry, and
        // only the projects folder can name the working folder.
        session.cwd = opened ? opened->session.cwd : find_cwd_for_session(chat.workspace_hash);
        if (opened) {
            session.metadata = opened->session.metadata;  // its creation time may come from the root
        }
        const auto created = tessaroke::common::format_rfc3339_auto_millis(session.metadata.created_at);
        entries.push_back({session.project_name(), session_id, created.value_or(now())});
    }
    // One entry per name: the newest, the first of equals.
    std::vector<config::ProjectInfo> kept;
    std::unordered_map<std::string, std::size_t> index;
    for (auto& entry : entries) {
        // The current size is the place the entry gets if its name is new, so the index and the
        // kept list stay in step. For a known name it is ignored and the stored place is used.
        const auto [at, added] = index.try_emplace(entry.name, kept.size());
        if (added) {
            kept.push_back(std::move(entry));
        } else if (entry.last_modified > kept[at->second].last_modified) {
            kept[at->second] = std::move(entry);
        }
    }
    // The stable sort leaves entries with equal times in the order their names were first met.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.last_modified > b.last_modified; });
    return kept;
}

}  // namespace tessaroke::providers::cursor
