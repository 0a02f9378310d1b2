#pragma once
// Cursor chat stores built by the tests as Cursor writes them: WAL mode, the `meta` row as hex
// of its JSON, blobs named by the SHA-256 of their bytes, a protobuf root listing the messages.

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "sqlite/sqlite.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::cursor::test {

using tessaroke::testing::read_file;
using tessaroke::testing::TempHome;
using tessaroke::testing::write_file;

inline const std::filesystem::path kFixtures = std::filesystem::path(TESSAROKE_FIXTURES) / "cursor";

inline std::string varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// A length-delimited field.
inline std::string field(int number, const std::string& bytes) {
    return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}

inline std::string varint_field(int number, std::uint64_t value) {
    return varint(static_cast<std::uint64_t>(number) << 3) + varint(value);
}

inline std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string hex_of(const std::string& bytes, bool upper = false) {
    std::string out;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A chat store kept open as Cursor keeps it while it runs (its -wal and -shm exist) until closed.
class StoreWriter {
public:
    explicit StoreWriter(const std::filesystem::path& db_path) : path_(db_path) {
        std::filesystem::create_directories(db_path.parent_path());
        auto opened = sqlite::Connection::open(db_path);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        connection_.emplace(std::move(*opened));
        run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
            "CREATE TABLE IF NOT EXISTS blobs (id TEXT PRIMARY KEY, data BLOB);"
            "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);");
    }

    void run(const std::string& sql) {
        auto done = connection_->execute_batch(sql);
        EXPECT_TRUE(done.has_value()) << done.error();
    }

    // The metadata JSON, stored as hex (upper case when asked).
    void set_meta(const std::string& json, bool upper_hex = false) {
        auto done = connection_->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('0', ?)",
                                         {hex_of(json, upper_hex)});
        EXPECT_TRUE(done.has_value()) << done.error();
    }

    // Content-addressed, as Cursor stores it: the same bytes again move to the newest rowid.
    std::string add_blob(const std::string& bytes) {
        const std::string id = tessaroke::common::sha256_hex(bytes);
        sqlite::Blob blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        auto done = connection_->execute("INSERT OR REPLACE INTO blobs (id, data) VALUES (?, ?)", {id, blob});
        EXPECT_TRUE(done.has_value()) << done.error();
        return id;
    }

    void add_null_blob(const std::string& id) {
        auto done = connection_->execute("INSERT OR REPLACE INTO blobs (id, data) VALUES (?, NULL)", {id});
        EXPECT_TRUE(done.has_value()) << done.error();
    }

    // A root listing `message_ids` (field 1), `uris` (field 9), `turn_ids` (field 8),
    // `archive_ids` (field 13) and the repositories' branches (field 21); returns its id.
    std::string add_root(const std::vector<std::string>& message_ids, const std::vector<std::string>& uris = {},
                         const std::vector<std::string>& turn_ids = {},
                         const std::vector<std::string>& archive_ids = {},
                         const std::vector<std::pair<std::string, std::string>>& branches = {}) {
        std::string root;
        for (const auto& id : message_ids) {
            root += field(1, bytes_of_hex(id));
        }
        for (const auto& id : turn_ids) {
            root += field(8, bytes_of_hex(id));
        }
        for (const auto& id : archive_ids) {
            root += field(13, bytes_of_hex(id));
        }
        root += field(5, varint_field(1, 28484) + varint_field(2, 200000));
        for (const auto& uri : uris) {
            root += field(9, uri);
        }
        for (const auto& [repo_path, branch] : branches) {
            root += field(21, field(1, repo_path) + field(2, branch));
        }
        root += varint_field(26, 1781000000000);
        return add_blob(root);
    }

    void close() { connection_.reset(); }

private:
    std::filesystem::path path_;
    std::optional<sqlite::Connection> connection_;
};

inline std::string meta_json(const std::string& agent_id, const std::string& root_id, const std::string& name,
                             std::int64_t created_at, const std::optional<std::string>& model = std::nullopt) {
    std::string json = R"({"agentId":")" + agent_id + R"(","latestRootBlobId":")" + root_id + R"(","name":")" + name +
                       R"(","mode":"default","isRunEverything":false,"createdAt":)" + std::to_string(created_at);
    if (model) {
        json += R"(,"lastUsedModel":")" + *model + R"(")";
    }
    return json + "}";
}

// The name the projects tree gives a working folder: its path without the leading "/", each
// "/" a "-".
inline std::string projects_folder_name(std::string path) {
    path.erase(0, 1);
    std::replace(path.begin(), path.end(), '/', '-');
    return path;
}

// A temporary home with ~/.cursor/chats and the chat folders of its working folders; Cursor's
// own variable points there, as the tool would find it.
class CursorHome {
public:
    CursorHome() { std::filesystem::create_directories(chats()); }

    const std::filesystem::path& root() const { return home_.root(); }
    std::filesystem::path chats() const { return home_.root() / ".cursor" / "chats"; }
    std::filesystem::path chat_folder(const std::string& cwd, const std::string& session_id) const {
        return chats() / tessaroke::common::md5_hex(cwd) / session_id;
    }
    std::filesystem::path db(const std::string& cwd, const std::string& session_id) const {
        return chat_folder(cwd, session_id) / "store.db";
    }
    std::filesystem::path canonical(const std::string& project, const std::string& session_id) const {
        return home_.root() / ".tessaroke" / "sessions" / "cursor" / project / (session_id + ".jsonl");
    }

private:
    TempHome home_;
    tessaroke::testing::ScopedEnv config_dir_{"CURSOR_CONFIG_DIR", (home_.root() / ".cursor").string()};
};

}  // namespace tessaroke::providers::cursor::test
