/*
 * Runs the folder watcher against real temporary folders and compares what it reports with what
 * was done to the files. A watcher is given a handler that feeds a channel; the test thread reads
 * that channel, turns each event into a short text and looks for the expected texts in the
 * collected set. Behaviour shared by the notifying and the polling backend is tested once for
 * each, while renames, queue overflow and kept folder listings have tests for a single backend.
 * Since events arrive from another thread, expected ones are awaited with a long deadline and
 * unwanted ones are looked for after a quiet period.
 */
#include "fswatch/fswatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tessaroke::fswatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a fresh folder for one test and deletes it with its contents at the end. Tests declare it
// before the watcher, so the watcher is destroyed first and does not see the cleanup.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tessaroke-fswatch-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, which is why the pattern is
        // a writable string and not a constant.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Appends, so the first call creates the file and a later one makes it grow. The stream is closed
// before the function returns.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// "kind path" (and " <- from" for renames), relative to the root.
std::string describe(const Event& event, const fs::path& root) {
    // An event for a/b/old.jsonl below the root becomes "created a/b/old.jsonl"; moving folder
    // "from" to "to" becomes "renamed to <- from", with the new path first.
    std::string text = std::string(kind_name(event.kind)) + " " + event.path.lexically_relative(root).string();
    if (event.kind == EventKind::Renamed) {
        text += " <- " + event.from.lexically_relative(root).string();
    }
    return text;
}

// Reads a watcher's channel on the test thread.
class Collector {
public:
    explicit Collector(fs::path root) : root_(std::move(root)) {
        // The sending end moves into the handler and with it into the watcher, so the channel
        // closes when the watcher gives the handler up. The receiver stays here, in an optional
        // because it only exists once the channel is made.
        auto [sender, receiver] = common::channel<Notification>();
        handler_ = send_to(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }
    // Moves the handler out, so it can be taken for one watcher only.
    Handler take_handler() { return std::move(handler_); }

    // Reads until every wanted description has been seen (or a generous deadline passes).
    bool saw_all(const std::set<std::string>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Both sets are sorted, as std::includes requires. Extra and repeated events do no harm,
        // and what was seen in an earlier phase of a test still counts, so a later call should ask
        // for texts that are new.
        while (!std::includes(seen_.begin(), seen_.end(), wanted.begin(), wanted.end())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            read_one(100ms);
        }
        return true;
    }
    // Everything that arrives within `quiet`.
    void settle(std::chrono::milliseconds quiet) {
        // Each arrival starts the wait again, so this ends at the first gap as long as `quiet`,
        // not after a fixed total time. A closed channel ends it as well.
        while (read_one(quiet)) {
        }
    }
    // Reads past whatever is still queued, without recording it, until the channel reports that it
    // is closed. A 100 ms timeout only leads to another try.
    bool closed() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = receiver_->recv_for(100ms);
            if (std::holds_alternative<common::Closed>(got)) {
                return true;
            }
        }
        return false;
    }
    const std::multiset<std::string>& seen() const { return seen_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    // Returns false both on a timeout and on a closed channel. An error from the watcher counts as
    // something read: it goes to errors_ and the result is true.
    bool read_one(std::chrono::milliseconds wait) {
        auto got = receiver_->recv_for(wait);
        auto* notification = std::get_if<Notification>(&got);
        if (!notification) {
            return false;
        }
        if (*notification) {
            seen_.insert(describe(**notification, root_));
        } else {
            errors_.push_back(notification->error());
        }
        return true;
    }

    fs::path root_;
    Handler handler_;
    std::optional<common::ChannelReceiver<Notification>> receiver_;
    std::multiset<std::string> seen_;
    std::vector<std::string> errors_;
};

enum class Backend { Notify, Poll };

// Polls every 50 ms, so the 300 ms of quiet the tests wait for spans about six polling rounds.
Result<Watcher> make(Backend backend, Handler handler, Options options = {}) {
    return backend == Backend::Notify ? Watcher::notify(std::move(handler), std::move(options))
                                      : Watcher::poll(std::move(handler), 50ms, std::move(options));
}

class BothBackends : public ::testing::TestWithParam<Backend> {};

TEST_P(BothBackends, SeesFilesInNestedFoldersAndInFoldersMadeLater) {
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    Collector events(dir.path());
    auto watcher = make(GetParam(), events.take_handler(), Options{extension_is(".jsonl")});
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());

    write(dir.path() / "a" / "b" / "old.jsonl", "x");
    // The files follow the folders at once, possibly before the new folders are being watched.
    // They must be reported all the same, so a backend has to look at what a new folder already
    // contains.
    fs::create_directories(dir.path() / "later" / "deeper");
    write(dir.path() / "later" / "deeper" / "new.jsonl", "x");
    write(dir.path() / "later" / "deeper" / "ignored.txt", "x");
    ASSERT_TRUE(events.saw_all({"created a/b/old.jsonl", "created later/deeper/new.jsonl"}))
        << ::testing::PrintToString(events.seen());

    // The new folder is watched from now on, too.
    std::this_thread::sleep_for(100ms);
    // Appending makes the file grow from one byte to five, a change the polling backend can tell
    // by size alone.
    write(dir.path() / "later" / "deeper" / "new.jsonl", "more");
    fs::remove(dir.path() / "a" / "b" / "old.jsonl");
    ASSERT_TRUE(events.saw_all({"modified later/deeper/new.jsonl", "removed a/b/old.jsonl"}))
        << ::testing::PrintToString(events.seen());
    events.settle(300ms);
    // The filter applies to folders too: "created later" would fail this check just as ignored.txt
    // would.
    for (const auto& seen : events.seen()) {
        EXPECT_TRUE(seen.ends_with(".jsonl")) << "the filter let through: " << seen;
    }
    EXPECT_TRUE(events.errors().empty());
}

TEST_P(BothBackends, NonRecursiveWatchIgnoresSubfoldersAndAFileCanBeWatchedAlone) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    write(dir.path() / "single.json", "{}");
    Collector events(dir.path());
    auto watcher = make(GetParam(), events.take_handler());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path() / "sub", Recursion::NonRecursive).has_value());
    ASSERT_TRUE(watcher->watch(dir.path() / "single.json", Recursion::NonRecursive).has_value());

    fs::create_directories(dir.path() / "sub" / "inner");
    // Gives the watcher time to notice the new folder. If it wrongly began to watch inner, it
    // would be doing so by the time deep.json is written.
    std::this_thread::sleep_for(100ms);
    write(dir.path() / "sub" / "inner" / "deep.json", "x");
    write(dir.path() / "single.json", "more");
    write(dir.path() / "sub" / "top.json", "x");
    ASSERT_TRUE(events.saw_all({"modified single.json", "created sub/top.json", "created sub/inner"}))
        << ::testing::PrintToString(events.seen());
    // The absence of an event proves something only after a quiet period; checked at once, the
    // event might merely be late.
    events.settle(300ms);
    EXPECT_EQ(events.seen().count("created sub/inner/deep.json"), 0u);
}

TEST_P(BothBackends, StopEndsNotificationsAndClosesTheChannel) {
    TempDir dir;
    Collector events(dir.path());
    auto watcher = make(GetParam(), events.take_handler());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());
    EXPECT_TRUE(watcher->is_running());

    std::jthread other([&] { watcher->stop(); });  // from another thread, and twice
    // Joining first makes the next stop a second call on a watcher that is already stopped, not a
    // race between two calls.
    other.join();
    watcher->stop();
    EXPECT_FALSE(watcher->is_running());
    write(dir.path() / "after.json", "x");
    EXPECT_TRUE(events.closed());
    EXPECT_EQ(events.seen().count("created after.json"), 0u);
}

TEST_P(BothBackends, TheHandlerMayStopItsOwnWatcher) {
    TempDir dir;
    std::atomic<int> calls{0};
    Watcher* self = nullptr;
    // The handler reaches its watcher through a pointer that is filled in after creation. That
    // works because nothing is watched until the later call to watch, so no file event can come
    // before self is set. Both captured variables are declared ahead of the watcher and outlive
    // it.
    auto watcher = make(GetParam(), [&](Notification) {
        ++calls;
        self->stop();  // must neither deadlock nor let a second call through
    });
    ASSERT_TRUE(watcher.has_value());
    self = &*watcher;
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());
    write(dir.path() / "one.json", "x");
    // A second file provides another event that could reach the handler if stopping from inside
    // the first call did not take effect.
    write(dir.path() / "two.json", "x");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (watcher->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(watcher->is_running());
    EXPECT_EQ(calls.load(), 1);
}

TEST_P(BothBackends, AMissingPathIsRefused) {
    TempDir dir;
    auto watcher = make(GetParam(), [](Notification) {});
    ASSERT_TRUE(watcher.has_value());
    auto watched = watcher->watch(dir.path() / "missing", Recursion::Recursive);
    ASSERT_FALSE(watched.has_value());
    // The message has to name the path, so that a caller can tell which folder was refused.
    EXPECT_NE(watched.error().find("missing"), std::string::npos) << watched.error();
}

// The generator gives the two runs of each test readable name endings, Notify and Poll, in place
// of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Backends, BothBackends, ::testing::Values(Backend::Notify, Backend::Poll),
                         [](const auto& info) { return info.param == Backend::Notify ? "Notify" : "Poll"; });

TEST(NotifyBackend, RenamesWithinTheTreeCarryBothPathsAndMovedFoldersKeepBeingWatched) {
    TempDir dir;
    fs::create_directories(dir.path() / "from");
    Collector events(dir.path());
    auto watcher = Watcher::notify(events.take_handler());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());

    // An atomic save: write a temporary file, rename it over the real one.
    write(dir.path() / "config.json.tmp", "{}");
    fs::rename(dir.path() / "config.json.tmp", dir.path() / "config.json");
    fs::rename(dir.path() / "from", dir.path() / "to");
    std::this_thread::sleep_for(100ms);
    // Written after the move, so the event must carry the folder's new name: "created
    // to/inside.json", not "from/inside.json".
    write(dir.path() / "to" / "inside.json", "x");
    ASSERT_TRUE(events.saw_all({"renamed config.json <- config.json.tmp", "renamed to <- from", "created to/inside.json"}))
        << ::testing::PrintToString(events.seen());
}

TEST(NotifyBackend, SomethingMovedInFromOutsideIsCreatedAndMovedOutIsRemoved) {
    TempDir outside;
    TempDir dir;
    fs::create_directories(outside.path() / "incoming" / "nested");
    // This file exists before its folder is moved in, and the move itself produces no event for
    // it. It can only be reported if the watcher lists the contents of the arriving folder.
    write(outside.path() / "incoming" / "nested" / "file.json", "x");
    write(dir.path() / "leaving.json", "x");
    Collector events(dir.path());
    auto watcher = Watcher::notify(events.take_handler());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());

    // Only one end of each move lies in the watched tree. With no second path to pair it with, the
    // arrival counts as created and the departure as removed.
    fs::rename(outside.path() / "incoming", dir.path() / "incoming");
    fs::rename(dir.path() / "leaving.json", outside.path() / "left.json");
    ASSERT_TRUE(events.saw_all({"created incoming", "created incoming/nested/file.json", "removed leaving.json"}))
        << ::testing::PrintToString(events.seen());
}

TEST(NotifyBackend, AnOverflowedQueueAsksForARescan) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    limit_file >> limit;
    // An unreadable limit file leaves the value at 0, which skips the test just as a limit above
    // 100000 does.
    if (limit <= 0 || limit > 100'000) {
        GTEST_SKIP() << "queue limit " << limit << " is too large to fill in a test";
    }
    TempDir dir;
    std::atomic<bool> hold{true};
    std::atomic<int> rescans{0};
    auto watcher = Watcher::notify([&](Notification n) {
        while (hold) {
            std::this_thread::sleep_for(1ms);  // keep the queue unread
        }
        // The result is tested before it is dereferenced, since a notification may be an error.
        // The rescan must name the watched folder itself, because the lost events no longer say
        // which entries changed.
        if (n && n->kind == EventKind::Rescan && n->path == dir.path()) {
            ++rescans;
        }
    });
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::NonRecursive).has_value());

    const auto file = dir.path() / "f";
    // With a limit of 16384 this makes 16385 rounds and at least 32770 events, about twice what
    // the queue takes. Alternating creation and removal matters, because inotify merges identical
    // events that follow each other.
    for (long i = 0; i <= limit; ++i) {  // two events a round: created, removed
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(file.c_str());
    }
    // Lets the handler go on, so the watcher can work through the queue and come to the overflow.
    hold = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rescans == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(rescans.load(), 1);
    watcher->stop();
}

TEST(PollBackend, ReportsAChangeOfSizeOrTimeAndARenameAsRemovedAndCreated) {
    TempDir dir;
    write(dir.path() / "same-size.json", "aaaa");
    write(dir.path() / "old-name.json", "x");
    Collector events(dir.path());
    auto watcher = Watcher::poll(events.take_handler(), 50ms);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());

    // Same size, later modification time.
    const auto when = fs::last_write_time(dir.path() / "same-size.json");
    // The size stays at four bytes, so only the time can give the change away. Two seconds is a
    // step that even a file system with coarse timestamps records.
    fs::last_write_time(dir.path() / "same-size.json", when + 2s);
    fs::rename(dir.path() / "old-name.json", dir.path() / "new-name.json");
    ASSERT_TRUE(events.saw_all({"modified same-size.json", "removed old-name.json", "created new-name.json"}))
        << ::testing::PrintToString(events.seen());

    // An interval of zero is refused when the watcher is made, before any folder is involved.
    EXPECT_FALSE(Watcher::poll([](Notification) {}, 0ms).has_value());
}

// Folders whose times are old keep their listing between polls: what changes below them must
// still be seen, and a folder's times set back after an entry was added must not hide it.
TEST(PollBackend, SeesChangesBelowFoldersWhoseListingIsKept) {
    TempDir dir;
    const fs::path old = dir.path() / "old";
    fs::create_directories(old / "deep");
    fs::create_directories(old / "swap");
    fs::create_directories(old / "gone");
    write(old / "keep.json", "x");
    write(old / "deep" / "inner.json", "x");
    write(old / "swap" / "x.json", "x");
    write(old / "gone" / "y.json", "x");
    const auto long_ago = fs::last_write_time(old) - std::chrono::hours(24 * 365);
    // The empty name stands for the folder "old" itself, since joining it adds no further
    // component. Changing a subfolder's time leaves its parent's modification time alone, so the
    // order does not matter.
    for (const auto* folder : {"deep", "swap", "gone", ""}) {
        fs::last_write_time(old / folder, long_ago);
    }
    Collector events(dir.path());
    auto watcher = Watcher::poll(events.take_handler(), 50ms);
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(dir.path(), Recursion::Recursive).has_value());
    // What was there before the watch began is the starting point and must not be reported as
    // created.
    events.settle(300ms);
    EXPECT_TRUE(events.seen().empty()) << ::testing::PrintToString(events.seen());

    // Appending to a file leaves its folder's modification time unchanged, so the files in a kept
    // listing have to be checked themselves.
    write(old / "deep" / "inner.json", "more");
    fs::remove_all(old / "swap");
    // The name "swap" passes from a folder to a file. Expected are the removal of the folder and
    // its content and then a creation, not a modification of one entry.
    write(old / "swap", "now a file");
    fs::remove_all(old / "gone");
    ASSERT_TRUE(events.saw_all({"modified old/deep/inner.json", "removed old/swap", "removed old/swap/x.json",
                                "created old/swap", "removed old/gone", "removed old/gone/y.json"}))
        << ::testing::PrintToString(events.seen());
    // Puts the old time back and waits, so the next step again starts from a folder that looks
    // long unchanged.
    fs::last_write_time(old, long_ago);
    events.settle(300ms);

    write(old / "new.json", "x");
    // The folder's modification time is now the same as before new.json was added, so that time
    // alone cannot reveal the new entry.
    fs::last_write_time(old, long_ago);
    ASSERT_TRUE(events.saw_all({"created old/new.json"})) << ::testing::PrintToString(events.seen());
    events.settle(300ms);
    // Listing the folder again must neither make the untouched file look changed nor announce the
    // new one twice.
    EXPECT_EQ(events.seen().count("modified old/keep.json"), 0u);
    EXPECT_EQ(events.seen().count("created old/new.json"), 1u);
}

}  // namespace
}  // namespace tessaroke::fswatch
