/*
 * Tests how past sessions enter the in-memory upload queue, and how database rows are listed,
 * retried and removed as queue items. The Historical fixture builds sessions backed either by a
 * file or by inline content, passes them to add_historical_session with the queue and the known
 * hashes, then inspects a snapshot of the waiting items and the log. A skipped session still
 * returns success, so those tests need the snapshot and the log to tell a skip from an insertion.
 * The QueueManager test works on database rows instead, and the last test pins the JSON form of
 * times.
 */
#include <string>

#include <gtest/gtest.h>

#include "upload_queue/hashing.h"
#include "upload_queue/queue_manager.h"
#include "upload_queue/upload_fixture.h"

namespace tessaroke::upload_queue {
namespace {

using providers::common::session_info::SessionInfo;

// One JSON line with a timestamp field, which is enough to be accepted as a transcript. It is 51
// bytes with the newline, and tests compare both its hash and its size.
const std::string kTranscript = "{\"timestamp\":\"2025-01-01T00:00:00Z\",\"type\":\"user\"}\n";

class Historical : public test::UploadTest {
protected:
    // Each test gets a new UploadQueue, so waiting items, in-flight sessions and uploaded hashes
    // do not carry over between tests.
    void SetUp() override {
        test::UploadTest::SetUp();
        queue_ = std::make_shared<UploadQueue>();
    }

    SessionInfo from_file(const std::string& session_id, const std::filesystem::path& path) {
        SessionInfo session;
        session.provider = "claude-code";
        session.project_name = "-home-demo";
        session.session_id = session_id;
        session.file_path = path;
        session.file_name = path.filename().string();
        return session;
    }

    // The path points into a folder that these tests never create, so queueing such a session
    // shows that the inline content is used and not the file. The file name is still set, because
    // the skip messages print it, such as d1.jsonl.
    SessionInfo from_content(const std::string& session_id, std::string content) {
        SessionInfo session = from_file(session_id, home_ / "nowhere" / (session_id + ".jsonl"));
        session.content = std::move(content);
        return session;
    }

    // Binary mode keeps the bytes on disk equal to the text, which the hash and size checks rely
    // on. The temporary stream closes at the end of its statement, so the file is complete before
    // the path is returned.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) {
        const auto path = home_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Copies the items while the lock is held, so a test can examine them afterwards without
    // holding it.
    std::deque<types::UploadItem> waiting() const {
        return queue_->queue().with_lock([](const QueueState& state) { return state.items; });
    }

    Result<void> add(const SessionInfo& session) {
        return queue_manager::add_historical_session(queue_->queue(), queue_->uploaded_hashes(), session);
    }

    std::shared_ptr<UploadQueue> queue_;
};

// The session names a symlink under .claude/projects whose target lies under .tessaroke. The
// queued item must hold the canonical target, so re-pointing the link later does not change which
// file the item names. The hash and size come from the file, while content stays unset.
TEST_F(Historical, FileItemKeepsTheResolvedPathThatPassedTheCheck) {
    const auto target = write(".tessaroke/sessions/claude-code/demo/h1.jsonl", kTranscript);
    const auto link = home_ / ".claude/projects/demo/h1.jsonl";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);

    ASSERT_TRUE(add(from_file("h1", link)).has_value());
    const auto items = waiting();
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0];
    EXPECT_EQ(item.file_path, std::filesystem::canonical(target));
    EXPECT_EQ(item.file_hash, hashing::calculate_content_hash_sha256(kTranscript));
    EXPECT_EQ(item.file_size, kTranscript.size());
    EXPECT_FALSE(item.content.has_value());
    EXPECT_EQ(item.project_name, "-home-demo");
    EXPECT_EQ(item.session_id, "h1");
    EXPECT_EQ(item.retry_count, 0u);
    EXPECT_EQ(item.id.size(), 36u);
    EXPECT_NE(upload_log().find("⚠ No CWD available for session h1 - cannot extract project metadata, using Claude "
                                "folder name"),
              std::string::npos);
}

// Separates two outcomes. A path outside the allowed folders, or one that cannot be resolved,
// returns an error. A readable file with three valid JSON lines but no timestamp returns success,
// queues nothing and leaves a warning.
TEST_F(Historical, RefusedFilesAreErrorsAndNonTranscriptsAreSkips) {
    const auto outside = write("elsewhere/x.jsonl", kTranscript);
    auto refused = add(from_file("x", outside));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Validation error: Path is outside allowed directories: ")) << refused.error();

    auto missing = add(from_file("m", home_ / ".tessaroke/none.jsonl"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Validation error: Failed to resolve path")) << missing.error();

    const auto plain = write(".tessaroke/sessions/claude-code/demo/p.jsonl", "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
    EXPECT_TRUE(add(from_file("p", plain)).has_value());
    EXPECT_TRUE(waiting().empty());
    EXPECT_NE(upload_log().find("⚠ Skipping historical upload: p.jsonl (No timestamp field found in any of 3 lines (3 "
                                "valid JSON entries))"),
              std::string::npos);
}

// The limit is inclusive. The content is one 16-byte JSON line padded with spaces to 104857601
// bytes, which is skipped; dropping one byte gives exactly 104857600, which is queued whole.
TEST_F(Historical, ContentIsBoundedAtOneHundredMebibytes) {
    std::string content = "{\"timestamp\":1}\n";
    content.resize(queue_manager::kMaxContentBytes + 1, ' ');
    EXPECT_TRUE(add(from_content("big", content)).has_value());
    EXPECT_TRUE(waiting().empty());
    EXPECT_NE(upload_log().find("⚠ Skipping historical upload: big.jsonl (content size (104857601 bytes) exceeds maximum "
                                "(104857600 bytes))"),
              std::string::npos);

    content.pop_back();
    EXPECT_TRUE(add(from_content("fits", content)).has_value());
    const auto items = waiting();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].file_size, queue_manager::kMaxContentBytes);
    EXPECT_EQ(items[0].content->size(), queue_manager::kMaxContentBytes);
}

// Walks one session through waiting, in flight and uploaded, and adds it again at each stage. The
// first two are recognised from the queue state, the last from the content hash, so the test must
// clear the earlier state before checking the next.
TEST_F(Historical, AQueuedOrUploadedSessionIsNotQueuedAgain) {
    const auto session = from_content("d1", kTranscript);
    ASSERT_TRUE(add(session).has_value());
    ASSERT_TRUE(add(session).has_value());
    EXPECT_EQ(waiting().size(), 1u);
    EXPECT_NE(upload_log().find("⚡ Skipping historical upload: d1.jsonl (already queued)"), std::string::npos);

    // Taken by an upload task: in flight, still not queued again.
    queue_->queue().with_lock([](QueueState& state) {
        state.items.clear();
        state.in_flight.insert("d1");
    });
    ASSERT_TRUE(add(session).has_value());
    EXPECT_TRUE(waiting().empty());

    // Uploaded: its hash is known.
    queue_->queue().with_lock([](QueueState& state) { state.in_flight.clear(); });
    queue_->uploaded_hashes().with_lock(
        [](UploadedHashes& hashes) { hashes.insert(hashing::calculate_content_hash_sha256(kTranscript)); });
    ASSERT_TRUE(add(session).has_value());
    EXPECT_TRUE(waiting().empty());
    EXPECT_NE(upload_log().find("⚡ Skipping duplicate historical upload: d1.jsonl (already uploaded)"), std::string::npos);

    // With the queue empty and no session in flight, the hash was the last thing holding the
    // session back, so forgetting it lets the same content in again.
    queue_->clear_uploaded_hashes();
    ASSERT_TRUE(add(session).has_value());
    EXPECT_EQ(waiting().size(), 1u);
}

// A readable Cargo.toml in the working folder replaces the session's project name with the package
// name, rusty. A missing folder is no error: the session is still queued under its original name,
// -home-demo, with a warning in the log.
TEST_F(Historical, ProjectNameComesFromTheWorkingFolderWhenItCanBeRead) {
    const auto project = home_ / "work/rusty";
    std::filesystem::create_directories(project);
    std::ofstream(project / "Cargo.toml") << "[package]\nname = \"rusty\"\n";
    auto session = from_content("w1", kTranscript);
    session.cwd = project.string();
    ASSERT_TRUE(add(session).has_value());
    auto broken = from_content("w2", kTranscript);
    broken.cwd = (home_ / "missing").string();
    ASSERT_TRUE(add(broken).has_value());
    const auto items = waiting();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].project_name, "rusty");
    EXPECT_EQ(items[0].cwd, project.string());
    EXPECT_EQ(items[1].project_name, "-home-demo");
    EXPECT_EQ(items[0].content, kTranscript);
    const std::string log = upload_log();
    EXPECT_NE(log.find("✓ Extracted project metadata: rusty (type: rust, git: none) - will embed in upload payload"),
              std::string::npos);
    EXPECT_NE(log.find("📝 Creating upload item for session w1 with project name: rusty (Claude folder: -home-demo)"),
              std::string::npos);
    EXPECT_NE(log.find("⚠ Could not extract project metadata from " + (home_ / "missing").string() + " (session w2): "),
              std::string::npos);
}

class QueueManager : public test::UploadTest {};

// A row with a failure reason is listed as failed with a retry count of 3, and one without is
// pending with 0. Retrying moves a failed row back to pending and is refused for a row that is
// already pending.
TEST_F(QueueManager, ListsRemovesAndRetriesRowsOfTheDatabase) {
    set_sync_mode("claude-code", "Transcript and Metrics");
    add_session("q1", kTranscript, "/work/q1");
    add_session("q2", kTranscript);
    execute("UPDATE agent_sessions SET sync_failed_reason = 'Hash check failed' WHERE session_id = 'q2'");

    const auto items = queue_manager::get_all_items();
    ASSERT_EQ(items.pending.size(), 1u);
    ASSERT_EQ(items.failed.size(), 1u);
    EXPECT_EQ(items.pending[0].id, row_id("q1"));
    EXPECT_EQ(items.pending[0].cwd, "/work/q1");
    EXPECT_EQ(items.pending[0].retry_count, 0u);
    EXPECT_EQ(items.failed[0].retry_count, 3u);
    EXPECT_EQ(items.failed[0].last_error, "Hash check failed");

    // ordered_json keeps insertion order, where plain json would sort the names, so the comparison
    // below pins the order of the fields as well as their presence. Unset optionals must appear as
    // null and not be left out.
    const auto json = nlohmann::ordered_json(items.failed[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "project_name", "file_path", "file_name", "queued_at",
                                              "retry_count", "next_retry_at", "last_error", "file_hash", "file_size",
                                              "session_id", "content", "cwd"}));
    EXPECT_TRUE(json["queued_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(json["next_retry_at"], nullptr);
    EXPECT_EQ(json["file_size"], kTranscript.size());

    EXPECT_EQ(queue_manager::retry_item(row_id("q1")).error(), "Item not found or not in failed state");
    EXPECT_TRUE(queue_manager::retry_item(row_id("q2")).has_value());
    EXPECT_EQ(queue_manager::get_all_items().pending.size(), 2u);
    EXPECT_TRUE(queue_manager::remove_item(row_id("q2")).has_value());
    EXPECT_EQ(queue_manager::remove_item(row_id("q2")).error(), "Item not found in database");

    // After the reset, listing falls back to an empty result, while removing and retrying report
    // the failure with their own prefix.
    database::reset_for_tests();
    EXPECT_TRUE(queue_manager::get_all_items().pending.empty());
    EXPECT_EQ(queue_manager::remove_item("x").error(), "Failed to remove item: Query is not read-only");
    EXPECT_EQ(queue_manager::retry_item("x").error(), "Failed to retry item: Query is not read-only");
}

// The fraction grows in groups of three digits: none for a whole second, then 3, 6 or 9. That is
// why 120 ms prints as .120 and not .12, and 1 ns needs all nine digits.
TEST(UploadItemJson, TimesUseTheFewestFractionDigits) {
    types::UploadItem item;
    const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const struct {
        std::chrono::nanoseconds offset;
        const char* text;
    } cases[] = {
        {std::chrono::nanoseconds(0), "2023-11-14T22:13:20Z"},
        {std::chrono::milliseconds(120), "2023-11-14T22:13:20.120Z"},
        {std::chrono::microseconds(123456), "2023-11-14T22:13:20.123456Z"},
        {std::chrono::nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
    };
    for (const auto& c : cases) {
        // The cast is needed because the clock's tick may differ from nanoseconds. The 1 ns case
        // needs a clock that ticks in nanoseconds, since a coarser one would truncate it to zero.
        item.queued_at = base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.offset);
        item.next_retry_at = item.queued_at;
        const auto json = nlohmann::ordered_json(item);
        EXPECT_EQ(json["queued_at"], c.text);
        EXPECT_EQ(json["next_retry_at"], c.text);
    }
}

}  // namespace
}  // namespace tessaroke::upload_queue
