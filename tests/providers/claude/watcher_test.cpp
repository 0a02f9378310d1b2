#include "providers/claude/watcher.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <variant>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/claude/claude_fixture.h"
#include "providers/claude/converter_utils.h"

namespace tessaroke::providers::claude {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using test::LogLine;
using watcher::ClaudeWatcher;

void configure(const std::string& selection = "ALL", std::vector<std::string> selected = {},
               const std::string& home = "~/.claude", bool enabled = true) {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = home;
    config.project_selection = selection;
    config.selected_projects = std::move(selected);
    ASSERT_TRUE(config::save_provider_config("claude-code", config).has_value());
}

void append(const Path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

class ClaudeWatcherTest : public ::testing::Test {
protected:
    std::string line(const std::string& uuid, const std::string& text = "hi", bool with_cwd = true) const {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2025-06-01T10:00:00Z","sessionId":"x")" +
               (with_cwd ? R"(,"cwd":")" + home_.cwd() + R"(")" : std::string()) +
               R"(,"message":{"role":"user","content":")" + text + R"("}})" "\n";
    }

    ClaudeWatcher* start() {
        release();
        auto created = ClaudeWatcher::create({"ignored"}, nullptr, bus_);
        EXPECT_TRUE(created.has_value()) << created.error();
        watcher_ = created ? std::move(*created) : nullptr;
        return watcher_.get();
    }

    // The thread logs to the temporary home: it must be gone before the home is.
    void release() {
        if (watcher_) {
            const auto finished = watcher_->finished_waiter();
            watcher_.reset();
            EXPECT_TRUE(finished(20s));
        }
    }
    void TearDown() override { release(); }

    // The next session event, or a failure after a generous wait. A creation and the write
    // that follows it may be handled apart; the second event then repeats the first and is
    // passed over.
    events::types::SessionUpdated next_event() {
        for (;;) {
            auto received = events_.recv_for(20s);
            auto* event = std::get_if<events::types::SessionEvent>(&received);
            if (event == nullptr) {
                ADD_FAILURE() << "no session event arrived";
                return {};
            }
            EXPECT_EQ(event->provider, "claude-code");
            auto updated = std::get<events::types::SessionUpdated>(event->payload);
            if (last_ && last_->session_id == updated.session_id && last_->file_size == updated.file_size) {
                continue;
            }
            last_ = updated;
            return updated;
        }
    }

    std::vector<LogLine> change_lines() const {
        auto lines = test::log_lines_starting(home_.root(), "🆕");
        for (auto& line : test::log_lines_starting(home_.root(), "📝")) {
            lines.push_back(std::move(line));
        }
        return lines;
    }

    test::FixtureHome home_;
    events::bus::EventBus bus_ = events::bus::EventBus::create(100).value();
    events::bus::EventReceiver events_ = bus_.subscribe();
    std::optional<events::types::SessionUpdated> last_;
    std::unique_ptr<ClaudeWatcher> watcher_;
};

TEST_F(ClaudeWatcherTest, AnAppendedLineReachesTheCanonicalFileAndTheBus) {
    configure();
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    const Path transcript = home_.project() / "s-new.jsonl";

    append(transcript, line("u1"));
    auto event = next_event();
    EXPECT_EQ(event.session_id, "s-new");
    EXPECT_EQ(event.project_name, "-work-myproj");
    EXPECT_EQ(event.file_path, home_.canonical("s-new").string());
    const std::string first = test::read_file(home_.canonical("s-new"));
    EXPECT_EQ(event.file_size, first.size());
    // The event goes out before the line is written.
    ASSERT_TRUE(test::eventually([&] { return !change_lines().empty(); }));
    EXPECT_EQ(change_lines(), (std::vector<LogLine>{{"INFO", "🆕 New Claude Code session detected: s-new"}}));

    // Growth of one more line of k characters is (fixed part + k) bytes: measure the fixed part,
    // then grow by exactly 1023 bytes (no line) and by exactly 1024 (a line).
    append(transcript, line("u2", std::string(100, 'x')));
    const std::uint64_t fixed = next_event().file_size - first.size() - 100;
    append(transcript, line("u3", std::string(1023 - fixed, 'y')));
    const auto minor = next_event();
    append(transcript, line("u4", std::string(1024 - fixed, 'z')));
    const auto significant = next_event();
    ASSERT_TRUE(test::eventually([&] { return change_lines().size() >= 2; }));
    EXPECT_EQ(change_lines(),
              (std::vector<LogLine>{{"INFO", "🆕 New Claude Code session detected: s-new"},
                                    {"INFO", "📝 Claude Code session changed: s-new (size: " +
                                                 std::to_string(significant.file_size) + " bytes)"}}));
    EXPECT_EQ(significant.file_size - minor.file_size, 1024u);

    // What the watcher wrote is what a whole conversion writes.
    const std::string written = test::read_file(home_.canonical("s-new"));
    ASSERT_TRUE(converter_utils::convert_to_canonical_file(transcript, "s-new", std::nullopt).has_value());
    EXPECT_EQ(written, test::read_file(home_.canonical("s-new")));
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
}

// The session's branch is the last one its own lines name, an empty one ("" outside git) left
// out; Claude Code records no commit.
TEST_F(ClaudeWatcherTest, TheChangeCarriesTheBranchTheTranscriptNames) {
    configure();
    ASSERT_NE(start(), nullptr);
    const Path transcript = home_.project() / "s-branch.jsonl";
    const auto on_branch = [&](const std::string& uuid, const std::string& branch) {
        std::string text = line(uuid);
        return text.insert(text.find(R"(,"message")"), R"(,"gitBranch":")" + branch + R"(")");
    };
    append(transcript, on_branch("u1", "main"));
    auto event = next_event();
    EXPECT_EQ(event.git_branch, "main");
    EXPECT_EQ(event.git_commit, std::nullopt);
    append(transcript, on_branch("u2", "feature/x"));
    EXPECT_EQ(next_event().git_branch, "feature/x");
    append(transcript, on_branch("u3", ""));
    EXPECT_EQ(next_event().git_branch, "feature/x");
}

TEST_F(ClaudeWatcherTest, ABadByteCostsOnlyItsLine) {
    configure();
    ASSERT_NE(start(), nullptr);
    const Path transcript = home_.project() / "s-byte.jsonl";
    append(transcript, line("u1"));
    EXPECT_EQ(next_event().session_id, "s-byte");
    append(transcript, line("u2", "caf\xE9"));
    append(transcript, line("u3", "after"));
    ASSERT_TRUE(test::eventually([&] {
        return test::read_file(home_.canonical("s-byte")).find(R"("uuid":"u3")") != std::string::npos;
    }));
    const std::string written = test::read_file(home_.canonical("s-byte"));
    EXPECT_EQ(written.find(R"("uuid":"u2")"), std::string::npos) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

// A sub-agent writes for minutes while its session's own transcript stays quiet: each append
// reaches the session's canonical file and its update goes out at once.
TEST_F(ClaudeWatcherTest, ASubAgentAppendUpdatesItsSessionAtOnce) {
    configure();
    ASSERT_NE(start(), nullptr);
    const Path transcript = home_.project() / "s-side.jsonl";
    const Path side = home_.project() / "s-side" / "subagents" / "agent-w1.jsonl";
    append(side, line("w1-1"));
    append(transcript, line("u1") + R"({"type":"user","uuid":"u2","timestamp":"t","sessionId":"x","toolUseResult":{"agentId":"w1"}})" "\n");
    EXPECT_EQ(next_event().session_id, "s-side");

    append(side, line("w1-2"));  // the main transcript is not touched
    const auto event = next_event();
    EXPECT_EQ(event.session_id, "s-side");
    EXPECT_EQ(event.file_path, home_.canonical("s-side").string());
    ASSERT_TRUE(test::eventually(
        [&] { return test::read_file(home_.canonical("s-side")).find("w1-2") != std::string::npos; }));

    append(transcript, line("u3"));
    EXPECT_EQ(next_event().session_id, "s-side");
    ASSERT_TRUE(test::eventually(
        [&] { return test::read_file(home_.canonical("s-side")).find(R"("uuid":"u3")") != std::string::npos; }));
    const std::string written = test::read_file(home_.canonical("s-side"));
    ASSERT_TRUE(converter_utils::convert_to_canonical_file(transcript, "s-side", std::nullopt).has_value());
    EXPECT_EQ(written, test::read_file(home_.canonical("s-side")));
}

// A workflow run's sub-agent, written after the line naming it, reaches its session at once.
TEST_F(ClaudeWatcherTest, AWorkflowSubAgentMadeLaterUpdatesItsSession) {
    configure();
    ASSERT_NE(start(), nullptr);
    const Path transcript = home_.project() / "s-flow.jsonl";
    append(transcript, line("u1") + R"({"type":"user","uuid":"u2","timestamp":"t","sessionId":"x","toolUseResult":{"agentId":"w7"}})" "\n");
    EXPECT_EQ(next_event().session_id, "s-flow");

    append(home_.project() / "s-flow" / "subagents" / "workflows" / "run-1" / "agent-w7.jsonl", line("w7-1"));
    EXPECT_EQ(next_event().session_id, "s-flow");
    ASSERT_TRUE(test::eventually(
        [&] { return test::read_file(home_.canonical("s-flow")).find("w7-1") != std::string::npos; }));
}

// A session that names no folder yet is kept under a stand-in project and moves once it names one.
TEST_F(ClaudeWatcherTest, ASessionWithoutWorkingFolderIsKeptThenMoves) {
    configure();
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    const Path transcript = home_.project() / "s-wait.jsonl";
    append(transcript, line("u1", "no folder yet", false));
    const auto first = next_event();
    EXPECT_EQ(first.session_id, "s-wait");
    EXPECT_EQ(Path(first.file_path), home_.root() / ".tessaroke" / "sessions" / "claude-code" / "unknown-folder" /
                                          "s-wait.jsonl");

    append(transcript, line("u2"));
    const auto moved = next_event();
    EXPECT_EQ(moved.session_id, "s-wait");
    EXPECT_EQ(Path(moved.file_path), home_.canonical("s-wait"));
    EXPECT_TRUE(std::filesystem::exists(home_.canonical("s-wait")));
}

TEST_F(ClaudeWatcherTest, OnlySessionTranscriptsAreHandled) {
    configure();
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    const Path project = home_.project();
    append(project / "s-gone.jsonl", line("g1"));
    EXPECT_EQ(next_event().session_id, "s-gone");
    const std::string gone = test::read_file(home_.canonical("s-gone"));

    // None of these is a session transcript; a removal changes nothing.
    append(project / "agent-a1.jsonl", line("a"));
    append(project / "s-none" / "subagents" / "agent-a2.jsonl", line("a"));  // its session has no transcript
    append(project / ".hidden.jsonl", line("h"));
    append(project / "notes.json", line("n"));
    append(project / "LOUD.JSONL", line("l"));
    append(project / "\xFF.jsonl", line("f"));  // no session id: not one shared "unknown" session
    std::filesystem::remove(project / "s-gone.jsonl");
    // A transcript lying directly in the projects folder names its project by its file name.
    append(home_.claude() / "projects" / "loose.jsonl", line("l1"));

    const auto event = next_event();
    EXPECT_EQ(event.session_id, "loose");
    EXPECT_EQ(event.project_name, "loose.jsonl");
    EXPECT_EQ(test::read_file(home_.canonical("s-gone")), gone);
    EXPECT_FALSE(std::filesystem::exists(home_.canonical("unknown")));
}

TEST_F(ClaudeWatcherTest, AllFollowsProjectFoldersMadeLater) {
    configure("ALL");
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    const Path later = home_.claude() / "projects" / "-work-later";
    std::filesystem::create_directories(later);
    append(later / "s-later.jsonl", line("l1"));
    const auto event = next_event();
    EXPECT_EQ(event.session_id, "s-later");
    EXPECT_EQ(event.project_name, "-work-later");
    EXPECT_EQ(test::log_lines_starting(home_.root(), "📂 Watching Claude Code project: " + later.string()).size(), 1u);
}

TEST_F(ClaudeWatcherTest, AllWithoutAProjectsFolderPicksUpTheFirstSessions) {
    const Path home = home_.root() / "fresh";
    const Path projects = home / "projects";
    std::filesystem::create_directories(home);
    configure("ALL", {}, "~/fresh");
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(watcher->get_status().is_running);
    EXPECT_EQ(test::log_lines_starting(home_.root(), "📁"),
              (std::vector<LogLine>{{"INFO", "📁 Monitoring 0 Claude Code projects: "}}));
    // Nothing is made in the tool's folder on its behalf.
    EXPECT_FALSE(std::filesystem::exists(projects));

    // The tool makes the projects folder, a project and its transcript at once, as on a first run.
    append(projects / "-work-first" / "s-first.jsonl", line("f1"));
    auto event = next_event();
    EXPECT_EQ(event.session_id, "s-first");
    EXPECT_EQ(event.project_name, "-work-first");

    // From then on the folder is watched as a whole: later projects and later lines are seen.
    append(projects / "-work-second" / "s-second.jsonl", line("s1"));
    EXPECT_EQ(next_event().session_id, "s-second");
    append(projects / "-work-first" / "s-first.jsonl", line("f2", std::string(1100, 'x')));
    event = next_event();
    EXPECT_EQ(event.session_id, "s-first");
    // The line follows the event.
    EXPECT_TRUE(test::eventually(
        [&] { return !test::log_lines_starting(home_.root(), "📝 Claude Code session changed: s-first").empty(); }));

    // Removed and made anew, it is followed again.
    std::filesystem::remove_all(projects);
    append(projects / "-work-third" / "s-third.jsonl", line("t1"));
    EXPECT_EQ(next_event().session_id, "s-third");
}

TEST_F(ClaudeWatcherTest, ASelectionFollowsOnlyTheSelectedFoldersThatExist) {
    configure("SELECTED", {"missing", "-work-other", "../-work-myproj"});
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(test::log_lines_starting(home_.root(), "📁"),
              (std::vector<LogLine>{{"INFO", "📁 Monitoring 1 Claude Code projects: -work-other"}}));
    append(home_.project() / "s-unwatched.jsonl", line("u1"));
    append(home_.project("-work-other") / "s-watched.jsonl", line("w1"));
    EXPECT_EQ(next_event().session_id, "s-watched");
}

TEST_F(ClaudeWatcherTest, CreationFailsWithTheReason) {
    const Path home = home_.root();
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"no configuration", [] {}, "Claude Code provider is not enabled"},
        {"disabled", [] { configure("ALL", {}, "~/.claude", false); }, "Claude Code provider is not enabled"},
        {"no home folder", [] { configure("ALL", {}, "~/nowhere"); },
         "Claude Code home directory does not exist: " + (home / "nowhere").string()},
        {"no projects folder for a selection", [&] {
             std::filesystem::create_directories(home / "bare");
             configure("SELECTED", {"-work-myproj"}, "~/bare");
         },
         "Claude Code projects directory does not exist: " + (home / "bare" / "projects").string()},
        {"nothing selected exists", [] { configure("SELECTED", {"missing"}); }, "No valid projects selected for watching"},
        {"unreadable configuration", [&] { test::write_file(home / ".tessaroke/providers/claude-code.json", "{"); },
         "Failed to load provider config: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto created = ClaudeWatcher::create({}, nullptr, bus_);
        ASSERT_FALSE(created.has_value()) << c.name;
        EXPECT_TRUE(created.error().starts_with(c.error)) << c.name << ": " << created.error();
    }

    // "ALL" with an empty projects folder watches nothing and still runs.
    std::filesystem::create_directories(home / "empty" / "projects");
    configure("ALL", {}, "~/empty");
    auto empty = start();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->get_status().is_running);
    EXPECT_EQ(test::log_lines_starting(home, "📁").back(), (LogLine{"INFO", "📁 Monitoring 0 Claude Code projects: "}));
}

TEST_F(ClaudeWatcherTest, StopClearsTheFlagAndEndsTheThread) {
    configure();
    auto watcher = start();
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(watcher->get_status().is_running);
    watcher->stop();
    const auto status = watcher->get_status();
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.pending_uploads, 0u);
    ASSERT_TRUE(watcher->finished_waiter()(20s));
    // The thread may end before stop writes its own line: both are there, in either order.
    auto lines = test::log_lines_starting(home_.root(), "🛑");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<LogLine>{{"INFO", "🛑 Claude Code file monitoring stopped"},
                                           {"INFO", "🛑 Stopping Claude Code file monitoring"}}));
}

// Transcripts that repeat one another's replies arrive one by one while the watcher runs: one
// converted before the transcript it repeats is converted again when that one arrives.
TEST_F(ClaudeWatcherTest, RepliesRepeatedAcrossTranscriptsCountOnceWhateverTheOrderOfArrival) {
    configure();
    int folder_number = 0;
    for (const auto& c : test::replay_cases(home_.cwd())) {
        SCOPED_TRACE(c.name);
        const Path folder = home_.claude() / "projects" / ("-work-replay-" + std::to_string(++folder_number));
        std::filesystem::create_directories(folder);
        for (const auto& [session, lines] : c.arrivals) {
            std::filesystem::remove(home_.canonical(session));
        }
        ASSERT_NE(start(), nullptr);
        std::vector<Path> canonical;
        for (const auto& [session, lines] : c.arrivals) {
            append(folder / (session + ".jsonl"), lines);
            canonical.push_back(home_.canonical(session));
            ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(canonical.back()); }, 20s));
        }
        EXPECT_TRUE(test::eventually([&] { return test::usage_counts(canonical) == c.counted; }, 20s))
            << ::testing::PrintToString(test::usage_counts(canonical));
        release();
    }
}

}  // namespace
}  // namespace tessaroke::providers::claude
