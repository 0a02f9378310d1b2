#include "providers/cursor/db.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include <fmt/format.h>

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
    for (auto& row : rows) {
        auto message = protobuf::CursorMessage::decode_from_bytes(row.bytes);
        if (!message) {
            continue;
        }
        decoded.push_back({row.id, std::move(row.bytes), std::move(*message)});
    }
    const double rate = rows.empty() ? 0.0 : static_cast<double>(decoded.size()) * 100.0 / static_cast<double>(rows.size());
    logging::app_info(kTarget, fmt::format("Decode summary: {}/{} blobs successful ({:.1f}% success rate)",
                                           decoded.size(), rows.size(), rate));
    return decoded;
}

}  // namespace

bool has_live_wal(const std::filesystem::path& db_path) {
    const std::string base = db_path.string();
    return file_exists(base + "-wal") && file_exists(base + "-shm");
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
    // Blob ids are hex of 32 bytes; Cursor writes them lower-case, but either case names the root.
    const std::string root_id = lower(snapshot.metadata.latest_root_blob_id);
    if (!root_id.empty()) {
        for (const auto& row : rows) {
            if (lower(row.id) == root_id) {
                snapshot.root = protobuf::decode_root(row.bytes);
                break;
            }
        }
    }
    snapshot.messages = decode_rows(rows);
    return snapshot;
}

}  // namespace tessaroke::providers::cursor::db
