#include "providers/codex/watcher.h"

#include <algorithm>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/codex/codex_fixture.h"
#include "providers/codex/converter_utils.h"
#include "providers/codex/scanner.h"
#include "providers/common/canonical_sink.h"
#include "support/database_support.h"

namespace tessaroke::providers::codex {
namespace {

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using watcher::CodexWatcher;

void configure(const std::string& selection = "ALL", std::vector<std::string> selected = {}, bool enabled = true) {
    config::ProviderConfig config;
    config.enabled = enabled;
    config.home_directory = "~/.codex";
    config.project_selection = selection;
    config.selected_projects = std::move(selected);
    ASSERT_TRUE(config::save_provider_config("codex", config).has_value());
}

void append(const Path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string meta_line(const std::string& id, const std::string& cwd) {
    return R"({"timestamp":"2025-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
           R"(","timestamp":"2025-12-01T10:00:00.000Z","cwd":")" + cwd + R"(","originator":"codex_cli_rs"}})" "\n";
}

std::string user_line(const std::string& text, const std::string& timestamp = "2025-12-01T10:00:01.000Z") {
    return R"({"timestamp":")" + timestamp + R"(","type":"response_item","payload":{"type":"message","role":"user","content":")" +
           text + R"("}})" "\n";
}

class CodexWatcherTest : public ::testing::Test {
protected:
    CodexWatcher* start() {
        release();
        auto created = CodexWatcher::create({"ignored"}, nullptr, bus_);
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

    // The next session event whose canonical file differs from the last one seen.
    events::types::SessionUpdated next_event() {
        for (;;) {
            auto received = events_.recv_for(20s);
            auto* event = std::get_if<events::types::SessionEvent>(&received);
            if (event == nullptr) {
                ADD_FAILURE() << "no session event arrived";
                return {};
            }
            EXPECT_EQ(event->provider, "codex");
            auto updated = std::get<events::types::SessionUpdated>(event->payload);
            if (last_ && last_->session_id == updated.session_id && last_->file_size == updated.file_size) {
                continue;
            }
            last_ = updated;
            return updated;
        }
    }

    // What a whole conversion of the rollout writes, read back.
    std::string whole(const Path& rollout, const std::string& id) {
        const auto writing = common::canonical_sink::lock_session_writes("codex", id);
        auto converted = converter_utils::convert_rollout(rollout, id, converter_utils::LineLog::Scan);
        EXPECT_TRUE(converted.has_value()) << converted.error();
        return converted ? test::read_file(converted->file.path) : std::string();
    }

    test::FixtureHome home_;
    events::bus::EventBus bus_ = events::bus::EventBus::create(100).value();
    events::bus::EventReceiver events_ = bus_.subscribe();
    std::optional<events::types::SessionUpdated> last_;
    std::unique_ptr<CodexWatcher> watcher_;
};

TEST_F(CodexWatcherTest, RefusesToStartWithoutItsFolders) {
    configure("ALL", {}, false);
    EXPECT_EQ(CodexWatcher::create({}, nullptr, bus_).error(), "Codex provider is not enabled");
    configure();
    std::filesystem::remove_all(home_.codex() / "sessions");
    EXPECT_EQ(CodexWatcher::create({}, nullptr, bus_).error(),
              "Codex sessions directory does not exist: " + (home_.codex() / "sessions").string());
}

TEST_F(CodexWatcherTest, AppendsInALaterDayFolderReachTheCanonicalFileAsAWholeConversionWritesIt) {
    configure();
    ASSERT_NE(start(), nullptr);
    const std::string id = "0199dddd-1111-7222-8333-444455556666";
    // A day folder made after the start.
    const Path rollout = home_.codex() / "sessions/2025/12/01" / ("rollout-2025-12-01T10-00-00-" + id + ".jsonl");
    append(rollout, meta_line(id, home_.shop().string()) + user_line("one"));
    auto event = next_event();
    EXPECT_EQ(event.session_id, id);
    EXPECT_EQ(event.project_name, "shop");
    EXPECT_EQ(event.file_path, home_.canonical(id).string());
    ASSERT_TRUE(test::eventually([&] { return !test::codex_log(home_.root(), "🆕").empty(); }));
    EXPECT_EQ(test::codex_log(home_.root(), "🆕")[0].message, "🆕 New Codex session detected: " + id);

    // Appends, one of them in two writes with a cut line between, and a burst at one instant.
    append(rollout, user_line("two") + user_line("burst", "2025-12-01T10:00:01.000Z"));
    next_event();
    append(rollout, R"({"timestamp":"2025-12-01T10:00:02.000Z","type":"response_item","payl)");
    std::this_thread::sleep_for(2500ms);  // one poll sees the cut line
    append(rollout, R"(oad":{"type":"message","role":"assistant","content":"three"}})" "\n");
    event = next_event();
    const std::string written = test::read_file(home_.canonical(id));
    EXPECT_EQ(event.file_size, written.size());
    EXPECT_NE(written.find("three"), std::string::npos);
    EXPECT_EQ(written, whole(rollout, id));
}

// A session archived (or written) in archived_sessions while the watcher runs is followed, and
// its event carries the branch its header records, as the scan records it.
TEST_F(CodexWatcherTest, ArchivedSessionsAreFollowedLiveWithTheirBranch) {
    configure();
    std::filesystem::create_directories(home_.codex() / "archived_sessions");
    ASSERT_NE(start(), nullptr);
    const std::string id = "0199dddd-2222-7222-8333-444455556666";
    const Path rollout = home_.codex() / "archived_sessions" / ("rollout-2025-12-01T10-00-00-" + id + ".jsonl");
    append(rollout, R"({"timestamp":"2025-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                        R"(","timestamp":"2025-12-01T10:00:00.000Z","cwd":")" + home_.shop().string() +
                        R"(","originator":"codex_cli_rs","git":{"commit_hash":"abc123","branch":"feature/x"}}})" "\n" +
                        user_line("archived"));
    auto event = next_event();
    while (event.session_id != id && !::testing::Test::HasFailure()) {
        event = next_event();  // the fixture's own sessions may come first
    }
    EXPECT_EQ(event.file_path, home_.canonical(id).string());
    EXPECT_EQ(event.git_branch, "feature/x");
}

// A recorded session names its branch and its starting commit: the watcher's change carries the
// same git facts as the scan's session, which their rows are recorded with.
TEST_F(CodexWatcherTest, ARecordedSessionsBranchAndCommitAreTheScans) {
    configure();
    ASSERT_NE(start(), nullptr);
    const std::string id = "01a2862a-ffb1-7a92-9351-03605cd0edbd";
    const std::string name = "rollout-2026-12-17T22-41-34-" + id + ".jsonl";
    const Path recorded = Path(TESSAROKE_FIXTURES) / "recorded/codex/.codex/sessions/2026/12/17" / name;
    append(home_.codex() / "sessions/2026/12/17" / name, test::read_file(recorded));
    auto event = next_event();
    while (event.session_id != id && !::testing::Test::HasFailure()) {
        event = next_event();  // the fixture's own sessions may come first
    }
    EXPECT_EQ(event.git_branch, "main");
    EXPECT_EQ(event.git_commit, "228df761368fa02c502eae62a2f709dd416d9f9b");

    const auto scanned = scanner::scan_sessions_filtered(home_.codex(), std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    const auto session = std::find_if(scanned->begin(), scanned->end(),
                                      [&](const auto& info) { return info.session_id == id; });
    ASSERT_NE(session, scanned->end());
    EXPECT_EQ(session->git_branch, event.git_branch);
    EXPECT_EQ(session->git_commit, event.git_commit);
}

TEST_F(CodexWatcherTest, ARewrittenRolloutIsConvertedWhole) {
    configure();
    ASSERT_NE(start(), nullptr);
    const std::string id = "0199eeee-1111-7222-8333-444455556666";
    const Path rollout = home_.codex() / "sessions/2025/12/02" / ("rollout-2025-12-02T10-00-00-" + id + ".jsonl");
    append(rollout, meta_line(id, home_.shop().string()) + user_line("first version"));
    next_event();
    // The same length and more, other bytes: not an append.
    test::write_file(rollout, meta_line(id, home_.shop().string()) + user_line("other version") + user_line("more"));
    next_event();
    const std::string written = test::read_file(home_.canonical(id));
    EXPECT_EQ(written.find("first version"), std::string::npos);
    EXPECT_EQ(written, whole(rollout, id));
}

TEST_F(CodexWatcherTest, SessionsOfProjectsNotSelectedAreNeverRecorded) {
    configure("SELECTED", {"shop"});
    ASSERT_NE(start(), nullptr);
    const Path day = home_.codex() / "sessions/2025/12/03";
    const std::string other_id = "0199ffff-1111-7222-8333-444455556666";
    const std::string shop_id = "0199ffff-2222-7222-8333-444455556666";
    append(day / ("rollout-2025-12-03T10-00-00-" + other_id + ".jsonl"), meta_line(other_id, home_.other().string()));
    append(day / ("rollout-2025-12-03T10-00-01-" + shop_id + ".jsonl"), meta_line(shop_id, home_.shop().string()));
    EXPECT_EQ(next_event().session_id, shop_id);
    EXPECT_FALSE(std::filesystem::exists(home_.canonical(other_id, "other")));

    // A rollout without any session id is reported and skipped.
    append(day / "session.jsonl", R"({"timestamp":"t","type":"x"})" "\n");
    ASSERT_TRUE(test::eventually([&] { return test::codex_log(home_.root(), "❌").size() >= 2; }));
    EXPECT_EQ(test::codex_log(home_.root(), "❌")[0].message, "❌ Failed to extract session ID from: " + (day / "session.jsonl").string());
}

// A resumed session appends to its rollout in an old day folder, far from the newest ones.
TEST_F(CodexWatcherTest, AppendsToARolloutOfAnOldDayFolderAreFollowed) {
    configure();
    const std::string id = "0199dddd-4444-7222-8333-444455556666";
    const Path rollout = home_.codex() / "sessions/2024/01/05" / ("rollout-2024-01-05T10-00-00-" + id + ".jsonl");
    append(rollout, meta_line(id, home_.shop().string()) + user_line("one"));
    ASSERT_NE(start(), nullptr);
    for (const std::string word : {"resumed", "again"}) {
        append(rollout, user_line(word, "2025-12-09T10:00:00.000Z"));
        ASSERT_TRUE(test::eventually(
            [&] { return test::read_file(home_.canonical(id)).find(word) != std::string::npos; }, 20s));
    }
    EXPECT_EQ(test::read_file(home_.canonical(id)), whole(rollout, id));
}

// The archive folder is made by Codex's first archive, maybe long after the watcher started:
// a rollout written there, or moved there with its old times kept, is followed from then on.
TEST_F(CodexWatcherTest, AnArchiveFolderMadeAfterTheStartIsFollowed) {
    configure();
    const struct {
        const char* name;
        bool moved;
    } cases[] = {{"written into it", false}, {"moved into it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_.codex() / "archived_sessions");
        const std::string id = c.moved ? "0199dddd-3333-7222-8333-444455556666" : "0199dddd-5555-7222-8333-444455556666";
        const std::string name = "rollout-2025-12-01T10-00-00-" + id + ".jsonl";
        const Path live = home_.codex() / "sessions/2025/12/01" / name;
        if (c.moved) {
            append(live, meta_line(id, home_.shop().string()) + user_line("archived later"));
            std::filesystem::last_write_time(live, std::filesystem::file_time_type::clock::now() - 24h);
        }
        ASSERT_NE(start(), nullptr);
        const Path archived = home_.codex() / "archived_sessions" / name;
        if (c.moved) {
            std::filesystem::create_directories(archived.parent_path());
            std::filesystem::rename(live, archived);
        } else {
            append(archived, meta_line(id, home_.shop().string()) + user_line("archived later"));
        }
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(home_.canonical(id)); }, 20s));
        // And what is written there afterwards.
        append(archived, user_line("more", "2025-12-01T10:00:05.000Z"));
        ASSERT_TRUE(test::eventually(
            [&] { return test::read_file(home_.canonical(id)).find("more") != std::string::npos; }, 20s));
        EXPECT_EQ(test::read_file(home_.canonical(id)), whole(archived, id));
        release();
    }
}

// A fork converted while its parent's rollout was not there (copied in later, restored) is
// converted again when the parent arrives, whether the fork was written before the start or
// while the watcher ran.
// Codex makes a rollout before it writes it: the watcher may see it empty. Nothing is
// published for it until its first write, so no row is made without its folder; and a parent
// that arrived empty still brings its forks back when it is written.
TEST_F(CodexWatcherTest, ARolloutSeenEmptyIsRecordedAtItsFirstWrite) {
    configure();
    ASSERT_NE(start(), nullptr);
    const std::string id = "0199eeee-1111-7222-8333-444455556666";
    const Path rollout = home_.codex() / "sessions/2025/12/03" / ("rollout-2025-12-03T10-00-00-" + id + ".jsonl");
    append(rollout, "");
    // A second rollout made beside it, so the pass that met the empty one has surely ended
    // once this one's event is here.
    const std::string other = "0199eeee-2222-7222-8333-444455556666";
    append(home_.codex() / "sessions/2025/12/03" / ("rollout-2025-12-03T10-00-01-" + other + ".jsonl"),
           meta_line(other, home_.shop().string()) + user_line("beside"));
    ASSERT_EQ(next_event().session_id, other);
    append(rollout, meta_line(id, home_.shop().string()) + user_line("first write"));
    const auto first = next_event();
    EXPECT_EQ(first.session_id, id);
    EXPECT_NE(test::read_file(first.file_path).find("first write"), std::string::npos);
}

TEST_F(CodexWatcherTest, AForkIsConvertedAgainWhenItsParentArrives) {
    configure();
    const test::ForkPair pair;
    const std::string cwd = home_.shop().string();
    const Path fork = home_.codex() / "sessions/2025/12/02" / pair.fork_name;
    const Path parent = home_.codex() / "sessions/2025/12/01" / pair.parent_name;
    for (const bool before_start : {true, false}) {
        SCOPED_TRACE(before_start ? "fork written before the start" : "fork written while running");
        std::filesystem::remove(fork);
        std::filesystem::remove(parent);
        std::filesystem::remove(home_.canonical(pair.fork_id));
        if (before_start) {
            append(fork, pair.fork(cwd));
            tessaroke::testing::open_fresh_database();  // so that the start-up pass converts it
        }
        ASSERT_NE(start(), nullptr);
        if (!before_start) {
            append(fork, pair.fork(cwd));
        }
        // Without its parent the fork's own first prompt reads as part of the copy.
        const auto has_own_prompt = [&] {
            return test::read_file(home_.canonical(pair.fork_id)).find("own prompt") != std::string::npos;
        };
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(home_.canonical(pair.fork_id)); }, 20s));
        ASSERT_FALSE(has_own_prompt());

        // Made empty first, as Codex makes it, and seen so (a rollout made beside it is
        // handled once that pass has ended), then written.
        append(parent, "");
        const std::string marker = before_start ? "0199eeee-3333-7222-8333-444455556666"
                                                : "0199eeee-4444-7222-8333-444455556666";
        append(parent.parent_path() / ("rollout-2025-12-01T11-00-00-" + marker + ".jsonl"),
               meta_line(marker, cwd) + user_line("beside"));
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(home_.canonical(marker)); }, 20s));
        append(parent, pair.parent(cwd));
        ASSERT_TRUE(test::eventually(has_own_prompt, 20s));
        EXPECT_EQ(test::read_file(home_.canonical(pair.fork_id)), whole(fork, pair.fork_id));
        release();
        tessaroke::database::reset_for_tests();
    }
}

}  // namespace
}  // namespace tessaroke::providers::codex
