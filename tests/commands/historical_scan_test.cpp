#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "commands/historical_commands.h"
#include "commands/sync_progress.h"
#include "common/time.h"
#include "common/write_failure.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "historical_fixture.h"
#include "shell/runtime.h"
#include "support/database_support.h"
#include "support/eventually.h"
#include "support/files.h"

namespace tessaroke::commands {
namespace {

using test::Json;
using testing::eventually;
using tessaroke::testing::column;
using tessaroke::testing::replace_all;

class HistoricalScan : public test::HistoricalTest {
protected:
    CommandResult scan(const std::string& provider = "claude-code") {
        return run_read(scan_historical_sessions, "scan_historical_sessions", {{"providerId", provider}});
    }
};

// The five keys; `unread` joins them only when set.
std::string event(int current, const std::string& message, const std::string& phase, int total, int unread = 0) {
    nlohmann::json payload{{"current", current}, {"message", message},  {"phase", phase},
                           {"provider", "claude-code"}, {"total", total}};
    if (unread > 0) {
        payload["unread"] = unread;
    }
    return payload.dump();
}

TEST_F(HistoricalScan, RecordsEveryFixtureSessionAndReportsEachPhase) {
    install_claude_fixture();
    configure_claude(true);

    const auto reply = scan();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->size(), 4u);
    std::set<std::string> ids;
    for (const auto& session : *reply) {
        ids.insert(session["session_id"].get<std::string>());
        EXPECT_EQ(session["provider"], "claude-code");
    }
    EXPECT_EQ(ids, (std::set<std::string>{"s-basic", "s-agents", "renamed", "s-nocwd"}));

    EXPECT_EQ(progress_events(), (std::vector<std::string>{
                                     event(0, "Starting scan...", "starting", 0),
                                     event(0, "Scanning directory: ~/.claude", "scanning", 0),
                                     event(0, "Found 4 sessions, inserting into database...", "processing", 4),
                                     event(1, "Processing session 1 of 4...", "processing", 4),
                                     event(4, "Processing session 4 of 4...", "processing", 4),
                                     // The fixture's empty transcript is passed over.
                                     event(4, "Scan complete! Found and inserted 4 sessions (1 without a known folder).",
                                           "complete", 4, 1),
                                 }));

    // One row per session, recorded from its canonical file, awaiting upload.
    EXPECT_EQ(query("SELECT session_id FROM agent_sessions WHERE provider = 'claude-code' ORDER BY session_id"),
              (std::vector<std::string>{"renamed", "s-agents", "s-basic", "s-nocwd"}));
    // The transcript that names no folder is kept under the stand-in project.
    EXPECT_EQ(query("SELECT p.name || '|' || p.type FROM agent_sessions s JOIN projects p ON p.id = s.project_id "
                    "WHERE s.session_id = 's-nocwd'"),
              (std::vector<std::string>{"unknown-folder|generic"}));
    EXPECT_EQ(query("SELECT file_path FROM agent_sessions WHERE session_id = 's-basic'"),
              (std::vector<std::string>{(home_ / ".tessaroke/sessions/claude-code/myproj/s-basic.jsonl").string()}));
    EXPECT_EQ(query("SELECT DISTINCT synced_to_server FROM agent_sessions"), (std::vector<std::string>{"0"}));

    const auto progress = get_sync_progress_for_provider("claude-code");
    EXPECT_FALSE(progress.is_scanning);
    EXPECT_EQ(progress.total_sessions, 4u);
    EXPECT_EQ(progress.sessions_found.size(), 4u);
    EXPECT_EQ(progress.current_provider, "claude-code");

    const auto log = log_messages("claude-code");
    for (const char* line : {"🔍 Starting historical session scan for claude-code", "📂 Scanning directory: ~/.claude",
                             "📋 Using ALL project selection - scanning all projects",
                             "✓ Scan complete: found 4 sessions", "✓ Inserted 4 sessions into database"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }

    // A second scan finds the same sessions, unchanged: their rows and canonical files stay as
    // they are, and they still count as found and inserted.
    execute("UPDATE agent_sessions SET synced_to_server = 1");
    const auto canonical = home_ / ".tessaroke/sessions/claude-code/myproj/s-basic.jsonl";
    const auto written = std::filesystem::last_write_time(canonical);
    const std::size_t events_before = progress_events().size();
    const auto again = scan();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->size(), 4u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(query("SELECT DISTINCT synced_to_server FROM agent_sessions"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(std::filesystem::last_write_time(canonical), written);
    EXPECT_EQ(progress_events().back(),
              event(4, "Scan complete! Found and inserted 4 sessions (1 without a known folder).", "complete", 4, 1));
    EXPECT_EQ(processing_positions(events_before), (std::vector<int>{1, 4}));
    EXPECT_EQ(get_sync_progress_for_provider("claude-code").sessions_found.size(), 4u);
}

// The reply is written as text straight from the sessions; the page must get the bytes it got
// when the reply was a tree of values, for sessions converted now and for those taken from
// their rows.
TEST_F(HistoricalScan, TheReplyTextIsTheTreeOfTheSessionsFound) {
    install_claude_fixture();
    configure_claude(true);
    const std::string cwd = (home_ / "work/codex").string();
    std::filesystem::create_directories(cwd);
    const auto codex = std::filesystem::path(TESSAROKE_FIXTURES) / "codex/home";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(codex)) {
        if (entry.is_regular_file()) {
            test::write_file(home_ / std::filesystem::relative(entry.path(), codex),
                             replace_all(replace_all(test::read_file(entry.path()), "@CWD@", cwd), "@HOME@", home_.string()));
        }
    }
    config::ProviderConfig settings;
    settings.enabled = true;
    settings.home_directory = "~/.codex";
    ASSERT_TRUE(config::save_provider_config("codex", settings).has_value());

    for (const char* pass : {"first", "again"}) {
        for (const std::string provider : {"claude-code", "codex"}) {
            const auto reply = run(scan_historical_sessions, "scan_historical_sessions", {{"providerId", provider}});
            ASSERT_TRUE(reply.has_value()) << reply.error();
            const auto found = get_sync_progress_for_provider(provider).sessions_found;
            EXPECT_GE(found.size(), 2u) << provider;
            const auto tree = providers::common::session_info::to_json(found);
            ASSERT_TRUE(tree.has_value()) << tree.error();
            EXPECT_EQ(shell::reply_text(*reply), tree->dump(-1, ' ', false, Json::error_handler_t::replace))
                << provider << ", " << pass;
        }
    }
}

TEST_F(HistoricalScan, PerSessionEventsComeEveryTenthSessionAndAtTheLast) {
    const struct {
        int sessions;
        std::vector<int> positions;
    } cases[] = {{1, {1}}, {10, {1, 10}}, {11, {1, 11}}, {25, {1, 11, 21, 25}}};
    configure_claude(true);
    for (const auto& c : cases) {
        std::filesystem::remove_all(home_ / ".claude");
        write_generated_sessions(c.sessions);
        const std::size_t before = progress_events().size();
        ASSERT_TRUE(scan().has_value());
        EXPECT_EQ(processing_positions(before), c.positions) << c.sessions << " sessions";
    }
}

TEST_F(HistoricalScan, SelectionOtherThanExactlyAllScansOnlyTheSelectedProjects) {
    install_claude_fixture();
    configure_claude(true, "all", {"-work-other"});
    const auto reply = scan();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0]["session_id"], "renamed");
    const auto log = log_messages("claude-code");
    EXPECT_NE(std::find(log.begin(), log.end(), "📋 Filtering to 1 selected projects: -work-other"), log.end());
}

TEST_F(HistoricalScan, FailuresEndTheScanWithTheirTextAndLeaveItInTheRecord) {
    install_claude_fixture();
    // Not enabled: only the start event, the error, and the error in the record.
    configure_claude(false);
    auto refused = scan();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Provider 'claude-code' is not enabled");
    EXPECT_EQ(progress_events(), (std::vector<std::string>{event(0, "Starting scan...", "starting", 0)}));
    auto progress = get_sync_progress_for_provider("claude-code");
    EXPECT_FALSE(progress.is_scanning);
    EXPECT_EQ(progress.errors, (std::vector<std::string>{"Provider 'claude-code' is not enabled"}));
    const auto log = log_messages("claude-code");
    EXPECT_EQ(log.back(), "⚠ Provider 'claude-code' is not enabled");

    // A configuration that does not parse.
    test::write_file(home_ / ".tessaroke/providers/claude-code.json", "{\"enabled\": true,");
    refused = scan();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Failed to load provider config: ")) << refused.error();
    EXPECT_EQ(get_sync_progress_for_provider("claude-code").errors, (std::vector<std::string>{refused.error()}));

    // An id outside the six touches no log, no record and no window.
    const std::size_t events_before = window_->events().size();
    refused = scan("../claude-code");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Unsupported provider: ../claude-code");
    EXPECT_EQ(window_->events().size(), events_before);
}

TEST_F(HistoricalScan, SessionsPassedOverAreCountedOnTheCompleteEvent) {
    write_generated_sessions(3);
    // A transcript that cannot be read is passed over by the scanner.
    test::write_file(home_ / ".claude/projects/-work-gen/empty.jsonl", "");
    configure_claude(true);
    // The database refuses one session; the other two are recorded.
    execute("CREATE TRIGGER refuse BEFORE INSERT ON agent_sessions WHEN NEW.session_id = 'gen-1' "
            "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;");
    const auto reply = scan();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->size(), 3u);
    const auto events = progress_events();
    ASSERT_GE(events.size(), 2u);
    // The message stays as it is; the unreadable and the refused session are both counted.
    EXPECT_EQ(events[events.size() - 2], event(3, "Processing session 3 of 3...", "processing", 3));
    EXPECT_EQ(events.back(), event(3, "Scan complete! Found and inserted 2 sessions.", "complete", 3, 2));
    EXPECT_EQ(query("SELECT session_id FROM agent_sessions ORDER BY session_id"),
              (std::vector<std::string>{"gen-0", "gen-2"}));
    const auto progress = get_sync_progress_for_provider("claude-code");
    EXPECT_EQ(progress.total_sessions, 3u);
    EXPECT_TRUE(progress.errors.empty());
    const auto log = log_messages("claude-code");
    for (const char* line : {"⚠ Failed to insert session gen-1: refused for the test",
                             "⚠ 1 of 3 sessions could not be recorded in the database"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

// A Gemini CLI session's own record says when it started and was last updated; its messages'
// times say otherwise. The reply gives the times the row was given.
TEST_F(HistoricalScan, TheReplyCarriesTheTimesOfTheRecordedRow) {
    const std::string cwd = (home_ / "work/app").string();
    std::filesystem::create_directories(cwd);
    test::write_file(home_ / ".gemini/tmp/app/chats/session-2025-06-01T09-00-3f2a9c1b.json",
                     R"({"sessionId":"s","projectHash":"h","startTime":"2025-06-01T09:00:00.000Z",)"
                     R"("lastUpdated":"2025-06-01T12:00:00.000Z","directories":[")" + cwd + R"("],"messages":[)"
                     R"({"id":"u","timestamp":"2025-06-01T10:00:00.500Z","type":"user","content":"hi"},)"
                     R"({"id":"g","timestamp":"2025-06-01T10:05:00.000Z","type":"gemini","content":"done"}]})");
    config::ProviderConfig settings;
    settings.enabled = true;
    settings.home_directory = "~/.gemini";
    ASSERT_TRUE(config::save_provider_config("gemini-code", settings).has_value());

    const auto reply = scan("gemini-code");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->size(), 1u);
    const auto& session = (*reply)[0];
    const auto millis = [](const Json& time) {
        return std::to_string(tessaroke::common::parse_rfc3339_millis(time.get<std::string>()).value_or(-1));
    };
    const std::string replied = millis(session["session_start_time"]) + "|" +
                                millis(session["session_end_time"]) + "|" + session["duration_ms"].dump();
    EXPECT_EQ(query("SELECT session_start_time || '|' || session_end_time || '|' || duration_ms FROM agent_sessions"),
              std::vector<std::string>{replied});
    EXPECT_EQ(session["duration_ms"], 299'500);
}

TEST_F(HistoricalScan, AScanThatRecordsNothingFails) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> restore;
        const char* database_error;
    } cases[] = {
        {"no database", [] { database::reset_for_tests(); }, [] { ASSERT_TRUE(database::init_database().has_value()); },
         "Query is not read-only"},
        {"another connection holds the database", [this] { execute("BEGIN EXCLUSIVE"); },
         [this] { execute("ROLLBACK"); }, "database is locked"},
        {"every insert refused",
         [this] {
             execute("CREATE TRIGGER refuse BEFORE INSERT ON agent_sessions "
                     "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;");
         },
         [this] { execute("DROP TRIGGER refuse"); }, "refused for the test"},
    };
    // One session: a locked database makes each insert wait for the busy timeout.
    write_generated_sessions(1);
    configure_claude(true);
    for (const auto& c : cases) {
        c.arrange();
        const std::size_t events_before = progress_events().size();
        const auto reply = scan();
        c.restore();
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_TRUE(reply.error().starts_with("Failed to record any of the 1 sessions found: ")) << reply.error();
        EXPECT_NE(reply.error().find(c.database_error), std::string::npos) << c.name << ": " << reply.error();

        // No "complete" event, the error in the record, nothing handed to the sync.
        const auto events = progress_events();
        ASSERT_GT(events.size(), events_before) << c.name;
        EXPECT_EQ(nlohmann::json::parse(events.back())["phase"], "processing") << c.name;
        const auto progress = get_sync_progress_for_provider("claude-code");
        EXPECT_FALSE(progress.is_scanning) << c.name;
        EXPECT_EQ(progress.errors, (std::vector<std::string>{reply.error()})) << c.name;
        EXPECT_TRUE(progress.sessions_found.empty()) << c.name;
        EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), (std::vector<std::string>{"0"})) << c.name;
        EXPECT_EQ(log_messages("claude-code").back(), "✗ " + reply.error()) << c.name;
    }
    // With the database usable again the same scan succeeds.
    ASSERT_TRUE(scan().has_value());
    EXPECT_EQ(query("SELECT session_id FROM agent_sessions"), (std::vector<std::string>{"gen-0"}));
}

// A cache that cannot be written fails the scan with the file and the system's reason, in place
// of an empty success ("found 0 sessions"); once it can be, nothing is counted as unwritten.
TEST_F(HistoricalScan, CacheWriteFailuresAreReportedAsSuch) {
    write_generated_sessions(3);
    configure_claude(true);
    const auto cache = home_ / ".tessaroke/sessions";
    std::filesystem::remove_all(cache);
    test::write_file(cache, "not a folder");
    auto reply = scan();
    std::filesystem::remove(cache);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("Failed to write any of the 3 sessions found to the cache: " + cache.string()))
        << reply.error();
    EXPECT_NE(reply.error().find("Not a directory"), std::string::npos) << reply.error();
    EXPECT_EQ(log_messages("claude-code").back(), "✗ " + reply.error());

    tessaroke::common::fail_file_writes_for_tests(ENOSPC);
    reply = scan();
    tessaroke::common::fail_file_writes_for_tests(std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().find("No space left on device"), std::string::npos) << reply.error();

    ASSERT_TRUE(scan().has_value());
    const auto complete = nlohmann::json::parse(progress_events().back());
    EXPECT_EQ(complete["phase"], "complete");
    EXPECT_FALSE(complete.contains("unwritten"));
}

// A page that reads the session's row on its own connection as soon as it hears of it.
class RowReadingWindow final : public shell::Window {
public:
    explicit RowReadingWindow(std::filesystem::path database) : database_(std::move(database)) {}
    const std::string& label() const override { return label_; }
    void deliver(const std::string& event, const std::string& payload_json) override {
        if (event != "session-updated") {
            return;
        }
        const std::string id = nlohmann::json::parse(payload_json).get<std::string>();
        auto connection = database::Connection::open(database_);
        const auto rows = connection ? tessaroke::testing::column(
                                           *connection, "SELECT COUNT(*) FROM agent_sessions WHERE session_id = '" +
                                                            id + "'")
                                     : std::vector<std::string>{};
        std::lock_guard lock(mutex_);
        (rows == std::vector<std::string>{"1"} ? found_ : missing_).push_back(id);
    }
    void set_theme(const std::optional<std::string>&) override {}
    std::string theme() const override { return "light"; }

    std::vector<std::string> found() const {
        std::lock_guard lock(mutex_);
        return found_;
    }
    std::vector<std::string> missing() const {
        std::lock_guard lock(mutex_);
        return missing_;
    }

private:
    std::string label_ = "reader";
    std::filesystem::path database_;
    mutable std::mutex mutex_;
    std::vector<std::string> found_;
    std::vector<std::string> missing_;
};

TEST_F(HistoricalScan, AListenerReadingTheRowOnSessionUpdatedFindsIt) {
    // More sessions than one batch holds, recorded first as new rows, then again as updates.
    write_generated_sessions(600);
    configure_claude(true);
    const auto path = database::database_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    auto reader = std::make_shared<RowReadingWindow>(*path);
    app_->add_window(reader);
    database::set_app_handle(app_->handle());

    for (const std::string pass : {"inserted", "updated"}) {
        SCOPED_TRACE(pass);
        if (pass == "updated") {
            write_generated_sessions(600);  // written again: each session is converted anew
        }
        const std::size_t found_before = reader->found().size();
        const auto reply = scan();
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reader->missing(), std::vector<std::string>{});
        // Each session announced once, in the order the scan recorded them.
        std::vector<std::string> recorded;
        for (const auto& session : *reply) {
            recorded.push_back(session["session_id"].get<std::string>());
        }
        const auto found = reader->found();
        EXPECT_EQ(std::vector<std::string>(found.begin() + static_cast<std::ptrdiff_t>(found_before), found.end()),
                  recorded);
    }
}

// Every row, event and database log line a scan leaves, with the values that change from run to
// run (ids made up at insert, clock times) replaced by stable names.
class ScanRecord {
public:
    ScanRecord(database::Connection& connection, const std::filesystem::path& home) : home_(home.string()) {
        for (const auto& id : column(connection, "SELECT id FROM projects ORDER BY cwd")) {
            names_.emplace(id, "project-" + std::to_string(names_.size() + 1));
        }
    }

    // One line per row: its columns as name=value, in the table's order.
    void add_rows(database::Connection& connection, const std::string& table, const std::string& order) {
        auto statement = connection.prepare("SELECT * FROM " + table + " ORDER BY " + order);
        ASSERT_TRUE(statement.has_value()) << statement.error();
        while (statement->step().value_or(false)) {
            std::string line = table + ":";
            for (int i = 0; i < statement->column_count(); ++i) {
                const std::string name = statement->column_name(i);
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), i));
                std::string value = text == nullptr ? "NULL" : text;
                // A source signature holds inode numbers and times of this run's files.
                if (text != nullptr && (name.ends_with("_at") || (table == "agent_sessions" &&
                                                                  (name == "id" || name == "source_signature")))) {
                    value = "*";
                }
                line += " " + name + "=" + stable(value);
            }
            lines_.push_back(line);
        }
    }

    // Sorted: the sessions come in the listing order of their folders, which the file system
    // chooses; the order of the events is tested on its own.
    void add(const std::string& kind, const std::vector<std::string>& texts) {
        std::vector<std::string> lines;
        for (const auto& text : texts) {
            lines.push_back(kind + ": " + stable(text));
        }
        std::sort(lines.begin(), lines.end());
        lines_.insert(lines_.end(), lines.begin(), lines.end());
    }

    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::string stable(std::string text) const {
        for (const auto& [id, name] : names_) {
            text = replace_all(text, id, name);
        }
        return replace_all(text, home_, "~");
    }

    std::string home_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> lines_;
};

TEST_F(HistoricalScan, RowsEventsAndLogOfASmallScanStayAsTheyWere) {
    install_claude_fixture();
    write_generated_sessions(3);
    configure_claude(true);
    database::set_app_handle(app_->handle());
    // A first scan records new sessions in new projects, and the database refuses one of them;
    // the second finds the rest again, and records the refused one in a project that exists.
    execute("CREATE TRIGGER refuse BEFORE INSERT ON agent_sessions WHEN NEW.session_id = 'gen-1' "
            "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;");
    std::string dump;
    for (const char* pass : {"first", "second"}) {
        const std::size_t events_before = window_->events().size();
        ASSERT_TRUE(scan().has_value());
        execute("DROP TRIGGER IF EXISTS refuse");
        ScanRecord record(*own_, home_);
        record.add_rows(*own_, "agent_sessions", "session_id");
        record.add_rows(*own_, "projects", "cwd");
        std::vector<std::string> events;
        const auto all = window_->events();
        for (std::size_t i = events_before; i < all.size(); ++i) {
            if (all[i].first != "rescan-progress") {
                events.push_back(all[i].first + " " + all[i].second);
            }
        }
        record.add("event", events);
        record.add("database log", log_messages("database"));
        record.add("log", log_messages("claude-code"));
        std::filesystem::remove(home_ / ".tessaroke/logs/database.log");
        std::filesystem::remove(home_ / ".tessaroke/logs/claude-code.log");
        dump += std::string(pass) + ":\n";
        for (const auto& line : record.lines()) {
            dump += line + "\n";
        }
    }
    const auto record_file = std::filesystem::path(TESSAROKE_FIXTURES) / "claude/scan_record.txt";
    // A change that means to alter the record writes it anew; the diff is then reviewed by hand.
    if (std::getenv("TESSAROKE_WRITE_SCAN_RECORD") != nullptr) {
        test::write_file(record_file, dump);
    }
    EXPECT_EQ(dump, test::read_file(record_file));
}

TEST_F(HistoricalScan, OtherCommandsAnswerWhileAScanWaitsForTheDatabase) {
    install_claude_fixture();
    configure_claude(true);
    auto scanned = std::make_shared<std::promise<CommandResult>>();
    auto scan_done = scanned->get_future();
    {
        // Holding the database lock stops the scan at its first look at the rows.
        auto held = database::get_db_connection();
        ASSERT_TRUE(held.has_value()) << held.error();
        shell::spawn([this, scanned] { scanned->set_value(scan()); });
        const bool waiting = eventually([&] {
            const auto events = progress_events();
            return !events.empty() && nlohmann::json::parse(events.back())["phase"] == "scanning";
        });
        EXPECT_TRUE(waiting);
        if (waiting) {
            auto asked = std::make_shared<std::promise<CommandResult>>();
            auto answer = asked->get_future();
            shell::spawn([this, asked] {
                asked->set_value(
                    run(get_session_sync_progress, "get_session_sync_progress", {{"providerId", "claude-code"}}));
            });
            const auto progress = answer.get();
            EXPECT_TRUE(progress.has_value() && (*progress)["is_scanning"] == true)
                << (progress ? progress->dump() : progress.error());
        }
    }
    // Waited for in every case: the scan uses this test's home.
    const auto result = scan_done.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->size(), 4u);
}

}  // namespace
}  // namespace tessaroke::commands
