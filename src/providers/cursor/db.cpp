#include "providers/cursor/db.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "providers/common/json_lookup.h"
#include "providers/cursor/converter.h"
#include "sqlite/transaction.h"

namespace tessaroke::providers::cursor::db {
namespace {

namespace lookup = providers::common::json_lookup;

constexpr std::string_view kTarget = "tessaroke::providers::cursor::db";

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

// Characters that end or escape a path in an SQLite URI are percent-encoded.
std::string uri_path(const std::string& path) {
    std::string encoded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += c;
        } else {
            encoded += fmt::format("%{:02X}", byte);
        }
    }
    return encoded;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The text of a JSON message's content: a text, or its text parts joined.
std::string message_text(const nlohmann::json& content) {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string text;
    if (content.is_array()) {
        for (const auto& part : content) {
            if (const std::string* part_text = lookup::text(part, "text")) {
                text += *part_text;
                text += '\n';
            }
        }
    }
    return text;
}

// Absolute paths named in a `<user_info>` preamble, as "Key: /path" or a bare path; nothing
// without one.
std::optional<std::vector<std::string>> user_info_paths(const nlohmann::json& content) {
    constexpr std::string_view kOpen = "<user_info>";
    constexpr std::string_view kClose = "</user_info>";
    // The tag lies within one text (the parts are joined with line breaks, which it holds none
    // of): a message without it is not joined at all, however long its texts.
    const auto holds_open = [&](const nlohmann::json& value) {
        const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
        return text && text->find(kOpen) != std::string::npos;
    };
    bool opened = holds_open(content);
    if (content.is_array()) {
        for (const auto& part : content) {
            const auto* part_text = part.is_object() ? lookup::member(part, "text") : nullptr;
            opened = opened || (part_text && holds_open(*part_text));
        }
    }
    if (!opened) {
        return std::nullopt;
    }
    const std::string text = message_text(content);
    const auto open = text.find(kOpen);
    if (open == std::string::npos) {
        return std::nullopt;
    }
    const auto close = text.find(kClose, open);
    const std::string_view inside = std::string_view(text).substr(
        open + kOpen.size(), close == std::string::npos ? std::string::npos : close - open - kOpen.size());
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= inside.size()) {
        const auto end = std::min(inside.find('\n', start), inside.size());
        std::string_view line = inside.substr(start, end - start);
        if (const auto colon = line.find(": "); colon != std::string_view::npos && !line.starts_with("/")) {
            line.remove_prefix(colon + 2);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        if (line.starts_with("/")) {
            paths.emplace_back(line);
        }
        start = end + 1;
    }
    return paths;
}

MessageSummary summarize(const protobuf::CursorMessage& message) {
    MessageSummary summary;
    summary.role = message.role();
    const auto* json = std::get_if<protobuf::JsonMessage>(&message.value);
    if (!json) {
        return summary;
    }
    summary.json = true;
    summary.is_summary = json->is_summary;
    summary.context = converter::is_context_message(*json);
    if (json->content.is_string()) {
        summary.text_keys.push_back(text_key(json->content.get_ref<const std::string&>()));
    } else if (json->content.is_array()) {
        for (const auto& part : json->content) {
            if (const std::string* text = lookup::text(part, "text"); text && lookup::text_is(part, "type", "text")) {
                summary.text_keys.push_back(text_key(*text));
            }
            if (const std::string* id = lookup::text(part, "toolCallId")) {
                summary.call_ids.push_back(*id);
            }
        }
    }
    if (json->role == "user") {
        summary.user_info_paths = user_info_paths(json->content);
    }
    return summary;
}

// Reads and decodes rows one at a time, so that no more than one row's bytes are held beyond
// the messages kept.
class RowReader {
public:
    RowReader(std::size_t held_bytes, std::size_t already_held) : budget_(held_bytes), held_(already_held) {}

    // Rows after `after_rowid`, in rowid order, added to `snapshot`.
    Result<void> read(Connection& connection, ChatSnapshot& snapshot, std::int64_t after_rowid) {
        auto statement = TRY(connection.prepare("SELECT rowid, id, data FROM blobs WHERE rowid > ? ORDER BY rowid"));
        TRY(statement.bind_all({after_rowid}));
        std::size_t rows = 0;
        std::vector<DecodedBlob> decoded;
        while (TRY(statement.step())) {
            ++rows;
            const std::int64_t rowid = sqlite3_column_int64(statement.raw(), 0);
            snapshot.max_rowid = std::max(snapshot.max_rowid, rowid);
            // A dropped blob (NULL data) or an id of another type is no message; the rest still are.
            if (statement.column_type(1) != SQLITE_TEXT || statement.column_type(2) != SQLITE_BLOB) {
                rows_seen_.push_back({kNoMessage, statement.column_type(1) == SQLITE_TEXT ? TRY(statement.text(1)) : ""});
                continue;
            }
            std::string id = TRY(statement.text(1));
            std::string key = lower(id);
            if (!snapshot.rowid_of.insert_or_assign(key, rowid).second) {
                reused_id_ = true;
            }
            const auto* data = static_cast<const char*>(sqlite3_column_blob(statement.raw(), 2));
            const std::string_view bytes(data, static_cast<std::size_t>(sqlite3_column_bytes(statement.raw(), 2)));
            auto message = protobuf::CursorMessage::decode_if_message(bytes);
            if (!message) {
                rows_seen_.push_back({kNoMessage, std::move(id)});
                continue;
            }
            rows_seen_.push_back({snapshot.messages.size(), {}});
            DecodedBlob blob{std::move(id), rowid, summarize(*message), std::nullopt, {}};
            if (held_ + bytes.size() <= budget_) {
                held_ += bytes.size();
                blob.message = std::move(*message);
                blob.bytes.assign(bytes);
                snapshot.held.push_back(snapshot.messages.size());
            }
            snapshot.position_of.emplace(std::move(key), snapshot.messages.size());
            snapshot.messages.push_back(std::move(blob));
            ++decoded_;
        }
        snapshot.blob_count += rows;
        rows_ += rows;
        return {};
    }

    // A row read named an id that an earlier row had.
    bool reused_id() const { return reused_id_; }

    void log(const ChatSnapshot& snapshot) const {
        logging::app_info(kTarget, fmt::format("Decoding {} blobs from Cursor database", rows_));
        // One line or two per blob: made only when the log takes them.
        const bool debug = logging::app_log_enabled(logging::Level::debug);
        const bool info = logging::app_log_enabled(logging::Level::info);
        for (std::size_t i = 0; i < rows_seen_.size() && info; ++i) {
            const auto& row = rows_seen_[i];
            const auto* blob = row.message == kNoMessage ? nullptr : &snapshot.messages[row.message];
            const std::string& id = blob ? blob->id : row.skipped_id;
            if (debug) {
                logging::app_debug(kTarget, fmt::format("--- Blob {}/{}: {} ---", i + 1, rows_, id));
            }
            if (!blob) {
                if (debug) {
                    logging::app_debug(kTarget,
                                       fmt::format("⊘ Skipping non-message blob {} (tree/reference blob)", id));
                }
                continue;
            }
            logging::app_info(kTarget, fmt::format("✓ Successfully decoded blob {} as {} (role: {})", blob->id,
                                                   blob->summary.json ? "JSON" : "Protobuf", blob->summary.role));
        }
        const double rate = rows_ == 0 ? 0.0 : static_cast<double>(decoded_) * 100.0 / static_cast<double>(rows_);
        logging::app_info(kTarget, fmt::format("Decode summary: {}/{} blobs successful ({:.1f}% success rate)",
                                               decoded_, rows_, rate));
    }

private:
    static constexpr std::size_t kNoMessage = static_cast<std::size_t>(-1);
    // Each row read, in order: the message it gave (its place in the snapshot), or the id
    // of a row that is no message. Kept for the log, written once the read is over.
    struct SeenRow {
        std::size_t message;
        std::string skipped_id;
    };

    std::size_t budget_;
    std::size_t held_;
    std::vector<SeenRow> rows_seen_;
    std::size_t rows_ = 0;
    std::size_t decoded_ = 0;
    bool reused_id_ = false;
};

// The bytes of the row with `rowid`; nothing when it is gone or holds no data.
Result<std::optional<std::string>> row_bytes(Connection& connection, std::int64_t rowid) {
    auto statement = TRY(connection.prepare("SELECT data FROM blobs WHERE rowid = ?"));
    TRY(statement.bind_all({rowid}));
    if (!TRY(statement.step()) || statement.column_type(0) != SQLITE_BLOB) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement.raw(), 0));
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement.raw(), 0)));
}

// The latest root, its archives and its turns, each record read by its id. The turns read
// whole before that the root still lists first are kept: their records are what they were.
Result<void> read_structure(Connection& connection, ChatSnapshot& snapshot) {
    snapshot.root.reset();
    snapshot.archives.clear();
    bool found_all = true;
    // Blob ids are hex of 32 bytes; Cursor writes them lower-case, but either case names a blob.
    // A referenced blob that is missing (dropped, NULL) is left out.
    const auto find = [&](const std::string& id) -> Result<std::optional<std::string>> {
        const auto found = snapshot.rowid_of.find(lower(id));
        if (found == snapshot.rowid_of.end()) {
            found_all = false;
            return std::nullopt;
        }
        auto bytes = TRY(row_bytes(connection, found->second));
        found_all = found_all && bytes.has_value();
        return bytes;
    };
    if (auto root = TRY(find(snapshot.metadata.latest_root_blob_id))) {
        snapshot.root = protobuf::decode_root(*root);
    }
    const std::vector<std::string> no_turns;
    const auto& ids = snapshot.root ? snapshot.root->turn_ids : no_turns;
    std::size_t same = 0;
    while (same < snapshot.whole_turn_ids && same < ids.size() && snapshot.turn_ids[same] == ids[same]) {
        ++same;
    }
    snapshot.turns.resize(same == 0 ? 0 : snapshot.turns_after[same - 1]);
    snapshot.turn_ids.resize(same);
    snapshot.turns_after.resize(same);
    snapshot.whole_turn_ids = same;
    if (!snapshot.root) {
        return {};
    }
    for (const auto& id : snapshot.root->archive_ids) {
        if (auto bytes = TRY(find(id))) {
            if (auto archive = protobuf::decode_archive(*bytes)) {
                snapshot.archives.push_back(std::move(*archive));
            }
        }
    }
    for (std::size_t i = same; i < ids.size(); ++i) {
        found_all = true;
        const auto read_turn = [&]() -> Result<void> {
            auto bytes = TRY(find(ids[i]));
            auto agent_turn = bytes ? protobuf::decode_turn(*bytes) : std::nullopt;
            if (!agent_turn) {
                return {};
            }
            Turn turn;
            turn.request_id = agent_turn->request_id;
            if (auto user = TRY(find(agent_turn->user_message_id))) {
                turn.user = protobuf::decode_user_message_times(*user).value_or(protobuf::Span{});
            }
            for (const auto& step_id : agent_turn->step_ids) {
                auto step = TRY(find(step_id));
                if (auto decoded = step ? protobuf::decode_step(*step) : std::nullopt) {
                    turn.steps.push_back(std::move(*decoded));
                }
            }
            snapshot.turns.push_back(std::move(turn));
            return {};
        };
        TRY(read_turn());
        snapshot.turn_ids.push_back(ids[i]);
        snapshot.turns_after.push_back(snapshot.turns.size());
        if (found_all && snapshot.whole_turn_ids == i) {
            snapshot.whole_turn_ids = i + 1;
        }
    }
    return {};
}

// A chat whose metadata gives no creation time takes its root's start, so that its times stay
// the same from one read to the next.
void fill_created_at(ChatSnapshot& snapshot) {
    if (snapshot.metadata.created_at == 0 && snapshot.root && snapshot.root->started_ms) {
        snapshot.metadata.created_at = *snapshot.root->started_ms;
    }
}

// The id of the row with `rowid`; "" when there is none.
Result<std::string> row_id_text(Connection& connection, std::int64_t rowid) {
    auto statement = TRY(connection.prepare("SELECT id FROM blobs WHERE rowid = ?"));
    TRY(statement.bind_all({rowid}));
    if (!TRY(statement.step()) || statement.column_type(0) != SQLITE_TEXT) {
        return std::string();
    }
    return statement.text(0);
}

// Every row, whatever it holds: counted from the id index where there is one, without reading
// a row, so that it costs a fraction of reading the table.
Result<std::int64_t> row_count(Connection& connection) {
    auto statement = TRY(connection.prepare("SELECT count(*) FROM blobs"));
    if (!TRY(statement.step())) {
        return fail("Query returned no rows");
    }
    return statement.integer(0);
}

// SQLite would block in open(2) on a FIFO in place of the store or its sidecars, and any
// program of the user can make one: every path it may open is checked first.
Result<void> check_regular(const std::filesystem::path& path, bool must_exist) {
    if (!must_exist && !file_exists(path)) {
        return {};
    }
    if (auto opened = tessaroke::common::open_regular_file(path); !opened) {
        return fail(fmt::format("{}: {}", path.string(), opened.error()));
    }
    return {};
}

}  // namespace

bool has_live_wal(const std::filesystem::path& db_path) { return file_exists(db_path.string() + "-wal"); }

Result<void> check_store_files(const std::filesystem::path& db_path) {
    TRY(check_regular(db_path, true));
    TRY(check_regular(db_path.string() + "-wal", false));
    TRY(check_regular(db_path.string() + "-shm", false));
    return {};
}

Result<Connection> open_cursor_db(const std::filesystem::path& db_path) {
    const std::string path = db_path.string();
    if (path.find('\0') != std::string::npos) {
        return fail("path contains a NUL character");
    }
    // SQLite would otherwise say only "unable to open database file".
    if (!file_exists(db_path)) {
        return fail(fmt::format("unable to open database file: {}", path));
    }
    TRY(check_store_files(db_path));
    const std::string uri = fmt::format("file:{}?mode=ro{}", uri_path(std::filesystem::absolute(db_path).string()),
                                        has_live_wal(db_path) ? "" : "&immutable=1");
    // No "PRAGMA synchronous = NORMAL": it only says how a connection's own writes reach the
    // disk, and this connection writes nothing, so on it the statement would do nothing.
    return Connection::open(uri, sqlite::OpenOptions{.read_only_uri = true});
}

Result<std::int64_t> get_data_version(Connection& connection) {
    auto statement = TRY(connection.prepare("PRAGMA data_version"));
    if (!TRY(statement.step())) {
        return fail("Query returned no rows");
    }
    return statement.integer(0);
}

Result<types::SessionMetadata> get_session_metadata(Connection& connection) {
    auto statement = TRY(connection.prepare("SELECT value FROM meta WHERE key = '0'"));
    if (!TRY(statement.step())) {
        return fail("Query returned no rows");
    }
    const std::string hex = TRY(statement.text(0));
    if (!tessaroke::common::is_valid_utf8(hex)) {
        return fail("invalid UTF-8 in meta value");
    }
    const std::string bytes = TRY(types::decode_hex(hex));
    return types::parse_session_metadata(bytes);
}

std::uint64_t text_key(std::string_view text) { return std::hash<std::string_view>{}(trimmed(text)); }

Result<ChatSnapshot> read_chat(Connection& connection, std::size_t held_bytes) {
    auto transaction = TRY(sqlite::Transaction::begin(connection));
    ChatSnapshot snapshot;
    snapshot.metadata = TRY(get_session_metadata(connection));
    RowReader reader(held_bytes, 0);
    TRY(reader.read(connection, snapshot, std::numeric_limits<std::int64_t>::min()));
    TRY(read_structure(connection, snapshot));
    fill_created_at(snapshot);
    TRY(transaction.commit());
    reader.log(snapshot);
    return snapshot;
}

Result<bool> refresh_chat(Connection& connection, ChatSnapshot& previous, std::size_t held_bytes) {
    std::size_t held = 0;
    for (const auto place : previous.held) {
        held += previous.messages[place].bytes.size();
    }
    const std::size_t first = previous.messages.size();
    const std::size_t ids_before = previous.rowid_of.size();
    const std::string root_before = previous.metadata.latest_root_blob_id;
    previous.metadata = TRY(get_session_metadata(connection));
    RowReader reader(held_bytes, held);
    const std::int64_t after = previous.max_rowid;
    TRY(reader.read(connection, previous, after));
    const std::size_t added = previous.rowid_of.size() - ids_before;
    // Every new row with data named a new id and no row went away: else the rowid order of
    // what was there changed (a replaced id takes a new rowid), and only a whole read tells.
    if (reader.reused_id() || TRY(row_count(connection)) != static_cast<std::int64_t>(previous.blob_count)) {
        return false;
    }
    // A store written anew may reuse the old one's rowids: the first and last rows read before
    // must still be the ones they were.
    if (!previous.messages.empty() && first > 0) {
        for (const auto* blob : {&previous.messages.front(), &previous.messages[first - 1]}) {
            if (TRY(row_id_text(connection, blob->rowid)) != blob->id) {
                return false;
            }
        }
    }
    // No row added and the same root: the root and its turns are what they were.
    if (added > 0 || previous.metadata.latest_root_blob_id != root_before) {
        TRY(read_structure(connection, previous));
    }
    fill_created_at(previous);
    reader.log(previous);
    return true;
}

std::size_t release_held(ChatSnapshot& chat) {
    std::size_t held = 0;
    for (const auto place : chat.held) {
        auto& blob = chat.messages[place];
        held += blob.bytes.size();
        blob.message.reset();
        std::string().swap(blob.bytes);
    }
    chat.held.clear();
    return held;
}

Result<void> load_message(Connection& connection, const DecodedBlob& blob, LoadedMessage& out) {
    if (blob.message) {
        out.message = &*blob.message;
        out.bytes = blob.bytes;
        return {};
    }
    auto stored = TRY(row_bytes(connection, blob.rowid));
    if (!stored) {
        return fail(fmt::format("blob {} is no longer stored", blob.id));
    }
    out.owned_bytes = std::move(*stored);
    auto message = protobuf::CursorMessage::decode_from_bytes(out.owned_bytes);
    if (!message) {
        return fail(fmt::format("blob {} is no longer a message", blob.id));
    }
    out.owned.emplace(std::move(*message));
    out.message = &*out.owned;
    out.bytes = out.owned_bytes;
    return {};
}

}  // namespace tessaroke::providers::cursor::db
