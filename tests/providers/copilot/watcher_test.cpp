/*
 * Runs a CopilotWatcher on a temporary home and checks that changes to session logs reach the
 * converted copies, the event bus and the provider's log. A test calls start(), appends to files
 * below session-state and then waits, with next_event() for the bus or eventually() for files and
 * log lines, because the watcher works on its own time. A whole conversion by CopilotParser is the
 * measure for copies built up piece by piece. To show that something did not happen, tests write a
 * further session afterwards and wait for its event.
 */
#include "providers/copilot/watcher.h"

#include <filesystem>
#include <map>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/copilot/parser.h"
#include "providers/copilot/scanner.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::copilot {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using tessaroke::testing::LogLine;
using tessaroke::testing::read_file;
using watcher::CopilotWatcher;

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// when this returns. Opening also creates a missing file, so appending an empty string makes an
// empty log.
void append(const Path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The sessionId inside is x for each log made here, so an event with another id must have taken it
// from the file or folder name.
std::string start_line(const std::string& cwd) {
    return R"({"type":"session.start","id":"e0","timestamp":"2026-06-30T10:00:00.000Z","parentId":null,"data":{"sessionId":"x","version":1,"producer":"copilot-agent","copilotVersion":"1.0.62","startTime":"2026-06-30T10:00:00.000Z","context":{"cwd":")" +
           cwd + R"("}}})" "\n";
}
// The id shows up as the uuid of the converted line, which lets a test look for one message. With
// ids of equal length, two lines differ in size only by their text.
std::string user_line(const std::string& id, const std::string& text = "hi") {
    return R"({"type":"user.message","id":")" + id + R"(","timestamp":"2026-06-30T10:00:01.000Z","parentId":"e0","data":{"content":")" +
           text + R"("}})" "\n";
}

class CopilotWatcherTest : public ::testing::Test {
protected:
    // create() refuses a provider that is disabled or has no session folder, so both are set up
    // before a test runs. The ~ stands for the temporary home.
    void SetUp() override {
        std::filesystem::create_directories(sessions());
        config::ProviderConfig config;
        config.enabled = true;
        config.home_directory = "~/.copilot";
        ASSERT_TRUE(config::save_provider_config("github-copilot", config).has_value());
    }

    // A working folder of the home; the cache only takes sessions whose folder exists.
    std::string folder(const std::string& name) const {
        const Path path = home_.root() / "w" / name;
        std::filesystem::create_directories(path);
        return path.string();
    }
    Path sessions() const { return home_.root() / ".copilot" / "session-state"; }
    Path canonical(const std::string& project, const std::string& id) const {
        return home_.data() / "sessions" / "github-copilot" / project / (id + ".jsonl");
    }

    // Returns a bool because a fatal assertion in here would end only this helper; the caller's
    // ASSERT_TRUE is what stops the test.
    bool start() {
        auto created = CopilotWatcher::create({}, nullptr, bus_);
        EXPECT_TRUE(created.has_value()) << created.error();
        watcher_ = created ? std::move(*created) : nullptr;
        return watcher_ != nullptr;
    }
    void TearDown() override {
        if (watcher_) {
            // The waiter is fetched first because the watcher is gone after reset(). Waiting on it
            // keeps the fixture's bus and home alive until the watcher's work has ended.
            const auto finished = watcher_->finished_waiter();
            watcher_.reset();
            EXPECT_TRUE(finished(20s));
        }
    }

    // The next session event that says something new (a creation and its write may come apart).
    events::types::SessionUpdated next_event() {
        for (;;) {
            auto received = events_.recv_for(20s);
            auto* event = std::get_if<events::types::SessionEvent>(&received);
            // Null for any outcome other than a session event. ADD_FAILURE does not stop the test,
            // so the caller goes on with an empty event.
            if (event == nullptr) {
                ADD_FAILURE() << "no session event arrived";
                return {};
            }
            EXPECT_EQ(event->provider, "github-copilot");
            auto updated = std::get<events::types::SessionUpdated>(event->payload);
            // An event counts as a repeat when id and size both match the one returned last. A
            // change that leaves the size as it was would be skipped too, so a test that waits
            // here must make the copy grow or shrink.
            if (last_ && last_->session_id == updated.session_id && last_->file_size == updated.file_size) {
                continue;
            }
            last_ = updated;
            return updated;
        }
    }

    std::vector<LogLine> log() const {
        return tessaroke::testing::log_lines(tessaroke::testing::log_file(home_.root(), "github-copilot"));
    }
    std::vector<LogLine> change_lines() const {
        std::vector<LogLine> found;
        for (auto& line : log()) {
            if (line.message.starts_with("🆕") || line.message.starts_with("📝")) {
                found.push_back(line);
            }
        }
        return found;
    }
    // What a whole conversion of the log writes.
    std::string whole(const Path& log) const {
        // A new parser reads the log from its start, with no memory of earlier changes, so
        // equality with the cached copy shows that the appended pieces lost or doubled nothing.
        return parser::CopilotParser(home_.root() / ".copilot").parse_session(log).value().canonical_content;
    }

    tessaroke::testing::TempHome home_;
    events::bus::EventBus bus_ = events::bus::EventBus::create(100).value();
    // Subscribed while the fixture is built, before start() can run, so the first events are not
    // missed.
    events::bus::EventReceiver events_ = bus_.subscribe();
    std::optional<events::types::SessionUpdated> last_;
    std::unique_ptr<CopilotWatcher> watcher_;
};

TEST_F(CopilotWatcherTest, AppendsToAFolderSessionReachTheCacheAndTheBus) {
    ASSERT_TRUE(start());
    const Path log = sessions() / "3f2b" / "events.jsonl";
    append(log, start_line(folder("app")) + user_line("e1"));
    auto event = next_event();
    EXPECT_EQ(event.session_id, "3f2b");
    EXPECT_EQ(event.project_name, "app");  // the session's own project, as the scan names it
    EXPECT_EQ(event.file_path, canonical("app", "3f2b").string());
    const std::string first = read_file(canonical("app", "3f2b"));
    EXPECT_EQ(event.file_size, first.size());

    // Growth below and at the 1024-byte mark: only the second change gets a line.
    append(log, user_line("e2", std::string(100, 'x')));
    const auto small = next_event();
    // What a converted line takes besides its text, measured on a line with 100 characters. Were
    // that growth 400 bytes, fixed would be 300, and 724 characters of text would make the next
    // growth 1024. This holds because e2 and e3 are equally long, and fixed must not exceed 1024
    // or the unsigned subtraction below wraps around.
    const std::uint64_t fixed = small.file_size - first.size() - 100;
    append(log, user_line("e3", std::string(1024 - fixed, 'y')));
    const auto big = next_event();
    EXPECT_EQ(big.file_size - small.file_size, 1024u);
    ASSERT_TRUE(tessaroke::testing::eventually([&] { return change_lines().size() >= 2; }));
    EXPECT_EQ(change_lines(), (std::vector<LogLine>{{"INFO", "🆕 New Copilot session detected: 3f2b"},
                                                    {"INFO", "📝 Copilot session changed: 3f2b (size: " +
                                                                 std::to_string(big.file_size) + " bytes)"}}));

    // A torn line waits; once finished it is converted. The file stays a whole conversion's.
    append(log, R"({"type":"user.message","id":"e4","timestamp":"2026-06-30T10:00:02.000Z",)");
    append(log, R"("data":{"content":"done"}})" "\n");
    ASSERT_TRUE(tessaroke::testing::eventually(
        [&] { return read_file(canonical("app", "3f2b")).find(R"("uuid":"e4")") != std::string::npos; }));
    EXPECT_EQ(read_file(canonical("app", "3f2b")), whole(log));

    // A rewind rewrites the log shorter: the canonical file follows it whole.
    std::ofstream(log, std::ios::binary | std::ios::trunc) << start_line(folder("app")) << user_line("r1", "again");
    ASSERT_TRUE(tessaroke::testing::eventually(
        [&] { return read_file(canonical("app", "3f2b")).find(R"("uuid":"r1")") != std::string::npos; }));
    EXPECT_EQ(read_file(canonical("app", "3f2b")), whole(log));
}

// The start event names the branch and the HEAD commit: every change of the session carries
// them, appended ones too, as the scan's session does.
TEST_F(CopilotWatcherTest, ChangesCarryTheGitFactsTheStartRecords) {
    ASSERT_TRUE(start());
    const Path log = sessions() / "7a1c" / "events.jsonl";
    // This name hides the fixture's start() from here on, so the watcher has to be started above.
    std::string start = start_line(folder("app"));
    // The first }}} closes context, data and the event, so the new keys land right behind cwd,
    // inside context.
    start.insert(start.find(R"(}}})"), R"(,"branch":"feature/x","headCommit":"c0ffee")");
    append(log, start + user_line("e1"));
    auto event = next_event();
    EXPECT_EQ(event.git_branch, "feature/x");
    EXPECT_EQ(event.git_commit, "c0ffee");
    append(log, user_line("e2"));
    event = next_event();
    EXPECT_EQ(event.git_branch, "feature/x");
    EXPECT_EQ(event.git_commit, "c0ffee");

    const auto scanned = scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    ASSERT_EQ(scanned->size(), 1u);
    EXPECT_EQ(scanned->front().git_branch, event.git_branch);
    EXPECT_EQ(scanned->front().git_commit, event.git_commit);
}

TEST_F(CopilotWatcherTest, SessionsWithoutAFolderAreKeptAndOtherFilesAnnounceNothing) {
    ASSERT_TRUE(start());
    append(sessions() / "nocwd.jsonl", start_line("") + user_line("e1"));
    append(sessions() / ".hidden.jsonl", start_line(folder("app")));
    append(sessions() / "s" / "notes.JSONL", start_line(folder("app")));
    append(sessions() / "flat.jsonl", start_line(folder("lib")) + user_line("e1"));
    // The session that names no folder is kept under the stand-in project; the flat layout still works.
    std::map<std::string, std::filesystem::path> folders;
    // The two sessions may be announced in either order and more than once, so the loop waits for
    // two different ids. An unwanted file announced among them would break the comparison.
    while (folders.size() < 2) {
        const auto event = next_event();
        folders[event.session_id] = std::filesystem::path(event.file_path).parent_path().filename();
    }
    EXPECT_EQ(folders, (std::map<std::string, std::filesystem::path>{{"flat", "lib"}, {"nocwd", "copilot-sessions"}}));
    for (const auto& line : log()) {
        EXPECT_NE(line.level, "ERROR") << line.message;
    }
}

TEST_F(CopilotWatcherTest, ALogNamedInBytesThatAreNoTextIsConvertedUnderItsOwnId) {
    ASSERT_TRUE(start());
    // The byte 0xff cannot occur in UTF-8, so the file name gives no usable id. The escape ends at
    // the dot, which is not a hex digit.
    const Path log = sessions() / "s\xff.jsonl";
    append(log, start_line(folder("app")) + user_line("e1"));
    const auto event = next_event();
    EXPECT_EQ(event.session_id, "x");  // the start's session id
    EXPECT_EQ(event.file_path, canonical("app", "x").string());
    append(log, user_line("e2"));
    ASSERT_TRUE(tessaroke::testing::eventually([&] { return read_file(canonical("app", "x")) == whole(log); }));
}

TEST_F(CopilotWatcherTest, ALogThatKeepsFailingTheSameWayIsToldOnce) {
    ASSERT_TRUE(start());
    const auto errors = [&] {
        std::vector<LogLine> found;
        for (const auto& line : log()) {
            if (line.level == "ERROR") {
                found.push_back(line);
            }
        }
        return found;
    };
    // Changes are handled in order: once a later session is announced, the bad log was seen.
    // Seen first while empty, as a log just made is: that is no failure yet.
    append(sessions() / "bad.jsonl", "");
    append(sessions() / "ok0.jsonl", start_line(folder("app")) + user_line("e1"));
    EXPECT_EQ(next_event().session_id, "ok0");
    append(sessions() / "bad.jsonl", user_line("e1"));
    append(sessions() / "ok1.jsonl", start_line(folder("app")) + user_line("e1"));
    EXPECT_EQ(next_event().session_id, "ok1");
    // The same failure again on a longer log. The single entry expected at the end shows that it
    // is not written a second time.
    append(sessions() / "bad.jsonl", user_line("e2"));
    append(sessions() / "ok2.jsonl", start_line(folder("app")) + user_line("e1"));
    EXPECT_EQ(next_event().session_id, "ok2");
    EXPECT_EQ(errors(), (std::vector<LogLine>{{"ERROR", "Failed to convert to canonical format: No session.start event found"}}));
}

TEST_F(CopilotWatcherTest, ASessionWhoseFolderChangesIsMovedNotCopied) {
    ASSERT_TRUE(start());
    const Path log = sessions() / "3f2b" / "events.jsonl";
    // The start names no folder; the workspace file beside the log does, first one, then another.
    append(log.parent_path() / "workspace.yaml", "id: 3f2b\ncwd: " + folder("lib") + "\n");
    append(log, start_line("") + user_line("e1"));
    ASSERT_TRUE(tessaroke::testing::eventually([&] { return std::filesystem::exists(canonical("lib", "3f2b")); }));

    // When the log grows, the yaml already names src, so the conversion that takes in e2 sees the
    // new folder.
    tessaroke::testing::write_file(log.parent_path() / "workspace.yaml", "id: 3f2b\ncwd: " + folder("src") + "\n");
    append(log, user_line("e2"));
    ASSERT_TRUE(tessaroke::testing::eventually([&] { return read_file(canonical("src", "3f2b")) == whole(log); }));
    // Waited for separately, since the old copy may still be there for a moment after the new one
    // is complete.
    EXPECT_TRUE(tessaroke::testing::eventually([&] { return !std::filesystem::exists(canonical("lib", "3f2b")); }));
}

TEST_F(CopilotWatcherTest, AFlatLogBesideItsSessionFolderNeverOverwritesIt) {
    ASSERT_TRUE(start());
    append(sessions() / "3f2b" / "events.jsonl", start_line(folder("app")) + user_line("e1") + user_line("e2"));
    EXPECT_EQ(next_event().session_id, "3f2b");
    const std::string converted = read_file(canonical("app", "3f2b"));

    append(sessions() / "3f2b.jsonl", start_line(folder("app")) + user_line("old"));
    // Changes are handled in order: once a later session is announced, the flat log was seen.
    append(sessions() / "later" / "events.jsonl", start_line(folder("app")) + user_line("e1"));
    // If the flat log had changed the copy, an event for 3f2b would arrive before this one, so the
    // id is a check in itself.
    EXPECT_EQ(next_event().session_id, "later");
    EXPECT_EQ(read_file(canonical("app", "3f2b")), converted);
}

// No start() here, so watcher_ stays empty and TearDown has nothing to wait for. Each step removes
// the cause of the failure before it, which brings out the checks in turn: enabled, home folder,
// session folder.
TEST_F(CopilotWatcherTest, CreationFailures) {
    config::ProviderConfig config;
    config.enabled = false;
    ASSERT_TRUE(config::save_provider_config("github-copilot", config).has_value());
    EXPECT_EQ(CopilotWatcher::create({}, nullptr, bus_).error(), "GitHub Copilot provider is not enabled");
    config.enabled = true;
    ASSERT_TRUE(config::save_provider_config("github-copilot", config).has_value());
    EXPECT_EQ(CopilotWatcher::create({}, nullptr, bus_).error(), "GitHub Copilot home directory does not exist: ");
    // The temporary home exists, but its session-state lies under .copilot and not directly below
    // it.
    config.home_directory = "~";
    ASSERT_TRUE(config::save_provider_config("github-copilot", config).has_value());
    EXPECT_EQ(CopilotWatcher::create({}, nullptr, bus_).error(),
              "GitHub Copilot session directory does not exist: " + (home_.root() / "session-state").string());
}

}  // namespace
}  // namespace tessaroke::providers::copilot
