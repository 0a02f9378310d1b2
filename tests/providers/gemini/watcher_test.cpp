/*
 * Runs a watcher over a temporary Gemini home and checks what reaches the canonical file, the
 * event bus, the database and the log when session files are made or grow. A test saves a
 * configuration, starts the watcher, appends to a log and takes the resulting event before it goes
 * on; the configuration has to come first because creation reads it. Log lines are polled for
 * where they may arrive later than the event. The watcher works on a thread of its own, which the
 * fixture ends before the home and the bus are destroyed.
 */
#include "providers/gemini/watcher.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "database/connection.h"
#include "database/sessions.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/gemini_fixture.h"
#include "support/database_support.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/session_events.h"
#include "support/temp_home.h"

namespace tessaroke::providers::gemini::watcher {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using tessaroke::testing::eventually;
using tessaroke::testing::LogLine;
using tessaroke::testing::write_file;

// Has to run before start(), which fails without an enabled configuration. The ASSERT inside
// returns from this helper alone: after a failed save the test goes on, with the failure recorded.
void configure(const std::string& selection = "ALL", const std::string& home = "~/.gemini", bool enabled = true) {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = home;
    config.project_selection = selection;
    ASSERT_TRUE(config::save_provider_config("gemini-code", config).has_value());
}

void append(const Path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary and is closed at the end of the statement, so the bytes have been
    // handed over before the caller waits for an event.
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The header of a log whose session ran in `folder`; it names the folder among its workspace
// folders when asked to.
std::string header(const std::string& folder, bool naming_it = false) {
    // The id is "sid" whatever the file is called, so a test can tell an id read from the header
    // from one taken from the file name. The folder goes in unescaped and must hold no quote or
    // backslash.
    return R"({"sessionId":"sid","projectHash":")" + utils::project_hash_of(folder) +
           R"(","startTime":"2026-06-01T08:00:00Z","lastUpdated":"2026-06-01T08:00:00Z")" +
           (naming_it ? R"(,"directories":[")" + folder + R"("])" : std::string()) + "}\n";
}

std::string message(const std::string& id, const std::string& text) {
    // The closing line break completes the record, so the next append begins a line of its own.
    return R"({"id":")" + id + R"(","timestamp":"2026-06-01T08:00:01Z","type":"user","content":")" + text + "\"}\n";
}

class GeminiWatcherTest : public ::testing::Test {
protected:
    GeminiWatcherTest() {
        // A slug folder: its recorded root places sessions that name no path.
        write_file(tmp() / "app" / ".project_root", home_.cwd());
        std::filesystem::create_directories(tmp() / "app" / "chats");
    }

    Path tmp() const { return home_.tmp(); }

    // The fixture keeps ownership: the pointer is good until the next start() or release(), and
    // null when creation failed. Releasing first keeps two watchers from running over the same
    // home.
    GeminiWatcher* start(const std::vector<std::string>& projects = {"app"}) {
        release();
        auto created = GeminiWatcher::create(projects, nullptr, bus_);
        EXPECT_TRUE(created.has_value()) << created.error();
        watcher_ = created ? std::move(*created) : nullptr;
        return watcher_.get();
    }

    // The thread logs to the temporary home: it must be gone before the home is.
    void release() {
        if (watcher_) {
            // Taken before the reset, because the watcher cannot be asked once it is destroyed.
            // The waiter outlives it and tells whether the thread has ended within 20 seconds.
            const auto finished = watcher_->finished_waiter();
            watcher_.reset();
            EXPECT_TRUE(finished(20s));
        }
    }
    // Runs before the members are destroyed, also when a test stopped at an ASSERT, so the thread
    // ends while the home and the bus still exist.
    void TearDown() override { release(); }

    events::types::SessionUpdated next_event() { return events_.next(); }

    // Reads the log file afresh on every call, which lets eventually() poll it.
    std::vector<LogLine> lines_starting(std::string_view prefix) const {
        std::vector<LogLine> found;
        for (auto& line : tessaroke::testing::log_lines(tessaroke::testing::log_file(home_.root(), "gemini-code"))) {
            if (line.message.starts_with(prefix)) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

    // Lines for new sessions come first and lines for changed ones after them, whatever their
    // order in the log, so an expected list has to be written that way.
    std::vector<LogLine> change_lines() const {
        auto lines = lines_starting("🆕");
        for (auto& line : lines_starting("📝")) {
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // Members are destroyed from last to first: the watcher, then the event reader, then the bus,
    // and the home at the very end. The reader is also built before a test can start a watcher, so
    // it is there for the first event.
    test::FixtureHome home_;
    events::bus::EventBus bus_ = events::bus::EventBus::create(100).value();
    tessaroke::testing::SessionEvents events_{bus_, "gemini-code"};
    std::unique_ptr<GeminiWatcher> watcher_;
};

TEST_F(GeminiWatcherTest, AppendsToALogReachTheCanonicalFileAndTheBus) {
    configure("SELECTED");
    ASSERT_NE(start(), nullptr);
    const Path log = tmp() / "app" / "chats" / "session-2026-06-01T08-00-aaaa1111.jsonl";
    const std::string id = "sid";  // the header's, not the file name's
    const Path canonical = home_.canonical(id);

    append(log, header(home_.cwd()) + message("u1", "hello"));
    const auto first = next_event();
    EXPECT_EQ(first.session_id, id);
    EXPECT_EQ(first.project_name, "app");
    EXPECT_EQ(first.file_path, canonical.string());
    EXPECT_EQ(first.file_size, std::filesystem::file_size(canonical));
    // The event can arrive before its log line is written, hence the wait.
    ASSERT_TRUE(eventually([&] { return !change_lines().empty(); }));

    // A hundred characters grow the canonical file by less than 1024 bytes: an event comes, but
    // the list at the end has no line for it. The 2000 characters that follow go past that and
    // bring the changed line.
    append(log, message("u2", std::string(100, 'x')));
    // Taking this event before the next append keeps the changes apart; one event could otherwise
    // cover two of them, and the sizes would prove nothing.
    const auto minor = next_event();
    EXPECT_LT(minor.file_size - first.file_size, 1024u);
    append(log, message("u3", std::string(2000, 'y')));
    const auto significant = next_event();
    // A rewind shrinks the transcript: an event, no line.
    append(log, R"({"$rewindTo":"u3"})"
                "\n");
    const auto shrunk = next_event();
    EXPECT_LT(shrunk.file_size, significant.file_size);
    // Anything that is not a session file directly in a chats folder is passed over.
    append(tmp() / "app" / "chats" / ".session-hidden.jsonl", header(home_.cwd()) + message("h", "x"));
    append(tmp() / "app" / "chats" / "notes.json", "{}");
    append(log, message("u4", "z"));
    EXPECT_EQ(next_event().session_id, id);

    // Waits for two lines and then compares the whole list, so a line logged for the minor or the
    // shrinking change makes the test fail.
    ASSERT_TRUE(eventually([&] { return change_lines().size() >= 2; }));
    EXPECT_EQ(change_lines(), (std::vector<LogLine>{{"INFO", "🆕 New Gemini session detected: " + id},
                                                    {"INFO", "📝 Gemini session changed: " + id + " (size: " +
                                                                 std::to_string(significant.file_size) + " bytes)"}}));
}

// A session an earlier build recorded under its file's stem moves to its own id at its first
// change: one row, its upload state kept, and one canonical file.
TEST_F(GeminiWatcherTest, ASessionRecordedUnderItsFileNameMovesToItsOwnIdAtItsFirstChange) {
    tessaroke::testing::open_fresh_database();
    const Path log = tmp() / "app" / "chats" / "session-2026-06-01T08-00-cccc3333.jsonl";
    const std::string old_id = log.stem().string();
    append(log, header(home_.cwd()) + message("u1", "hello"));
    // Converting under the stem makes the canonical file as it was under the old id, at the path
    // the row below stores.
    const auto converted = converter::convert_session_file(log, old_id);
    ASSERT_TRUE(converted.has_value()) << converted.error().text;
    const std::string file_path = converted->path.string();
    const std::string file_name = converted->path.filename().string();
    ASSERT_TRUE(database::insert_session({.provider = "gemini-code",
                                          .project_name = "app",
                                          .session_id = old_id,
                                          .file_name = file_name,
                                          .file_path = file_path,
                                          .file_size = static_cast<std::int64_t>(converted->size)})
                    .has_value());
    {
        // The inner scope gives the connection back before the watcher starts.
        auto guard = database::get_db_connection();
        ASSERT_TRUE(guard.has_value()) << guard.error();
        // Set by hand, so that the 1 read at the end shows the flag was carried over to the new
        // id.
        ASSERT_TRUE(guard->connection()->execute("UPDATE agent_sessions SET synced_to_server = 1").has_value());
    }

    configure("SELECTED");
    ASSERT_NE(start(), nullptr);
    // The log was there before the start, so this append is the first change the watcher sees.
    append(log, message("u2", "again"));
    const auto event = next_event();
    EXPECT_EQ(event.session_id, "sid");
    EXPECT_EQ(event.file_path, home_.canonical("sid").string());
    EXPECT_FALSE(std::filesystem::exists(converted->path));
    auto guard = database::get_db_connection();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    using tessaroke::testing::column;
    // A vector of one value also means one row: a second row left under the old id would add an
    // element.
    EXPECT_EQ(column(*guard->connection(), "SELECT session_id FROM agent_sessions"), std::vector<std::string>{"sid"});
    EXPECT_EQ(column(*guard->connection(), "SELECT synced_to_server FROM agent_sessions"), std::vector<std::string>{"1"});
    EXPECT_EQ(column(*guard->connection(), "SELECT file_path FROM agent_sessions"),
              std::vector<std::string>{home_.canonical("sid").string()});
}

TEST_F(GeminiWatcherTest, ASubAgentLogRebuildsItsSession) {
    configure("SELECTED");
    ASSERT_NE(start(), nullptr);
    const std::string id = "bbbb2222-0000-4000-8000-000000000000";
    std::string main_header = header(home_.cwd());
    // The five characters replaced are sid with its quotes. The new id begins with bbbb2222, as
    // the file name ends.
    main_header.replace(main_header.find("\"sid\""), 5, "\"" + id + "\"");
    append(tmp() / "app" / "chats" / "session-2026-06-01T08-00-bbbb2222.jsonl", main_header + message("u1", "hello"));
    EXPECT_EQ(next_event().session_id, id);
    // The helper's log lies in a folder named by the session's full id. Its own header says "sid",
    // yet the event bears the id of the folder, so the folder decides which session is rebuilt.
    append(tmp() / "app" / "chats" / "bbbb2222-0000-4000-8000-000000000000" / "helper.jsonl",
           header(home_.cwd()) + message("a1", "from the helper"));
    EXPECT_EQ(next_event().session_id, id);
    const std::string written = tessaroke::testing::read_file(home_.canonical(id));
    // The helper's records enter the session's file with the log's stem before their id, which
    // keeps a1 of the helper apart from an a1 of the main log.
    EXPECT_NE(written.find(R"("uuid":"helper/a1")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("isSidechain":true)"), std::string::npos) << written;
}

TEST_F(GeminiWatcherTest, AllFollowsProjectFoldersMadeLater) {
    configure("ALL");
    // The list passed holds app alone, yet the folder made below is picked up, because the
    // selection is ALL.
    ASSERT_NE(start(), nullptr);
    // A legacy hash folder made after the start, its session placed by the folder it names.
    const std::string late = (home_.root() / "work" / "late").string();
    std::filesystem::create_directories(late);
    const std::string hash = utils::project_hash_of(late);
    // The hash folder has no .project_root and the text "hi" names no path, so the header has to
    // name the folder. Its last component gives the project name late.
    append(tmp() / hash / "chats" / "session-late.jsonl", header(late, true) + message("u1", "hi"));
    const auto event = next_event();
    EXPECT_EQ(event.session_id, "sid");
    EXPECT_EQ(event.project_name, "late");
    ASSERT_TRUE(eventually([&] { return !lines_starting("📂 Watching Gemini project: " + hash.substr(0, 8)).empty(); }));
}

TEST_F(GeminiWatcherTest, CreationAndItsWarnings) {
    const Path home = home_.root();
    // The cases run in order on one home. The first needs that nothing has been saved yet, and the
    // later ones replace the configuration before them.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"no configuration", [] {}, "Gemini Code provider is not enabled"},
        {"disabled", [] { configure("ALL", "~/.gemini", false); }, "Gemini Code provider is not enabled"},
        {"no home folder", [] { configure("ALL", "~/nowhere"); },
         "Gemini Code home directory does not exist: " + (home / "nowhere").string()},
        {"no tmp folder",
         [&] {
             std::filesystem::create_directories(home / "bare");
             configure("ALL", "~/bare");
         },
         "Gemini Code tmp directory does not exist: " + (home / "bare" / "tmp").string()},
        {"unreadable configuration", [&] { write_file(home / ".tessaroke/providers/gemini-code.json", "{"); },
         "Failed to load provider config: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Calls create() directly, since start() would record the refused creation as a failure.
        const auto created = GeminiWatcher::create({}, nullptr, bus_);
        ASSERT_FALSE(created.has_value()) << c.name;
        // Compared by prefix, because the message for the unreadable configuration may go on with
        // a detail that the table does not fix.
        EXPECT_TRUE(created.error().starts_with(c.error)) << c.name << ": " << created.error();
    }
    // An attempt that is refused logs its opening line too: five cases, five lines.
    EXPECT_EQ(lines_starting("🔍").size(), std::size(cases));

    configure("SELECTED");
    // A name without a chats folder does not stop the creation: missing and ../app are warned
    // about, and app is watched.
    auto watcher = start({"missing", "../app", "app"});
    ASSERT_NE(watcher, nullptr);
    // The name ../app is joined to tmp as written, so the message still shows the two dots.
    EXPECT_EQ(lines_starting("⚠"),
              (std::vector<LogLine>{
                  {"WARN", "⚠ Project chats directory not found: " + (tmp() / "missing" / "chats").string()},
                  {"WARN", "⚠ Project chats directory not found: " + tmp().string() + "/../app/chats"}}));
    EXPECT_EQ(lines_starting("📂"), (std::vector<LogLine>{{"INFO", "📂 Watching Gemini project: app"}}));
    // The 3 counts the names asked for, not the single folder that is watched.
    EXPECT_EQ(lines_starting("📁"), (std::vector<LogLine>{{"INFO", "📁 Monitoring 3 Gemini Code projects"}}));

    watcher->stop();
    EXPECT_FALSE(watcher->get_status().is_running);
    // is_running is already false after stop(), but the thread may still be finishing. Waiting for
    // it makes sure its last line is in the log before the log is read.
    ASSERT_TRUE(watcher->finished_waiter()(20s));
    auto stops = lines_starting("🛑");
    // Sorted so that the check does not depend on which line was written first; Gemini sorts
    // before Stopping.
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<LogLine>{{"INFO", "🛑 Gemini Code file monitoring stopped"},
                                           {"INFO", "🛑 Stopping Gemini Code file monitoring"}}));
}

}  // namespace
}  // namespace tessaroke::providers::gemini::watcher
