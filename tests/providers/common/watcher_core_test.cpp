/*
 * Exercises the watcher core with real files and threads, then the hooks and small helpers used
 * around it. The threaded tests share one pattern: a hook or rebuild blocks on a condition
 * variable until the test has set up the overlap it wants, and outcomes are polled with a time
 * limit because notifications arrive at no fixed moment. Log files are part of what is checked, so
 * a temporary home is created before the code that logs. The last two tests run on a single thread
 * and step through tables of paths and of session sizes.
 */
#include "providers/common/watcher_core.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/connection.h"
#include "providers/common/change_classifier.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/path_filter.h"
#include "support/database_support.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using testing::eventually;

// The first text also names the log file that log_messages reads by default. Of the other two,
// stop() writes "stopping now" and the ending thread writes "stopped now", which is how the tests
// tell the two apart.
const watcher_core::Texts kTexts{"codex", "stopping now", "stopped now"};

// Gives the message texts without their levels, in the order of the file, so a comparison with the
// result also checks order unless the caller sorts first.
std::vector<std::string> log_messages(const Path& home, const std::string& name = "codex") {
    return testing::log_messages(testing::log_file(home, name));
}

// What the hooks saw, shared with the processing thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Path, std::uintmax_t>> changes;  // path and its size when handled
    // Set before the core starts, because the processing thread reads it on its first change.
    bool hold_first = false;
    bool released = false;

    // Runs on the processing thread. The size is read here rather than taken from the
    // notification, so it shows how much of the file existed when the change was handled. If the
    // file can't be read, file_size returns the largest uintmax_t, which no expected size equals.
    void record(const Path& path) {
        std::unique_lock lock(mutex);
        std::error_code error;
        changes.emplace_back(path, std::filesystem::file_size(path, error));
        changed.notify_all();
        if (hold_first && changes.size() == 1) {
            // Waiting gives up the mutex, so count() still works while the processing thread is
            // held here. The predicate covers a release that comes before the wait.
            changed.wait(lock, [&] { return released; });
        }
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return changes.size();
    }
};

TEST(WatcherCore, NotificationsArrivingTogetherAreOneChangeAndTheLastWriteIsHandled) {
    const testing::TempHome home;
    const Path folder = home.root() / "watched";
    std::filesystem::create_directories(folder);
    auto core = watcher_core::WatcherCore::create(kTexts, nullptr);
    ASSERT_TRUE(core.has_value()) << core.error();
    // The folder is watched before the file is written, so that the creation of the file is itself
    // noticed.
    ASSERT_TRUE((*core)->watch(folder, fswatch::Recursion::Recursive).has_value());

    auto seen = std::make_shared<Seen>();
    seen->hold_first = true;
    watcher_core::Hooks hooks;
    hooks.receive_timeout = 100ms;
    // Changes to the folder itself are left out, or they would be counted along with those of the
    // file. The shared pointer keeps Seen alive for as long as a copy of the hook exists.
    hooks.on_change = [seen](const watcher_core::Change& change) {
        if (!change.is_directory) {
            seen->record(change.path);
        }
    };
    ASSERT_TRUE((*core)->start(hooks).has_value());

    const Path file = folder / "a.jsonl";
    testing::write_file(file, "0");
    ASSERT_TRUE(eventually([&] { return seen->count() == 1; }));
    // While the first change is being handled, fifty more writes arrive.
    constexpr int kWrites = 50;
    for (int i = 0; i < kWrites; ++i) {
        std::ofstream(file, std::ios::app) << "x";
    }
    std::this_thread::sleep_for(300ms);  // let the notifications reach the channel; not a measure
    {
        std::lock_guard lock(seen->mutex);
        seen->released = true;
    }
    seen->changed.notify_all();

    // One byte from the first write and one from each append: 1 + 50 = 51.
    const std::uintmax_t final_size = 1 + kWrites;
    // Handlings along the way may have read any smaller size; what matters is that the last one
    // read all 51 bytes. The list can't be empty here, since the first change was awaited above.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->changes.back().second == final_size;
    }));
    // Gives a handling that is still on its way time to be recorded before the count is checked.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(seen->mutex);
        // One handling per write would make at least 51 entries, so fewer than 50 shows that
        // waiting notifications were merged. The exact number depends on timing and is not fixed
        // here.
        EXPECT_LT(seen->changes.size(), static_cast<std::size_t>(kWrites));
        EXPECT_EQ(seen->changes.back().second, final_size);
    }
    // Taken before the reset, since the core is gone afterwards; the waiter has to work without
    // it.
    const auto finished = (*core)->finished_waiter();
    core->reset();
    EXPECT_TRUE(finished(20s));
}

TEST(WatcherCore, StopEndsTheLoopAndReleasingClosesTheChannel) {
    const testing::TempHome home;
    auto core = watcher_core::WatcherCore::create(kTexts, nullptr);
    ASSERT_TRUE(core.has_value()) << core.error();
    watcher_core::Hooks hooks;
    hooks.receive_timeout = 50ms;
    ASSERT_TRUE((*core)->start(hooks).has_value());
    // A second start while the loop runs is refused with an error, and the first loop carries on.
    EXPECT_FALSE((*core)->start(hooks).has_value());
    EXPECT_TRUE((*core)->get_status().is_running);

    (*core)->stop();
    // Read without waiting for the thread, so stop() itself must have cleared the running flag.
    const auto status = (*core)->get_status();
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.pending_uploads + status.processing_uploads + status.failed_uploads, 0u);
    ASSERT_TRUE((*core)->finished_waiter()(20s));
    // The thread may wake and end before stop writes its own line: both are there, in either order.
    auto stop_lines = log_messages(home.root());
    std::sort(stop_lines.begin(), stop_lines.end());
    EXPECT_EQ(stop_lines, (std::vector<std::string>{"stopped now", "stopping now"}));

    // Released while it waits an hour on the channel: it ends at once all the same, finding
    // the channel closed (or, had it not reached the wait yet, the flag cleared). A release on
    // purpose is no fault: only the stop line is written.
    const testing::TempHome other;
    auto waiting = watcher_core::WatcherCore::create(kTexts, nullptr);
    ASSERT_TRUE(waiting.has_value());
    // Far longer than the 20 seconds allowed below, so a wait that merely timed out could not
    // pass.
    hooks.receive_timeout = 1h;
    ASSERT_TRUE((*waiting)->start(hooks).has_value());
    const auto finished = (*waiting)->finished_waiter();
    waiting->reset();
    ASSERT_TRUE(finished(20s));
    EXPECT_EQ(log_messages(other.root()), std::vector<std::string>{"stopped now"});
}

// A start-up pass that converted "kept" and found "again" unchanged, whose rebuild waits until
// the test lets it go on.
struct HeldRebuild {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;  // past the moment the rebuild is measured against
    bool go = false;
    bool has_started() {
        const std::lock_guard lock(mutex);
        return started;
    }
    // The flag changes under the mutex so that the rebuild can't test it, miss the notification
    // and then sleep for good.
    void release() {
        {
            const std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
    }
};
// Lets held_scan, a plain function with no state of its own, reach the rebuild of the current
// case.
HeldRebuild* held = nullptr;

using Left = incremental_conversion::Handover<std::string>;

Result<std::vector<session_info::SessionInfo>> held_scan(const Path&, const std::optional<std::vector<std::string>>&,
                                                          Left* left) {
    left->leave("kept", 2, std::make_unique<std::string>("converted"));
    // The pointer is copied when the scan runs, so the rebuild keeps to its own case whatever the
    // global points to later.
    left->pass_over(1, [waiting = held](Left& into) {
        std::unique_lock lock(waiting->mutex);
        // Nobody is notified of this: the test polls has_started(), and the condition variable
        // serves only the release.
        waiting->started = true;
        waiting->changed.wait(lock, [&] { return waiting->go; });
        // What the scan said of it, said again, and what only the rebuild found.
        canonical_sink::log_line("test-provider", "INFO", "Skipped line 2 of s.jsonl");
        canonical_sink::log_line("test-provider", "WARN", "s.jsonl went missing");
        into.leave("again", 1, std::make_unique<std::string>("rebuilt"));
    });
    return std::vector<session_info::SessionInfo>{};
}

// What the watcher's processor was handed and saw, in order.
struct Handed {
    std::vector<std::string> seen;
    // Taking empties the handover into the same list that on_change writes to, so the list shows
    // whether converted state arrived before or after a change.
    void adopt(Left& left) {
        for (auto& [source, progress] : left.take()) {
            seen.push_back(source + " " + *progress);
        }
    }
    void on_change(const watcher_core::Change& change) { seen.push_back("change " + change.path.string()); }
    void on_rescan(const Path&) {}
};

// A rebuild after the start-up pass is handed over before the next pass, unless a pass began
// while it ran: a change that pass handled may be newer than what it read.
TEST(StartUpHandover, ARebuildIsHandedOverOnlyWhenNoPassBeganWhileItRan) {
    // In the second case "again rebuilt" is missing altogether: the rebuilt state is dropped, not
    // delivered late.
    const struct {
        const char* what;
        bool pass_while_rebuilding;
        std::vector<std::string> seen;
    } cases[] = {
        {"no pass meanwhile", false, {"kept converted", "again rebuilt", "change /s"}},
        {"a pass meanwhile", true, {"kept converted", "change /s", "change /s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessaroke::testing::TempHome home;
        tessaroke::testing::open_fresh_database();
        HeldRebuild rebuild;
        // Set before the hooks can run the scan, which copies this pointer.
        held = &rebuild;
        watcher_core::Setup setup{config::ProviderConfig{}, home.root()};
        setup.config.project_selection = "ALL";
        const auto processor = std::make_shared<Handed>();
        const auto hooks = watcher_core::handing_over_hooks<Left>("test-provider", setup, held_scan, processor);
        hooks.on_start();
        const watcher_core::Change change{"/s"};
        // The rebuild must be under way before a pass begins, or the second case would not test an
        // overlap.
        ASSERT_TRUE(eventually([&] { return rebuild.has_started(); }));
        if (c.pass_while_rebuilding) {
            // No call announces a pass: the first change opens it and on_pass_end closes it.
            hooks.on_change(change);
            hooks.on_pass_end();
        }
        rebuild.release();
        // This line tells the test that the rebuild is over. Both cases wait for it, so it is
        // written whether or not the result is handed over.
        ASSERT_TRUE(eventually([&] {
            for (const auto& line : tessaroke::testing::log_lines(tessaroke::testing::log_file(home.root(), "test-provider"))) {
                if (line.message == "🔄 Start-up scan: 1 unchanged sessions read again for their next change") {
                    return true;
                }
            }
            return false;
        }));
        hooks.on_change(change);
        hooks.on_pass_end();
        EXPECT_EQ(processor->seen, c.seen);
        std::vector<std::string> said;
        for (const auto& line : tessaroke::testing::log_lines(tessaroke::testing::log_file(home.root(), "test-provider"))) {
            if (line.message.find("s.jsonl") != std::string::npos) {
                said.push_back(line.level + " " + line.message);
            }
        }
        // The rebuild logged two lines about s.jsonl. The INFO line, a repeat of the scan's, is
        // kept out of the log, while the warning gets through.
        EXPECT_EQ(said, std::vector<std::string>{"WARN s.jsonl went missing"});
        tessaroke::database::reset_for_tests();
    }
}

TEST(PathFilter, TestsOfAChangedPath) {
    using namespace path_filter;
    EXPECT_TRUE(is_change(fswatch::EventKind::Created));
    EXPECT_TRUE(is_change(fswatch::EventKind::Modified));
    EXPECT_TRUE(is_change(fswatch::EventKind::Renamed));
    EXPECT_FALSE(is_change(fswatch::EventKind::Removed));
    EXPECT_FALSE(is_change(fswatch::EventKind::Rescan));

    // The edge cases: extensions match by exact case, only the last one counts, and a bare
    // ".jsonl" is a hidden name without extension. "agent-.jsonl" matches with nothing between the
    // affixes, and a name that is not valid UTF-8 has the stem "unknown".
    const struct {
        const char* path;
        bool hidden;
        bool jsonl;
        bool agent;
        std::string stem;
    } cases[] = {
        {"/p/a/s1.jsonl", false, true, false, "s1"},
        {"/p/a/.s1.jsonl", true, true, false, ".s1"},
        {"/p/a/s1.json", false, false, false, "s1"},
        {"/p/a/s1.JSONL", false, false, false, "s1"},
        {"/p/a/s1.jsonl.tmp", false, false, false, "s1.jsonl"},
        {"/p/a/agent-x.jsonl", false, true, true, "agent-x"},
        {"/p/a/agent-.jsonl", false, true, true, "agent-"},
        {"/p/a/my-agent-x.jsonl", false, true, false, "my-agent-x"},
        {"/p/a/.jsonl", true, false, false, ".jsonl"},
        {"/p/a/bad\xff.jsonl", false, true, false, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_hidden_name(c.path), c.hidden) << c.path;
        EXPECT_EQ(has_extension(c.path, "jsonl"), c.jsonl) << c.path;
        EXPECT_EQ(name_has_affixes(c.path, "agent-", ".jsonl"), c.agent) << c.path;
        EXPECT_EQ(stem_or_unknown(c.path), c.stem) << c.path;
    }

    EXPECT_EQ(first_component_below("/home/u/.claude/projects/proj/s.jsonl", "/home/u/.claude/projects"), "proj");
    EXPECT_EQ(first_component_below("/home/u/.claude/projects/loose.jsonl", "/home/u/.claude/projects/"), "loose.jsonl");
    // Compared by whole components: "projects2" begins with the same letters as "projects" but is
    // not below it. The base itself has nothing below it, and a component that is not valid UTF-8
    // gives no result either.
    EXPECT_EQ(first_component_below("/home/u/.claude/projects2/p/s.jsonl", "/home/u/.claude/projects"), std::nullopt);
    EXPECT_EQ(first_component_below("/home/u/.claude/projects", "/home/u/.claude/projects"), std::nullopt);
    EXPECT_EQ(first_component_below("/home/u/.claude/projects/b\xff/s.jsonl", "/home/u/.claude/projects"), std::nullopt);
    EXPECT_EQ(components_below("/a/b/c/d", "/a/b")->size(), 2u);
}

// Growth is measured from the size last recorded, and minor steps are recorded too. So 1000 to
// 2023 is 1023 bytes and minor, 2023 to 3047 is 1024 and significant. Shrinking to 100 is minor
// but lowers the base, which makes 1124 significant again.
TEST(ChangeClassifier, LogsNewSessionsAndGrowthOfAtLeast1024Bytes) {
    const testing::TempHome home;
    session_state::SessionStateManager states;
    const change_classifier::ChangeTexts texts{"codex", "Codex"};
    const struct {
        std::uint64_t size;
        session_state::ChangeKind kind;
    } steps[] = {
        {1000, session_state::ChangeKind::New},  {2023, session_state::ChangeKind::Minor},
        {3047, session_state::ChangeKind::Significant}, {100, session_state::ChangeKind::Minor},
        {1124, session_state::ChangeKind::Significant},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(change_classifier::record_and_log(states, texts, "s1", step.size), step.kind) << step.size;
        EXPECT_EQ(states.get_or_create("s1", 0).last_size, step.size);
    }
    // Five steps leave three lines, as minor changes are not logged.
    EXPECT_EQ(log_messages(home.root()),
              (std::vector<std::string>{"🆕 New Codex session detected: s1", "📝 Codex session changed: s1 (size: 3047 bytes)",
                                        "📝 Codex session changed: s1 (size: 1124 bytes)"}));
}

}  // namespace
}  // namespace tessaroke::providers::common
