#include "providers/cursor/db.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "sqlite/transaction.h"

namespace tessaroke::providers::cursor::db {
namespace {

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

struct Row {
    std::string id;
    std::string bytes;
};

Result<std::vector<Row>> read_rows(Connection& connection) {
    auto statement = TRY(connection.prepare("SELECT id, data FROM blobs ORDER BY rowid"));
    std::vector<Row> rows;
    while (TRY(statement.step())) {
        // A dropped blob (NULL data) or an id of another type is no message; the rest still are.
        if (statement.column_type(0) != SQLITE_TEXT || statement.column_type(1) != SQLITE_BLOB) {
            continue;
        }
        Row row{TRY(statement.text(0)), {}};
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement.raw(), 1));
        row.bytes.assign(data, static_cast<std::size_t>(sqlite3_column_bytes(statement.raw(), 1)));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<DecodedBlob> decode_rows(std::vector<Row>& rows) {
    logging::app_info(kTarget, fmt::format("Decoding {} blobs from Cursor database", rows.size()));
    std::vector<DecodedBlob> decoded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& row = rows[i];
        logging::app_debug(kTarget, fmt::format("--- Blob {}/{}: {} ---", i + 1, rows.size(), row.id));
        auto message = protobuf::CursorMessage::decode_from_bytes(row.bytes);
        if (!message) {
            logging::app_debug(kTarget, fmt::format("⊘ Skipping non-message blob {} (tree/reference blob)", row.id));
            continue;
        }
        logging::app_info(kTarget, fmt::format("✓ Successfully decoded blob {} as {} (role: {})", row.id,
                                               message->kind(), message->role()));
        decoded.push_back({row.id, std::move(row.bytes), std::move(*message)});
    }
    const double rate = rows.empty() ? 0.0 : static_cast<double>(decoded.size()) * 100.0 / static_cast<double>(rows.size());
    logging::app_info(kTarget, fmt::format("Decode summary: {}/{} blobs successful ({:.1f}% success rate)",
                                           decoded.size(), rows.size(), rate));
    return decoded;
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

Result<std::vector<DecodedBlob>> get_decoded_messages(Connection& connection) {
    auto rows = TRY(read_rows(connection));
    return decode_rows(rows);
}

Result<ChatSnapshot> read_chat(Connection& connection) {
    auto transaction = TRY(sqlite::Transaction::begin(connection));
    ChatSnapshot snapshot;
    snapshot.metadata = TRY(get_session_metadata(connection));
    auto rows = TRY(read_rows(connection));
    TRY(transaction.commit());

    snapshot.blob_count = rows.size();
    // Blob ids are hex of 32 bytes; Cursor writes them lower-case, but either case names a blob.
    // A referenced blob that is missing (dropped, NULL) is left out.
    std::unordered_map<std::string, const std::string*> bytes_of;
    for (const auto& row : rows) {
        bytes_of.try_emplace(lower(row.id), &row.bytes);
    }
    const auto find = [&](const std::string& id) -> const std::string* {
        const auto found = bytes_of.find(lower(id));
        return found == bytes_of.end() ? nullptr : found->second;
    };
    if (const std::string* root = find(snapshot.metadata.latest_root_blob_id)) {
        snapshot.root = protobuf::decode_root(*root);
    }
    if (snapshot.root) {
        for (const auto& id : snapshot.root->archive_ids) {
            if (const std::string* bytes = find(id)) {
                if (auto archive = protobuf::decode_archive(*bytes)) {
                    snapshot.archives.push_back(std::move(*archive));
                }
            }
        }
        for (const auto& id : snapshot.root->turn_ids) {
            const std::string* bytes = find(id);
            auto agent_turn = bytes ? protobuf::decode_turn(*bytes) : std::nullopt;
            if (!agent_turn) {
                continue;
            }
            Turn turn;
            turn.request_id = agent_turn->request_id;
            if (const std::string* user = find(agent_turn->user_message_id)) {
                turn.user = protobuf::decode_user_message_times(*user).value_or(protobuf::Span{});
            }
            for (const auto& step_id : agent_turn->step_ids) {
                const std::string* step = find(step_id);
                if (auto decoded = step ? protobuf::decode_step(*step) : std::nullopt) {
                    turn.steps.push_back(std::move(*decoded));
                }
            }
            snapshot.turns.push_back(std::move(turn));
        }
    }
    snapshot.messages = decode_rows(rows);
    return snapshot;
}

}  // namespace tessaroke::providers::cursor::db
