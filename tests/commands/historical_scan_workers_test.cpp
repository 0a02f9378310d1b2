#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/historical_commands.h"
#include "historical_fixture.h"
#include "providers/common/historical_scan.h"

namespace tessaroke::commands {
namespace {

namespace historical_scan = providers::common::historical_scan;

// Everything a scan leaves behind that anyone can see.
struct ScanOutcome {
    std::string reply;
    std::map<std::string, std::string> cache;  // canonical files by path below the cache folder
    std::vector<std::string> rows;
    std::vector<std::string> progress;
    std::vector<std::string> log;  // sorted: only the order of log lines may differ
};

class HistoricalScanWorkers : public test::HistoricalTest {
protected:
    void TearDown() override {
        historical_scan::set_worker_count(0);
        test::HistoricalTest::TearDown();
    }

    // A scan with `workers` workers from a clean cache, database and log.
    ScanOutcome scan_with(std::size_t workers) {
        std::filesystem::remove_all(home_ / ".tessaroke/sessions");
        std::filesystem::remove(home_ / ".tessaroke/logs/claude-code.log");
        execute("DELETE FROM agent_sessions; DELETE FROM projects;");
        const std::size_t events_before = progress_events().size();
        historical_scan::set_worker_count(workers);

        ScanOutcome outcome;
        const auto reply = run_read(scan_historical_sessions, "scan_historical_sessions", {{"providerId", "claude-code"}});
        EXPECT_TRUE(reply.has_value()) << reply.error();
        outcome.reply = reply ? reply->dump() : reply.error();
        const auto cache = home_ / ".tessaroke/sessions";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
            if (entry.is_regular_file()) {
                outcome.cache[std::filesystem::relative(entry.path(), cache).string()] = test::read_file(entry.path());
            }
        }
        outcome.rows = query(
            "SELECT session_id || '|' || project_name || '|' || file_path || '|' || file_size || '|' || "
            "IFNULL(session_start_time, '') || '|' || IFNULL(session_end_time, '') || '|' || IFNULL(cwd, '') "
            "FROM agent_sessions ORDER BY session_id");
        const auto events = progress_events();
        outcome.progress.assign(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end());
        outcome.log = log_messages("claude-code");
        // A kind nobody knows, and a line left out, is noted once while the program runs: the
        // second scan of the same files finds it noted already.
        std::erase_if(outcome.log, [](const std::string& line) {
            return line.starts_with("Skipped lines of unknown kind") || line.starts_with("Failed to convert line") ||
                   line.starts_with("Failed to parse line") || line.starts_with("Left out a content block");
        });
        std::sort(outcome.log.begin(), outcome.log.end());
        return outcome;
    }

    // A transcript of the session `id` whose only message is `text`, working in ~/work/gen.
    void write_transcript(const std::string& project, const std::string& id, const std::string& text) {
        test::write_file(home_ / ".claude/projects" / project / (id + ".jsonl"),
                         R"({"type":"user","uuid":"u-)" + project + R"(","sessionId":")" + id +
                             R"(","timestamp":"2025-06-01T10:00:00Z","cwd":")" + (home_ / "work/gen").string() +
                             R"(","message":{"role":"user","content":")" + text + R"("}})" "\n");
    }
};

TEST_F(HistoricalScanWorkers, OneWorkerAndEightGiveTheSameFilesRowsEventsAndLog) {
    install_claude_fixture();
    write_generated_sessions(40);
    // Two project folders hold the same file name: one session, written by both sources.
    write_transcript("-work-dup-a", "dup", "from a");
    write_transcript("-work-dup-b", "dup", "from b");
    configure_claude(true);

    const ScanOutcome one = scan_with(1);
    const ScanOutcome eight = scan_with(8);
    EXPECT_EQ(one.reply, eight.reply);
    EXPECT_EQ(one.cache, eight.cache);
    EXPECT_EQ(one.rows, eight.rows);
    EXPECT_EQ(one.progress, eight.progress);
    EXPECT_EQ(one.log, eight.log);
    EXPECT_EQ(one.rows.size(), 45u);

    // The source listed last wins, as when sources were processed one at a time.
    std::string last_listed;
    for (const auto& folder : std::filesystem::directory_iterator(home_ / ".claude/projects")) {
        const std::string name = folder.path().filename().string();
        if (name.starts_with("-work-dup-")) {
            last_listed = name;
        }
    }
    const std::string winner = last_listed == "-work-dup-a" ? "from a" : "from b";
    const std::string loser = last_listed == "-work-dup-a" ? "from b" : "from a";
    const auto dup = std::find_if(eight.cache.begin(), eight.cache.end(),
                                  [](const auto& file) { return file.first.ends_with("/dup.jsonl"); });
    ASSERT_NE(dup, eight.cache.end());
    EXPECT_NE(dup->second.find(winner), std::string::npos) << dup->second;
    EXPECT_EQ(dup->second.find(loser), std::string::npos) << dup->second;
}

}  // namespace
}  // namespace tessaroke::commands
