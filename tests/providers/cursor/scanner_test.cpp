#include "providers/cursor/scanner.h"

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/cursor/cursor_fixture.h"
#include "providers/cursor/discovery.h"

namespace tessaroke::providers::cursor::scanner {
namespace {

using test::meta_json;
using test::StoreWriter;

constexpr std::string_view kSession = "7c0e4a8e-2b1d-4f57-9a3e-0d6c2f1b9a44";

// The format's example chat, written as Cursor writes it while open, in a hyphenated working
// folder that only the chat's own <user_info> names: upper-case hex meta without a model, a
// dropped blob, a step protobuf repeating a reply, a tool message and a prompt sent twice.
class ExampleChat {
public:
    explicit ExampleChat(const test::CursorHome& home)
        : cwd_((home.root() / "work" / "my-app").string()), writer_(home.db(cwd_, std::string(kSession))) {
        std::filesystem::create_directories(cwd_);
        std::vector<std::string> ids{
            writer_.add_blob(R"({"role":"system","content":"You are a coding agent."})"),
            writer_.add_blob(R"({"role":"user","content":"<user_info>\nOS: linux\nWorkspace Path: )" + cwd_ +
                             R"(\n</user_info>"})"),
            writer_.add_blob(R"({"role":"user","content":[{"type":"text","text":"<user_query>\nWhy does make fail?\n</user_query>"}]})"),
            writer_.add_blob(R"({"role":"assistant","content":[{"type":"reasoning","text":"Read the log."},{"type":"text","text":"Running make."},{"type":"tool-call","toolCallId":"call_1","toolName":"Shell","args":{"command":"make"}}]})"),
            writer_.add_blob(R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"call_1","toolName":"Shell","result":"exit 2"}]})"),
        };
        const std::string again = R"({"role":"user","content":[{"type":"text","text":"Again?"}]})";
        ids.push_back(writer_.add_blob(again));
        ids.push_back(writer_.add_blob(R"({"role":"assistant","content":[{"type":"text","text":"Done."}]})"));
        writer_.add_blob(test::field(1, test::field(1, "Done.")));  // the step holding the same reply
        writer_.add_null_blob(std::string(64, 'e'));
        ids.push_back(writer_.add_blob(again));  // the same prompt again: one row, at the newest rowid
        ids.push_back(writer_.add_blob(R"({"role":"assistant","content":"Still done."})"));
        const std::string root = writer_.add_root(ids, {"file:///elsewhere"});
        writer_.set_meta(meta_json(std::string(kSession), root, "Fix build", 1781000000000), true);
    }

    const std::string& cwd() const { return cwd_; }
    StoreWriter& writer() { return writer_; }

private:
    std::string cwd_;
    StoreWriter writer_;
};

TEST(HistoricalScanTest, ExampleChatMatchesItsGoldenFileAndConvertsAgainToTheSameBytes) {
    test::CursorHome home;
    ExampleChat chat(home);
    auto scanned = scan_sessions_filtered(std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    ASSERT_EQ(scanned->size(), 1u);
    const auto& info = scanned->front();
    EXPECT_EQ(info.session_id, kSession);
    EXPECT_EQ(info.project_name, "my-app");
    EXPECT_EQ(info.cwd, chat.cwd());
    const std::string written = test::read_file(info.file_path);
    // The working folder lies in the test's home, and so do the ids of the message naming it.
    std::string comparable = test::replace_all(written, chat.cwd(), "@CWD@");
    constexpr std::string_view kUuidKey = R"("uuid":")";
    for (auto at = comparable.find(kUuidKey); at != std::string::npos; at = comparable.find(kUuidKey, at + 1)) {
        comparable.replace(at + kUuidKey.size(), 36, "@UUID@");
    }
    EXPECT_EQ(comparable, test::read_file(test::kFixtures / "example_chat.jsonl")) << comparable;

    auto again = scan_sessions_filtered(std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(test::read_file(again->front().file_path), written);
}

TEST(HistoricalScanTest, SelectionNamesProjectsExactly) {
    test::CursorHome home;
    ExampleChat chat(home);
    for (const auto& [selection, count] : std::vector<std::pair<Selection, std::size_t>>{
             {std::nullopt, 1}, {std::vector<std::string>{"my-app"}, 1}, {std::vector<std::string>{"My-App"}, 0},
             {std::vector<std::string>{}, 0}}) {
        auto scanned = scan_sessions_filtered(selection);
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->size(), count);
    }
}

TEST(ConversionOrderTest, RootOrderOnlyWhenItListsEveryMessage) {
    test::CursorHome home;
    const auto db_path = home.db("/shop", std::string(kSession));
    StoreWriter writer(db_path);
    const auto first = writer.add_blob(R"({"role":"user","content":"first"})");
    const auto second = writer.add_blob(R"({"role":"assistant","content":"second"})");
    writer.add_blob(R"({"role":"user","content":"third"})");
    const auto order_with_root = [&](const std::vector<std::string>& listed) {
        writer.set_meta(meta_json(std::string(kSession), writer.add_root(listed), "n", 1));
        auto connection = db::open_cursor_db(db_path);
        EXPECT_TRUE(connection.has_value());
        auto chat = db::read_chat(*connection);
        EXPECT_TRUE(chat.has_value());
        return conversion_order(*chat);
    };
    const auto third = tessaroke::common::sha256_hex(R"({"role":"user","content":"third"})");
    EXPECT_EQ(order_with_root({second, first, third, first}), (std::vector<std::size_t>{1, 0, 2, 0}));
    EXPECT_EQ(order_with_root({first, second}), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(StartupScanTest, AnnouncesEachSelectedChatAndCountsTheRest) {
    test::CursorHome home;
    ExampleChat chat(home);
    // A chat whose working folder cannot be found has no place in the cache.
    StoreWriter lost(home.db("/nowhere/known", "11111111-2222-3333-4444-555555555555"));
    lost.add_blob(R"({"role":"user","content":"hi"})");
    lost.set_meta(meta_json("x", "", "Lost", 1));
    auto bus = events::bus::EventBus::create(100).value();
    auto events = bus.subscribe();
    auto summary = scan_existing_sessions(bus, std::nullopt);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->total_sessions, 2u);
    EXPECT_EQ(summary->processed, 1u);
    EXPECT_EQ(summary->failed, 1u);
    auto event = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<events::types::SessionEvent>(event));
    const auto& updated = std::get<events::types::SessionUpdated>(std::get<events::types::SessionEvent>(event).payload);
    EXPECT_EQ(updated.session_id, kSession);
    EXPECT_EQ(updated.project_name, "my-app");

    auto none = scan_existing_sessions(bus, std::vector<std::string>{"other"});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->total_messages, 0u);
}

}  // namespace
}  // namespace tessaroke::providers::cursor::scanner
