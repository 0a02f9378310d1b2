/*
 * Finds the working folder, and from it the display name, behind a Gemini project folder whose own
 * name may be only a hash, and the id that belongs to a session file. A hash cannot be turned back
 * into a path, so candidate paths are gathered from marker files, JSON settings, session data and
 * message text, and hashed until one equals the wanted hash. scan_projects drives this for a whole
 * home: it loads the registry, resolves the names missing there and saves what it learned. Session
 * ids come from the file's content where that is usable, else from its stem, and
 * move_file_name_session carries a session stored under its stem over to its recorded id.
 */
#include "providers/gemini/utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "database/sessions.h"
#include "paths/paths.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"
#include "providers/common/path_filter.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/registry.h"
#include "upload_queue/hashing.h"

namespace tessaroke::providers::gemini::utils {
namespace {

using json = nlohmann::json;
using Path = std::filesystem::path;

// The text without trailing separators and "." components; the root stays "/".
std::string_view trim_tail(std::string_view text) {
    // Each pass may expose another tail, so it repeats until nothing changes: "/a/./" becomes
    // "/a/.", then "/a/", and the next pass gives "/a".
    for (;;) {
        const std::size_t before = text.size();
        while (text.size() > 1 && text.back() == '/') {
            text.remove_suffix(1);
        }
        if (text == ".") {
            return {};
        }
        // Only the dot goes here; the separator before it is left to the next pass, which keeps it
        // when it is the root, so "/." ends as "/".
        if (text.size() >= 2 && text.ends_with("/.")) {
            text.remove_suffix(1);
        }
        if (text.size() == before) {
            return text;
        }
    }
}

// The text up to its last component, spelled as in the text; nothing for the root and the
// empty text.
std::optional<std::string_view> parent_of(std::string_view text) {
    const std::string_view trimmed = trim_tail(text);
    if (trimmed.empty() || trimmed == "/") {
        return std::nullopt;
    }
    const std::size_t slash = trimmed.rfind('/');
    // A single relative component has the empty text as its parent, which find_matching_path does
    // not hash and from which the next call returns nothing.
    if (slash == std::string_view::npos) {
        return std::string_view{};
    }
    if (slash == 0) {
        return trimmed.substr(0, 1);
    }
    // Trimmed again because separators may be doubled: "/a//b" is cut to "/a/" and gives "/a".
    const std::string_view parent = trim_tail(trimmed.substr(0, slash));
    // The prefix trims to nothing only when it is made of "." components; "./a" then gives "."
    // rather than an empty text.
    return parent.empty() ? trimmed.substr(0, 1) : parent;
}

// Ends the upward walk where a parent is no real step up: "/.." has the parent "/", and both
// normalise to "/".
bool same_components(std::string_view a, std::string_view b) {
    return Path(a).lexically_normal() == Path(b).lexically_normal();
}

bool is_candidate_word(std::string_view word) {
    if (word.starts_with('/')) {
        return true;
    }
    // Characters, not bytes: a drive letter may be any one character (é:\work counts).
    const std::string_view letter = tessaroke::common::first_code_points(word, 1);
    const std::string_view rest = word.substr(letter.size());
    // The three bytes after the drive letter mean that something must follow the backslash: "C:\a"
    // counts, a bare "C:\" does not.
    return !letter.empty() && rest.size() >= 3 && rest[0] == ':' && rest[1] == '\\';
}

// Tool arguments that name files or folders: the older names first, then those of today's tools.
std::vector<std::string> candidates_from_args(const json& args) {
    std::vector<std::string> found;
    // Arguments that are no object give an empty list, and members of another type than expected
    // are passed over, so a tool call of an unknown shape costs nothing but its candidates.
    if (!args.is_object()) {
        return found;
    }
    const auto text_member = [&](std::string_view key) {
        if (const auto value = args.find(key); value != args.end() && value->is_string()) {
            found.push_back(value->get<std::string>());
        }
    };
    text_member("absolute_path");
    if (const auto paths = args.find("paths"); paths != args.end() && paths->is_array()) {
        for (const auto& item : *paths) {
            if (item.is_string()) {
                found.push_back(item.get<std::string>());
            }
        }
    }
    text_member("path");
    text_member("file_path");
    text_member("dir_path");
    return found;
}

// Each candidate is tried together with its parent folders before the next one, so the order of
// the list decides which is found first.
template <typename List>
std::optional<std::string> first_match(const List& candidates, std::string_view hash) {
    for (const auto& candidate : candidates) {
        if (auto found = find_matching_path(candidate, hash)) {
            return found;
        }
    }
    return std::nullopt;
}

// The display name of a folder without a registry entry, or the reason it has none. A
// resolved name is recorded in the registry.
Result<std::string> resolve_name(const Path& folder, const std::string& hash, registry::GeminiProjectRegistry& known,
                                 const std::vector<std::string>& known_folders) {
    // The marker's path is taken without comparing hashes, since the folder's name may be a slug
    // and not a hash. It is recorded under the folder's name either way, so the next scan finds it
    // in the registry.
    if (const auto root = read_project_root(folder)) {
        std::string name = TRY(get_project_name_from_path(*root));
        known.update_project(hash, *root, name);
        return name;
    }
    // An exact comparison without parents: a known folder may lie above or below the launch folder
    // and would then give the wrong name.
    for (const auto& candidate : known_folders) {
        if (project_hash_of(candidate) == hash) {
            std::string name = TRY(get_project_name_from_path(candidate));
            known.update_project(hash, candidate, name);
            return name;
        }
    }
    const Path chats = folder / "chats";
    std::error_code error;
    if (!std::filesystem::exists(chats, error)) {
        return fail("No chats directory found");
    }
    // session_files returns an empty list when the folder cannot be opened, so the folder is
    // opened once here to report that case with its own reason.
    std::filesystem::directory_iterator probe(chats, error);
    if (error) {
        return fail(fmt::format("Failed to read chats directory: {}", error.message()));
    }
    // The first session that leads to a folder settles the name. Files that cannot be read or
    // parsed, that carry another project hash or that hold no matching path are passed over, so
    // one bad file does not hide the others.
    for (const auto& file : session_files(chats)) {
        const auto text = tessaroke::common::read_utf8_text(file);
        if (!text) {
            continue;
        }
        const auto session = parser::parse_session_text(file, *text);
        if (!session || session->project_hash != hash) {
            continue;
        }
        // No project root is passed, because this point is reached only when the folder has no
        // usable marker.
        const auto cwd = infer_cwd_from_session(*session, hash, std::nullopt, known_folders);
        if (!cwd) {
            continue;
        }
        std::string name = TRY(get_project_name_from_path(*cwd));
        known.update_project(hash, *cwd, name);
        return name;
    }
    return fail("Could not determine project info from sessions");
}

// The files of a folder that `take` accepts, in listing order; of "X.json" beside "X.jsonl"
// only the latter, since a resumed legacy session continues in the log.
template <typename Take>
std::vector<Path> logs_of_folder(const Path& folder, Take take) {
    std::vector<Path> files;
    std::set<std::string> logs;
    std::error_code error;
    // A folder that is missing or cannot be opened gives an empty list, and an error midway ends
    // the listing with the files found so far; neither throws.
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        if (!take(*it)) {
            continue;
        }
        const Path& path = it->path();
        if (path.extension() == ".jsonl") {
            logs.insert(path.stem().string());
        }
        files.push_back(path);
    }
    // Done after the listing, not during it, because the order of entries is unspecified and
    // "X.json" may come before "X.jsonl". With "a.json", "a.jsonl" and "b.json" the result is
    // "a.jsonl" and "b.json".
    std::erase_if(files,
                  [&](const Path& path) { return path.extension() == ".json" && logs.contains(path.stem().string()); });
    return files;
}


// What the head of a JSON document tells of its top-level "sessionId".
enum class HeadId { Found, Absent, Unknown };

void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
}

// The raw bytes of the JSON string at `at` (its opening quote), `at` moved past it; none where
// it does not end within the text. `escaped` tells whether it holds an escape.
std::optional<std::string_view> raw_string(std::string_view text, std::size_t& at, bool& escaped) {
    escaped = false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        // The byte after a backslash is skipped, so an escaped quote does not end the string and
        // an escaped backslash does not hide the quote that does.
        if (text[i] == '\\') {
            escaped = true;
            ++i;
        } else if (text[i] == '"') {
            const std::string_view raw = text.substr(at + 1, i - at - 1);
            at = i + 1;
            return raw;
        }
    }
    // `at` is left where it was, still on the opening quote.
    return std::nullopt;
}

// Moves past the value at `at`; false where it does not end within the text.
bool skip_value(std::string_view text, std::size_t& at) {
    // The caller must have checked that `at` lies within the text, since the first byte is read at
    // once.
    bool escaped = false;
    if (text[at] == '"') {
        return raw_string(text, at, escaped).has_value();
    }
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && std::string_view(",}] \t\n\r").find(text[at]) == std::string_view::npos) {
            ++at;
        }
        // A number or word that runs up to the end of the text may have been cut there, so it
        // counts as ended only when a delimiter follows: "12" could be the start of "123".
        return at < text.size();
    }
    // Counts open brackets of both kinds without checking that they pair up. For {"a":[1]} the
    // depth goes 1, 2, 1, 0, and `at` stops just past the last brace. Strings are passed over
    // whole, so brackets inside them do not count.
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            if (!raw_string(text, at, escaped)) {
                return false;
            }
            continue;
        }
        ++at;
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return true;
        }
    }
    return false;
}

// The document's top-level "sessionId" as far as its head shows it: the members before it are
// passed over unread. Unknown where the head ends first or the id holds an escape (the whole
// document is read then); Absent where the object ends without one, or it is no text.
std::pair<HeadId, std::string_view> session_id_in_head(std::string_view head) {
    std::size_t at = 0;
    skip_space(head, at);
    // An empty or blank head proves nothing and is Unknown, while any other first byte than a
    // brace means the document is no object.
    if (at >= head.size() || head[at] != '{') {
        return {at >= head.size() ? HeadId::Unknown : HeadId::Absent, {}};
    }
    ++at;
    for (;;) {
        skip_space(head, at);
        if (at >= head.size()) {
            return {HeadId::Unknown, {}};
        }
        // Reached with the closing brace of an empty object, or with text that is no JSON; neither
        // can give an id.
        if (head[at] != '"') {
            return {HeadId::Absent, {}};
        }
        bool escaped = false;
        const auto key = raw_string(head, at, escaped);
        skip_space(head, at);
        // A key with an escape might still spell "sessionId" once decoded, so it is left to the
        // full parser instead of being compared raw.
        if (!key || escaped || at >= head.size()) {
            return {HeadId::Unknown, {}};
        }
        if (head[at] != ':') {
            return {HeadId::Absent, {}};
        }
        ++at;
        skip_space(head, at);
        if (at >= head.size()) {
            return {HeadId::Unknown, {}};
        }
        if (*key == "sessionId") {
            if (head[at] != '"') {
                return {HeadId::Absent, {}};
            }
            const auto id = raw_string(head, at, escaped);
            return !id || escaped ? std::pair{HeadId::Unknown, std::string_view()} : std::pair{HeadId::Found, *id};
        }
        // Only members of the outer object are compared: in
        // {"a":{"sessionId":"x"},"sessionId":"y"} the inner object is skipped as one value and the
        // result is "y".
        if (!skip_value(head, at)) {
            return {HeadId::Unknown, {}};
        }
        skip_space(head, at);
        if (at >= head.size()) {
            return {HeadId::Unknown, {}};
        }
        if (head[at] != ',') {
            return {HeadId::Absent, {}};
        }
        ++at;
    }
}

// The first bytes of a file, up to `limit`; none when it cannot be read.
std::optional<std::string> read_head(const Path& file, std::size_t limit) {
    auto opened = tessaroke::common::open_regular_file(file);
    if (!opened) {
        return std::nullopt;
    }
    std::string head(limit, '\0');
    const auto got = tessaroke::common::pread(opened->fd.get(), std::span<char>(head.data(), head.size()), 0);
    if (!got) {
        return std::nullopt;
    }
    // Cut to the bytes really read, or the zero bytes of the buffer would count as text. An empty
    // file gives an empty head, which session_id_in_head calls Unknown.
    head.resize(*got);
    return head;
}

// A legacy document's "sessionId": from its head when that shows it, else from the whole.
std::optional<std::string> document_session_id(const Path& file) {
    constexpr std::size_t kHead = 4096;  // the tool writes the id first
    const auto head = read_head(file, kHead);
    if (!head) {
        return std::nullopt;
    }
    const auto [found, id] = session_id_in_head(*head);
    if (found != HeadId::Unknown) {
        // The id is a view into `head`, so it is copied before `head` goes out of scope.
        return found == HeadId::Found ? std::optional<std::string>(id) : std::nullopt;
    }
    const auto text = tessaroke::common::read_utf8_text(file);
    if (!text) {
        return std::nullopt;
    }
    const auto document = tessaroke::common::parse_record_fast(*text);
    return document ? providers::common::historical_scan::text_at(*document, {"sessionId"}) : std::nullopt;
}

}  // namespace

// The text is hashed as it is spelled, so "/a" and "/a/" are different inputs; callers that need
// the trimmed form must pass it.
std::string project_hash_of(std::string_view path) {
    return upload_queue::hashing::calculate_content_hash_sha256(path);
}

// Tries the path as given and then each parent, and returns the deepest one that matches. For the
// hash of "/home/u/app", the path "/home/u/app/src/a.c" is tried first, then "/home/u/app/src",
// then "/home/u/app", which is returned. The empty text and the bare roots are never returned.
std::optional<std::string> find_matching_path(std::string_view path, std::string_view hash) {
    std::string_view current = path;
    for (;;) {
        if (!current.empty() && current != "/" && current != "\\" && project_hash_of(current) == hash) {
            return std::string(current);
        }
        const auto parent = parent_of(current);
        if (!parent || same_components(*parent, current)) {
            return std::nullopt;
        }
        current = *parent;
    }
}

std::vector<std::string> extract_candidate_paths_from_content(std::string_view text) {
    std::vector<std::string> candidates;
    tessaroke::common::visit_lines(text, [&](std::string_view line) {
        // A line is looked at only if it holds one of these three markers; one that names nothing
        // but "/opt/x" is skipped whole.
        if (line.find("/Users/") == std::string_view::npos && line.find("/home/") == std::string_view::npos &&
            line.find("C:\\") == std::string_view::npos) {
            return true;
        }
        // Everything up to and including the first "---" is dropped: "see /x --- /home/u/a" leaves
        // only "/home/u/a" as a candidate.
        if (const std::size_t dashes = line.find("---"); dashes != std::string_view::npos) {
            line.remove_prefix(dashes + 3);
        }
        // Words are not stripped of punctuation. A trailing comma, as in "/home/u/app/a.c,", does
        // no harm to the search for "/home/u/app", because the parents are tried as well; a word
        // that opens with a bracket is no candidate.
        for (const auto word : tessaroke::common::split_unicode_space(line)) {
            if (is_candidate_word(word)) {
                candidates.emplace_back(word);
            }
        }
        return true;
    });
    return candidates;
}

// The sources are tried in turn: the given root, the session's directories, the known folders,
// then the messages in order. Whatever the source, the returned path hashes to `hash`, so a root
// that does not match is passed over, not trusted.
std::optional<std::string> infer_cwd_from_session(const parser::GeminiSession& session, std::string_view hash,
                                                  const std::optional<std::string>& project_root,
                                                  const std::vector<std::string>& known_folders) {
    if (project_root && project_hash_of(*project_root) == hash) {
        return project_root;
    }
    if (auto found = first_match(session.directories, hash)) {
        return found;
    }
    // Only the very folder: the hash is of the launch folder, which a known folder may contain.
    for (const auto& folder : known_folders) {
        if (project_hash_of(folder) == hash) {
            return folder;
        }
    }
    for (const auto& message : session.messages) {
        if (auto found = cwd_from_message(message, hash)) {
            return found;
        }
    }
    return std::nullopt;
}

// Tool arguments come first, then thoughts, then the message text; the free text is split into
// words only when the structured arguments gave no match.
std::optional<std::string> cwd_from_message(const parser::GeminiMessage& message, std::string_view hash) {
    if (message.tool_calls) {
        for (const auto& call : *message.tool_calls) {
            if (call.args) {
                if (auto found = first_match(candidates_from_args(*call.args), hash)) {
                    return found;
                }
            }
        }
    }
    if (message.thoughts) {
        for (const auto& thought : *message.thoughts) {
            if (auto found = first_match(extract_candidate_paths_from_content(thought.description), hash)) {
                return found;
            }
        }
    }
    return first_match(extract_candidate_paths_from_content(message.content), hash);
}

// Gathers the keys of two JSON files and the marker of each folder under tmp. A file that is
// missing or malformed adds nothing. The list may hold duplicates, which do not matter to a search
// that stops at the first match.
std::vector<std::string> known_project_folders(const Path& gemini_root) {
    std::vector<std::string> folders;
    const auto keys_of = [&](const Path& file, std::string_view member) {
        const auto text = tessaroke::common::read_utf8_text(file);
        if (!text) {
            return;
        }
        const auto document = tessaroke::common::parse_record(*text);
        if (!document || !document->is_object()) {
            return;
        }
        const json* object = &*document;
        // An empty member name means that the folders are the keys of the document itself, as in
        // trustedFolders.json; projects.json keeps them one level down.
        if (!member.empty()) {
            const auto found = document->find(member);
            if (found == document->end() || !found->is_object()) {
                return;
            }
            object = &*found;
        }
        for (const auto& [key, value] : object->items()) {
            folders.push_back(key);
        }
    };
    keys_of(gemini_root / "projects.json", "projects");
    keys_of(gemini_root / "trustedFolders.json", "");
    std::error_code error;
    std::filesystem::directory_iterator it(gemini_root / "tmp", error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        if (auto root = read_project_root(it->path())) {
            folders.push_back(std::move(*root));
        }
    }
    return folders;
}

std::string file_name_of_id(std::string_view id) {
    std::string name(id);
    for (char& c : name) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // above 127.
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '_' && c != '-') {
            // Works byte by byte and keeps the length: "a/b.c" becomes "a_b_c". Different ids can
            // therefore give the same name, as "a.b" and "a/b" do.
            c = '_';
        }
    }
    return name;
}

std::string session_id_of_file(const Path& file) {
    std::optional<std::string> recorded;
    // A log states its id in the first record, so only that is read; a legacy document is one
    // object and is searched for the member.
    if (file.extension() == ".jsonl") {
        if (const auto header = providers::common::historical_scan::read_first_record(file)) {
            recorded = providers::common::historical_scan::text_at(*header, {"sessionId"});
        }
    } else {
        recorded = document_session_id(file);
    }
    // The id names the canonical file: file content never names a path.
    if (recorded && tessaroke::common::is_valid_utf8(*recorded) && tessaroke::common::is_plain_file_name(*recorded)) {
        return std::move(*recorded);
    }
    return providers::common::path_filter::stem_or_unknown(file);
}

// True means nothing is left to do: the session was moved, had no row under the old id, or must
// stay as it is. False means that the lookup, the row's move or the file's rename failed. A null
// `recorded_ids` skips the quick check and leaves the question to the database.
bool move_file_name_session(const Path& file, const std::string& session_id,
                            const std::unordered_set<std::string>* recorded_ids) {
    const std::string old_id = providers::common::path_filter::stem_or_unknown(file);
    if (old_id == session_id || (recorded_ids != nullptr && !recorded_ids->contains(old_id))) {
        return true;
    }
    namespace sink = providers::common::canonical_sink;
    // Not while the session's canonical file is being written.
    const auto writing = sink::lock_session_writes(converter::kProvider, session_id);
    const auto place = database::get_session_place(old_id);
    if (!place) {
        return false;
    }
    // The stem may also be the id of another provider's session, whose row must not be touched.
    if (!*place || (*place)->provider != converter::kProvider) {
        return true;
    }
    const Path from = (*place)->file_path;
    const Path to = from.parent_path() / (session_id + ".jsonl");
    const auto move = [&](std::string_view from_id, std::string_view to_id, const Path& canonical) {
        return database::move_session({.provider = converter::kProvider,
                                       .from = from_id,
                                       .to = to_id,
                                       .file_name = canonical.filename().string(),
                                       .file_path = tessaroke::common::lossy_utf8(canonical.native())});
    };
    // Once: an id recorded already (an older sub-agent's log shares its parent's) stays so.
    const auto warn = [&](std::string_view reason) {
        sink::log_once(converter::kProvider, "WARN",
                       fmt::format("⚠ Failed to move session {} to {}: {}", old_id, session_id, reason));
    };
    // The row first: it refuses an id recorded already, before any file is touched.
    const auto moved = move(old_id, session_id, to);
    if (!moved) {
        warn(moved.error());
        return false;
    }
    if (!*moved) {
        return true;
    }
    std::error_code error;
    // Without a canonical file the row alone is moved. An error from this check is handled below
    // just like one from the rename.
    if (std::filesystem::exists(from, error)) {
        std::filesystem::rename(from, to, error);
    }
    if (error) {
        warn(error.message());
        // The row already names the new id and path, so it is moved back with the ids swapped;
        // otherwise it would point to a file that was never renamed.
        if (const auto back = move(session_id, old_id, from); !back) {
            warn(back.error());
        }
        return false;
    }
    sink::log_line(converter::kProvider, "INFO",
                   fmt::format("↻ Session {} is now known by its own id {}", old_id, session_id));
    return true;
}

bool is_sub_agent_file_name(const Path& path) {
    const auto extension = path.extension();
    return !providers::common::path_filter::has_hidden_name(path) && (extension == ".json" || extension == ".jsonl");
}

std::vector<Path> sub_agent_files(const Path& folder) {
    auto files = logs_of_folder(folder, [](const std::filesystem::directory_entry& entry) {
        // The error overload makes an entry whose type cannot be read count as no regular file
        // instead of throwing.
        std::error_code error;
        return is_sub_agent_file_name(entry.path()) && entry.is_regular_file(error);
    });
    // Directory order is unspecified; sorting gives the same sequence on every run.
    std::sort(files.begin(), files.end());
    return files;
}

Result<std::string> get_project_name_from_path(std::string_view path) {
    // Without the trim, "/home/u/app/" would have an empty file name; with it the name is "app".
    const std::string_view trimmed = trim_tail(path);
    const std::string name = Path(trimmed).filename().string();
    // A path that ends in ".." names no folder by itself, and a name that is not UTF-8 is refused
    // as well.
    if (trimmed.empty() || trimmed == "/" || name.empty() || name == ".." || !tessaroke::common::is_valid_utf8(name)) {
        return fail("Could not extract project name from path");
    }
    return name;
}

std::optional<std::string> read_project_root(const Path& project_folder) {
    auto text = tessaroke::common::read_utf8_text(project_folder / ".project_root");
    if (!text) {
        return std::nullopt;
    }
    // The tool writes the bare path; a line end added by hand is not part of it.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    // A marker that is empty or holds only line ends counts as absent. Spaces are kept, since they
    // may belong to the path.
    if (text->empty()) {
        return std::nullopt;
    }
    return std::move(*text);
}

std::string fallback_project_name(std::string_view folder_name) {
    // Counts characters, not bytes, so a multi-byte character is not cut in half: "0123456789ab"
    // gives "gemini-01234567".
    return fmt::format("gemini-{}", tessaroke::common::first_code_points(folder_name, 8));
}

bool is_session_file_name(const Path& path) {
    return providers::common::path_filter::name_has_affixes(path, "session-", ".json") ||
           providers::common::path_filter::name_has_affixes(path, "session-", ".jsonl");
}

// Returns the files in listing order, unlike sub_agent_files, so callers must not rely on a
// sequence.
std::vector<Path> session_files(const Path& chats_folder) {
    return logs_of_folder(chats_folder,
                          [](const std::filesystem::directory_entry& entry) { return is_session_file_name(entry.path()); });
}

Result<std::vector<config::ProjectInfo>> scan_projects(std::string_view home_directory) {
    const Path home = paths::expand_tilde(home_directory);
    std::error_code error;
    if (!std::filesystem::exists(home, error) || error) {
        return fail(fmt::format("Gemini home directory not found: {}", home.string()));
    }
    const Path tmp = home / "tmp";
    // A home without a tmp folder has no projects yet, which is an empty result and not a failure.
    if (!std::filesystem::exists(tmp, error)) {
        return std::vector<config::ProjectInfo>{};
    }
    auto loaded = registry::GeminiProjectRegistry::load();
    if (!loaded) {
        // It only caches what the sessions give again, so it is rebuilt rather than failing
        // every listing until someone deletes it.
        std::cerr << fmt::format("Warning: Failed to load project registry: {}; starting from an empty one\n",
                                 loaded.error());
    }
    registry::GeminiProjectRegistry known = loaded ? std::move(*loaded) : registry::GeminiProjectRegistry{};

    // Folders with UTF-8 names and a readable time of their own, newest first.
    auto folders = providers::common::historical_scan::list_project_folders(tmp);
    if (!folders) {
        return fail(fmt::format("Failed to read tmp directory: {}", folders.error()));
    }
    const auto known_folders = known_project_folders(home);
    std::vector<config::ProjectInfo> projects;
    for (auto& folder : *folders) {
        if (folder.name == "bin") {
            continue;
        }
        // From here `hash` holds the folder's own name, and `name` is free for the display name.
        // Every branch below sets it again.
        std::string hash = std::move(folder.name);
        // A registry entry wins without a look at the folder, so the session files are parsed only
        // for projects not yet recorded.
        if (const auto entry = known.projects.find(hash); entry != known.projects.end()) {
            folder.name = entry->second.name;
        } else if (auto resolved = resolve_name(folder.path, hash, known, known_folders)) {
            folder.name = std::move(*resolved);
        } else {
            std::cerr << fmt::format("Warning: Could not resolve project info for {}: {}\n", hash, resolved.error());
            // The fallback name is not recorded, so a later scan tries to resolve this folder
            // again.
            folder.name = fallback_project_name(hash);
        }
        // The result carries the folder's name in `path`, not its full path. This must come after
        // resolve_name, which still needs the real path to read the marker and the chats.
        folder.path = std::move(hash);
        projects.push_back(std::move(folder));
    }
    // Saved once, after all folders are resolved. A failed save costs only the work of resolving
    // them again, so the projects are returned all the same.
    if (auto saved = known.save(); !saved) {
        std::cerr << fmt::format("Warning: Failed to save project registry: {}\n", saved.error());
    }
    return projects;
}

}  // namespace tessaroke::providers::gemini::utils
