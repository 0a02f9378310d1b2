/*
 * Builds real SQLite chat stores in a temporary home with StoreWriter and checks what the reading
 * side makes of them. The MetadataTest cases need no store: they hand JSON and hex text straight
 * to the parsers. The StoreTest cases write a store, open it with open_cursor_db and, where that
 * succeeds, read it through read_chat. Whether the writer is still alive matters: while it is,
 * commits may sit in the -wal file, and once it is destroyed SQLite folds them into store.db and
 * removes the sidecars.
 */
#include "providers/cursor/db.h"

#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "providers/cursor/cursor_fixture.h"

namespace tessaroke::providers::cursor::db {
namespace {

using test::hex_of;
using test::meta_json;
using test::StoreWriter;

// The table checks acceptance alone, not the values read. Being a JSON object is enough: "{}"
// passes with no key at all, and unknown or repeated keys do no harm, while a bare string or
// cut-off text is refused.
TEST(MetadataTest, ReadsCursorsMetadataJson) {
    struct Case {
        std::string name;
        std::string json;
        bool valid;
    };
    const std::vector<Case> cases{
        {"early_cli", R"({"agentId":"a","latestRootBlobId":"","name":"New Agent","mode":"default","createdAt":1756190000000})", true},
        {"negative_time", R"({"agentId":"a","latestRootBlobId":"","name":"n","mode":"plan","createdAt":-5})", true},
        {"unknown_keys", R"({"agentId":"a","latestRootBlobId":"","name":"n","mode":"m","createdAt":1,"subagentInfo":{}})", true},
        {"empty_object", "{}", true},
        {"duplicate_key_last_wins", R"({"agentId":"a","agentId":"b","latestRootBlobId":"","name":"n","mode":"m","createdAt":1})", true},
        {"not_an_object", R"("x")", false},
        {"not_json", R"({"agentId":)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(types::parse_session_metadata(c.json).has_value(), c.valid) << c.name;
    }
    auto model = types::parse_session_metadata(meta_json("a", "", "n", 1, "composer-2"));
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->last_used_model, "composer-2");
}

// A field missing or of another type is read as absent, and the chat is kept.
TEST(MetadataTest, AFieldOfAnotherTypeIsAbsent) {
    const std::string fields[] = {"agentId", "latestRootBlobId", "name", "mode", "createdAt", "lastUsedModel"};
    // Each entry is JSON text put in place of one field, and the empty string stands for erasing
    // the key. Two entries are not wrong everywhere: "text" fits the string fields and 7 fits
    // createdAt, so the expectations below treat them apart.
    const std::string wrong[] = {"null", "7", "1.5E12", "true", "[]", R"({"a":1})", R"("text")", ""};
    for (const auto& field : fields) {
        for (const auto& value : wrong) {
            // Parsed afresh for each pair, so exactly one field differs from a good record and a
            // change cannot leak into the next case.
            nlohmann::json record = nlohmann::json::parse(meta_json("agent", "root", "Fix build", 1781000000000, "m"));
            if (value.empty()) {
                record.erase(field);
            } else {
                record[field] = nlohmann::json::parse(value);
            }
            const std::string case_name = field + " = " + (value.empty() ? "missing" : value);
            auto metadata = types::parse_session_metadata(record.dump());
            ASSERT_TRUE(metadata.has_value()) << case_name << ": " << metadata.error();
            const bool text = value == R"("text")";
            // Compares one string field. A field that was not altered must keep its value; the
            // altered one must read "text" if that was put in, else its fallback. With name = 7,
            // agentId still reads "agent" while name reads kDefaultName.
            const auto is = [&](const std::string& key, const std::string& got, const std::string& kept,
                                std::string_view fallback) {
                const std::string expected = key != field ? kept : text ? "text" : std::string(fallback);
                EXPECT_EQ(got, expected) << case_name;
            };
            is("agentId", metadata->agent_id, "agent", "");
            is("latestRootBlobId", metadata->latest_root_blob_id, "root", "");
            is("name", metadata->name, "Fix build", types::kDefaultName);
            is("mode", metadata->mode, "default", "default");
            if (field == "createdAt") {
                // 1.5E12 is a whole number, but the JSON library holds it as floating point, so it
                // counts as another type and the time falls back to 0.
                EXPECT_EQ(metadata->created_at, value == "7" ? 7 : 0) << case_name;  // 7 is a time
            } else {
                EXPECT_EQ(metadata->created_at, 1781000000000) << case_name;
            }
            if (field == "lastUsedModel") {
                EXPECT_EQ(metadata->last_used_model, text ? std::optional<std::string>("text") : std::nullopt) << case_name;
            } else {
                EXPECT_EQ(metadata->last_used_model, "m") << case_name;
            }
        }
    }
}

// "7B7d" is the bytes 0x7b 0x7d, which spell "{}". Three digits leave half a byte and fail. In
// "7bzz" the first bad digit is at index 2, counted from zero in digits rather than bytes, and the
// error must say so.
TEST(MetadataTest, HexOfEitherCaseAndItsErrors) {
    EXPECT_EQ(types::decode_hex("7B7d"), "{}");
    EXPECT_EQ(types::decode_hex(""), "");
    EXPECT_FALSE(types::decode_hex("7b7").has_value());
    auto bad = types::decode_hex("7bzz");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("position 2"), std::string::npos) << bad.error();
}

// GoogleTest makes a new fixture object for each test, so no store is carried from one to the
// next. db_path() only names the file; StoreWriter creates the folder.
class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return home_.root() / "chat" / "store.db"; }
    test::TempHome home_;
};

TEST_F(StoreTest, UpperCaseMetaAndDroppedBlobsStillRead) {
    StoreWriter writer(db_path());
    writer.set_meta(meta_json("a", "", "Fix build", 1781000000000), true);
    writer.add_blob(R"({"role":"user","content":"one"})");
    // A row whose data is NULL. It sits between the two messages, so a reader that stopped at it
    // would lose the second one.
    writer.add_null_blob(std::string(64, 'f'));
    writer.add_blob(R"({"role":"assistant","content":"two"})");
    // Field 2 announces five bytes that are not UTF-8, which the protobuf decoder refuses, and the
    // text is no JSON either. Such a blob is passed over instead of failing the chat.
    writer.add_blob("\x08\x01\x12\x05\xff\xfe\xfd\xfc\xfb");  // neither form
    auto connection = open_cursor_db(db_path());
    ASSERT_TRUE(connection.has_value()) << connection.error();
    auto chat = read_chat(*connection);
    ASSERT_TRUE(chat.has_value()) << chat.error();
    EXPECT_EQ(chat->metadata.name, "Fix build");
    EXPECT_FALSE(chat->metadata.last_used_model.has_value());
    // Four blobs went in and two are messages; they come back in the order they were added.
    ASSERT_EQ(chat->messages.size(), 2u);
    EXPECT_EQ(chat->messages[0].role(), "user");
    EXPECT_EQ(chat->messages[1].role(), "assistant");
}

TEST_F(StoreTest, ReadingAClosedStoreLeavesItsFolderAsItWas) {
    {
        // The inner scope destroys the writer, and with it the last connection, before the folder
        // is listed. Left open, it would keep -wal and -shm there and the check on the listing
        // would fail.
        StoreWriter writer(db_path());
        writer.set_meta(meta_json("a", "", "n", 1));
        writer.add_blob(R"({"role":"user","content":"one"})");
    }  // closed: Cursor's close checkpoints and removes -wal and -shm
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(db_path().parent_path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    const auto before = listing();
    // Fixes the starting point: with a sidecar already present, an unchanged listing would not
    // show that reading added none.
    ASSERT_EQ(before, std::set<std::string>{"store.db"});
    const auto modified = std::filesystem::last_write_time(db_path());
    {
        // This connection also closes before the folder is looked at again, so the comparison
        // covers opening, reading and closing together.
        auto connection = open_cursor_db(db_path());
        ASSERT_TRUE(connection.has_value()) << connection.error();
        auto chat = read_chat(*connection);
        ASSERT_TRUE(chat.has_value()) << chat.error();
        EXPECT_EQ(chat->messages.size(), 1u);
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(std::filesystem::last_write_time(db_path()), modified);
}

TEST_F(StoreTest, OpenStoreShowsCommitsFromTheWal) {
    // Stays open to the end of the test, which keeps the WAL live and lets a commit land while the
    // reader is connected.
    StoreWriter writer(db_path());
    writer.set_meta(meta_json("a", "", "n", 1));
    ASSERT_TRUE(has_live_wal(db_path()));
    auto connection = open_cursor_db(db_path());
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const auto first = get_data_version(*connection);
    ASSERT_TRUE(first.has_value()) << first.error();
    // With no commit in between, the version must hold still; otherwise a caller polling it would
    // see changes that never happened.
    EXPECT_EQ(get_data_version(*connection), first);
    writer.add_blob(R"({"role":"user","content":"late"})");
    // The same reading connection must notice a commit made through the writer's, without being
    // reopened, and the read below must find the new message.
    EXPECT_NE(get_data_version(*connection), first);
    auto chat = read_chat(*connection);
    ASSERT_TRUE(chat.has_value()) << chat.error();
    EXPECT_EQ(chat->messages.size(), 1u);
}

TEST_F(StoreTest, MissingOrBrokenStoresFail) {
    EXPECT_FALSE(open_cursor_db(db_path()).has_value());
    test::write_file(db_path(), "not a database at all, just some text");
    // SQLite may not look at the file's content until the first query, so the failure may come
    // from opening or from reading; both are accepted.
    auto connection = open_cursor_db(db_path());
    if (connection) {
        EXPECT_FALSE(read_chat(*connection).has_value());
    }
    // This store has its tables but no meta row. It takes another folder because db_path() now
    // holds plain text. Opening succeeds, and the missing row shows up as an error in read_chat.
    StoreWriter writer(home_.root() / "empty" / "store.db");
    auto empty = open_cursor_db(home_.root() / "empty" / "store.db");
    ASSERT_TRUE(empty.has_value());
    auto chat = read_chat(*empty);
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(chat.error(), "Query returned no rows");
}

TEST_F(StoreTest, SpecialFilesInPlaceOfTheStoreOrItsSidecarsFailWithoutBlocking) {
    // Puts a FIFO in place of the store and of each sidecar in turn. Opening a FIFO for reading
    // waits until something opens it for writing, so a reader that did not look at the file type
    // first would hang here, not fail.
    for (const std::string name : {"store.db", "store.db-wal", "store.db-shm"}) {
        const auto folder = home_.root() / ("chat-" + name);
        const auto store = folder / "store.db";
        // For a sidecar the store itself must be sound, so that the FIFO is the one thing to
        // object to. For store.db no store is written, as mkfifo fails on a name that exists.
        if (name != "store.db") {
            StoreWriter writer(store);
            writer.set_meta(meta_json("a", "", "n", 1));
        }  // closed: no sidecars left
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0) << name;
        auto connection = open_cursor_db(store);
        ASSERT_FALSE(connection.has_value()) << name;
        // The error names the special file itself, so a bad sidecar is not reported as a bad
        // store.db.
        EXPECT_EQ(connection.error(), (folder / name).string() + ": not a regular file");
    }
}

TEST_F(StoreTest, WalWithoutShmStillShowsItsCommits) {
    StoreWriter writer(db_path());
    // Turns off automatic checkpoints, so the commits below stay in the -wal file and are not
    // moved into store.db.
    writer.run("PRAGMA wal_autocheckpoint=0;");
    writer.set_meta(meta_json("a", "", "n", 1));
    writer.add_blob(R"({"role":"user","content":"only in the wal"})");
    // A copy of the store and its WAL, as a backup or a crash leaves it: no -shm.
    const auto copy = home_.root() / "copy" / "store.db";
    std::filesystem::create_directories(copy.parent_path());
    // Copied while the writer is open: closing it would fold the WAL into store.db and remove the
    // very file under test. The copied WAL keeps the store's name plus "-wal", which is how SQLite
    // finds it.
    std::filesystem::copy_file(db_path(), copy);
    std::filesystem::copy_file(db_path().string() + "-wal", copy.string() + "-wal");
    ASSERT_FALSE(std::filesystem::exists(copy.string() + "-shm"));
    auto connection = open_cursor_db(copy);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    auto chat = read_chat(*connection);
    ASSERT_TRUE(chat.has_value()) << chat.error();
    // The blob was never checkpointed, so this message can have come from the copied WAL alone.
    ASSERT_EQ(chat->messages.size(), 1u);
    EXPECT_EQ(chat->messages[0].role(), "user");
}

}  // namespace
}  // namespace tessaroke::providers::cursor::db
