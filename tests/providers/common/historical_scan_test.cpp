/*
 * Checks three things: reading the first line of a log as a record within a byte limit, what a
 * scan logs and returns when sessions cannot be written or read, and how workers take turns for a
 * limited number of seats. The first two tests walk a table of cases and make their files under a
 * temporary home. The seat tests use real threads and poll the seat counts, so that each step
 * starts from a known state and not after a guessed delay. The forced write error and the worker
 * count outlast the statements that set them, so both are set back once the work that needs them
 * has ended.
 */
#include "providers/common/historical_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/write_failure.h"
#include "providers/common/canonical_sink.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::historical_scan {
namespace {

// A record whose first line is `size` bytes long, its line feed not counted.
std::string first_line_of_size(std::size_t size) {
    // `open` takes 31 bytes and `close` 2, so `size` must be at least 33; anything less wraps the
    // unsigned subtraction below. A size of 10,000 gives 9,967 bytes of padding.
    const std::string open = R"({"type":"session.start","pad":")";
    const std::string close = R"("})";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
}

TEST(ReadFirstRecord, TakesTheFirstLineOnlyWhenItEndsWithinTheLimit) {
    // The limit counts the line feed too: 65,535 bytes and a feed make exactly 65,536 and are
    // read, while 65,536 bytes and a feed are one too many.
    constexpr std::size_t kLimit = 64 * 1024;
    const struct {
        const char* name;
        std::string content;
        bool read;
    } cases[] = {
        {"a short first line", "{\"type\":\"session.start\"}\n{\"type\":\"other\"}\n", true},
        {"a first line longer than the first read", first_line_of_size(10'000) + "\n{}\n", true},
        {"a first line whose feed is the last byte within the limit", first_line_of_size(kLimit - 1) + "\n", true},
        {"a first line one byte too long", first_line_of_size(kLimit) + "\n", false},
        {"a first line far beyond the limit", first_line_of_size(3 * kLimit) + "\n", false},
        {"a first line not yet ended", "{\"type\":\"session.start\"}", false},
        {"a long first line not yet ended", first_line_of_size(10'000), false},
        {"an empty file", "", false},
        {"a first line that is no JSON", "not json\n{\"type\":\"session.start\"}\n", false},
        {"an empty first line", "\n{\"type\":\"session.start\"}\n", false},
    };
    const testing::TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = home.root() / "log.jsonl";
        testing::write_file(path, c.content);
        const auto record = read_first_record(path, kLimit);
        ASSERT_EQ(record.has_value(), c.read);
        if (record) {
            EXPECT_EQ(text_at(*record, {"type"}), "session.start");
        }
    }
    // A file that does not exist gives an empty result, just like one without a usable first line.
    EXPECT_FALSE(read_first_record(home.root() / "missing.jsonl", kLimit).has_value());
}

// Sessions read well whose canonical files cannot be written are counted and logged as write
// failures, with the file and the system's reason, apart from sessions that cannot be read.
TEST(HistoricalScan, WriteFailuresAreCountedApartWithTheFileAndTheReason) {
    const struct {
        const char* name;
        // Breaks the cache under the home; false when it cannot here (root ignores permissions).
        std::function<bool(const std::filesystem::path& cache)> spoil;
        // Part of the system's error text, looked for inside longer messages.
        std::string reason;
    } cases[] = {
        {"the cache path is a file",
         [](const std::filesystem::path& cache) {
             // Only the parent is made, which leaves the cache path itself free to become a plain
             // file that no folder can be created under.
             std::filesystem::create_directories(cache.parent_path());
             std::ofstream(cache) << "not a folder";
             return true;
         },
         "Not a directory"},
        {"the disk is full",
         [](const std::filesystem::path&) {
             // Stays in force after this returns, through the whole scan, until the test clears it
             // with `std::nullopt`.
             tessaroke::common::fail_file_writes_for_tests(ENOSPC);
             return true;
         },
         "No space left on device"},
        {"the cache folder is read-only",
         [](const std::filesystem::path& cache) {
             // The folders must exist before write permission goes, since nothing can be created
             // in them afterwards. Mode 0555 keeps the search bit, so the inner folders can still
             // be reached once the outer one is changed.
             std::filesystem::create_directories(cache / "claude-code" / "p");
             for (const auto& folder : {cache, cache / "claude-code", cache / "claude-code" / "p"}) {
                 ::chmod(folder.c_str(), 0555);
             }
             const auto probe = cache / "claude-code" / "p" / "probe";
             // Tries a real write instead of asking for the user's id. The stream is a temporary,
             // closed again before the probe is removed; removing a probe that was never created
             // is no error.
             const bool refused = !std::ofstream(probe).is_open();
             std::filesystem::remove(probe);
             return refused;
         },
         "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempHome home;
        const std::filesystem::path work = home.root() / "work" / "p";
        std::filesystem::create_directories(work);
        const std::filesystem::path cache = home.data() / "sessions";
        if (!c.spoil(cache)) {
            // Permissions do not bind this user: nothing to show.
            std::filesystem::permissions(cache, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
            continue;
        }
        std::vector<Candidate> candidates;
        // The `.src` files are never created: the callback below tells the sessions apart by id
        // alone.
        for (const char* id : {"s1", "s2", "broken"}) {
            candidates.push_back(Candidate{"p", home.root() / (std::string(id) + ".src"), id, std::nullopt});
        }
        const ScanTexts texts{"claude-code", "Claude Code"};
        UnreadTally tally;
        const auto sessions = run(texts, candidates, [&](const Candidate& candidate) -> Result<session_info::SessionInfo> {
            if (candidate.session_id == "broken") {
                return fail("expected value at line 1 column 1");
            }
            // A failed write leaves the callback here with its error, so a session's info is built
            // only when its canonical file exists.
            const auto written = TRY(canonical_sink::write_canonical_transcript(
                "claude-code", work.string(), candidate.session_id, R"({"type":"user"})"));
            session_info::SessionInfo info;
            info.session_id = candidate.session_id;
            info.file_path = written.path;
            return info;
        });
        tessaroke::common::fail_file_writes_for_tests(std::nullopt);
        // The error code overload is needed because not every case has these folders: where the
        // cache is a plain file, the paths below it cannot exist, and the throwing overload would
        // end the test.
        for (const auto& folder : {cache, cache / "claude-code", cache / "claude-code" / "p"}) {
            std::error_code ignored;
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                         ignored);
        }

        EXPECT_TRUE(sessions.empty());
        EXPECT_EQ(tally.count(), 1u) << "only the session that did not read is unread";
        EXPECT_EQ(tally.unwritten(), 2u);
        EXPECT_NE(tally.unwritten_reason().find(cache.string()), std::string::npos) << tally.unwritten_reason();
        EXPECT_NE(tally.unwritten_reason().find(c.reason), std::string::npos) << tally.unwritten_reason();
        std::vector<std::string> writes;
        std::vector<std::string> parses;
        for (const auto& line : testing::log_lines(testing::log_file(home.root(), "claude-code"))) {
            if (line.message.starts_with("⚠ Failed to write session ")) {
                EXPECT_EQ(line.level, "WARN");
                EXPECT_NE(line.message.find(c.reason), std::string::npos) << line.message;
                writes.push_back(line.message);
            } else if (line.message.starts_with("Failed to parse session ")) {
                parses.push_back(line.message);
            }
        }
        EXPECT_EQ(writes.size(), 2u);
        // Must stop the test on a mismatch, as the next line indexes the first element.
        ASSERT_EQ(parses.size(), 1u);
        EXPECT_NE(parses[0].find("broken.src"), std::string::npos);
    }
}


TEST(WorkerSeats, ComersWaitForAFreeSeatAndAreSeatedInTheOrderTheyCame) {
    WorkerSeats seats(1);
    // Held in an optional so that the only seat can be given up at a chosen moment, while both
    // comers are already waiting.
    std::optional<WorkerSeats::Held> first(seats.take());
    std::mutex mutex;
    std::vector<int> seated;
    // The seat is named so that it is held until the number is recorded. With one seat, the second
    // comer cannot record before the first has finished, so `seated` shows the order of seating.
    const auto comer = [&](int number) {
        const auto seat = seats.take();
        const std::lock_guard lock(mutex);
        seated.push_back(number);
    };
    std::jthread one(comer, 1);
    // The second thread starts only once the first is queued; otherwise either could come first
    // and the expected order would mean nothing.
    ASSERT_TRUE(testing::eventually([&] { return seats.waiting() == 1; }));
    std::jthread two(comer, 2);
    ASSERT_TRUE(testing::eventually([&] { return seats.waiting() == 2; }));
    EXPECT_EQ(seats.taken(), 1U);

    // Has to come before the joins, which would otherwise wait forever for comers without a seat.
    first.reset();
    one.join();
    two.join();
    EXPECT_EQ(seated, (std::vector<int>{1, 2}));
    EXPECT_EQ(seats.taken(), 0U);
    EXPECT_EQ(seats.waiting(), 0U);
}

// Scans started together, as the providers' start-up passes are, run no more workers at once
// than one scan alone would.
TEST(WorkerSeats, ScansAtOnceShareTheWorkersOfOne) {
    constexpr std::size_t kWorkers = 2;
    constexpr std::size_t kScans = 3;
    set_worker_count(kWorkers);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> begun{0};
    std::atomic<bool> stuck{false};
    const auto work = [&] {
        const std::size_t now = ++running;
        ++begun;
        std::size_t seen = most.load();
        // Raises `most` to `now` unless another worker has already recorded as much. A failed
        // exchange reloads `seen`, so the comparison is made afresh each time.
        while (seen < now && !most.compare_exchange_weak(seen, now)) {
        }
        // Stays until more workers than one scan's run at once, or until it is clear no more
        // will: others wait for a seat, or every worker has begun.
        if (!testing::eventually([&] {
                // With 2 workers and 3 scans, the last to run have nobody waiting behind them;
                // they leave because all 6 have begun.
                return running.load() > kWorkers || worker_seats().waiting() > 0 || begun.load() == kWorkers * kScans;
            })) {
            stuck = true;
        }
        --running;
    };
    {
        // The inner block joins every scan at its end, so the worker count is reset and the totals
        // are read only after all work is done.
        std::vector<std::jthread> scans;
        for (std::size_t s = 0; s < kScans; ++s) {
            scans.emplace_back([&] { on_workers(kWorkers, work); });
        }
    }
    set_worker_count(0);
    EXPECT_FALSE(stuck.load());
    EXPECT_EQ(begun.load(), kWorkers * kScans);
    EXPECT_LE(most.load(), kWorkers);
}

}  // namespace
}  // namespace tessaroke::providers::common::historical_scan
