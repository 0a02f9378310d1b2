#include "file_watcher/config_watcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke::file_watcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = ConfigDebounce::Clock;

// Feeds changes at the given offsets (ms) through the debounce, giving it every quiet moment it
// asks for in between, and answers the offsets at which a notice went out.
std::vector<long> notices_for(const std::vector<long>& changes_ms) {
    ConfigDebounce debounce;
    const Clock::time_point zero{};
    const auto ms = [&](Clock::time_point t) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - zero).count());
    };
    std::vector<long> notices;
    for (long at : changes_ms) {
        const auto now = zero + std::chrono::milliseconds(at);
        if (auto due = debounce.pending_until(); due && *due <= now && debounce.on_quiet(*due)) {
            notices.push_back(ms(*due));
        }
        if (debounce.on_change(now)) {
            notices.push_back(at);
        }
    }
    if (auto due = debounce.pending_until(); due && debounce.on_quiet(*due)) {
        notices.push_back(ms(*due));
    }
    return notices;
}

TEST(ConfigDebounce, FirstChangeOfABurstGoesOutAtOnceAndTheEndOfTheBurstOnceMore) {
    std::vector<long> every_300ms;
    for (long t = 0; t <= 4800; t += 300) {
        every_300ms.push_back(t);
    }
    const struct {
        const char* name;
        std::vector<long> changes;
        std::vector<long> notices;
    } cases[] = {
        {"one save", {0}, {0}},
        {"two saves 200 ms apart: the second is announced once the file is quiet", {0, 200}, {0, 700}},
        {"a third save 600 ms after the second is a burst of its own", {0, 200, 800}, {0, 700, 800}},
        {"saves every 300 ms for five seconds", every_300ms, {0, 5300}},
        {"exactly 500 ms apart are separate", {0, 500}, {0, 500}},
        {"499 ms apart are one burst", {0, 499}, {0, 999}},
        {"the clock going back counts as no time at all", {1000, 900}, {1000, 1400}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notices_for(c.changes), c.notices) << c.name;
    }
}

class ConfigWatcherTest : public ::testing::Test {
protected:
    fs::path config() const { return home_.data() / "config.json"; }

    // Writes a temporary file next to config.json and renames it into place, as every save does.
    void save(const std::string& text) const { ASSERT_TRUE(common::write_file_atomic(config(), text).has_value()); }

    std::size_t notices() const {
        std::size_t count = 0;
        for (const auto& [event, payload] : window_->events()) {
            EXPECT_EQ(event, "config-changed");
            EXPECT_EQ(payload, "null");
            ++count;
        }
        return count;
    }
    // Waits (generously) for the count to reach `count`.
    bool reaches(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (notices() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return notices() >= count;
    }

    testing::TempHome home_;
    std::shared_ptr<testing::RecordingWindow> window_ = std::make_shared<testing::RecordingWindow>("main");
};

TEST_F(ConfigWatcherTest, SavingCreatingAndDeletingTheFileAreAnnouncedOtherFilesAreNot) {
    // No data folder yet: it is made, so that a config.json created later is seen.
    auto watcher = start_config_file_watcher(window_);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    EXPECT_EQ(watcher->config_path(), config());
    EXPECT_EQ(testing::mode_of(home_.data()), 0700u);

    save(R"({"apiKey": null})");
    ASSERT_TRUE(reaches(1));

    std::this_thread::sleep_for(1500ms);  // well past the quiet time
    std::ofstream(home_.data() / "other.json") << "{}";
    fs::create_directories(home_.data() / "providers");
    ASSERT_TRUE(common::write_file_atomic(home_.data() / "providers" / "codex.json", "{}").has_value());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(notices(), 1u) << "other files said something";

    save(R"({"apiKey": "k"})");  // the second save replaces the file the first one made
    ASSERT_TRUE(reaches(2));
    std::this_thread::sleep_for(1500ms);
    fs::remove(config());
    ASSERT_TRUE(reaches(3));
}

// A config.json kept elsewhere behind a link is watched where it is, so a change made there
// reaches the page.
TEST_F(ConfigWatcherTest, ALinkedFileIsWatchedAtItsTarget) {
    const fs::path kept = home_.root() / "dotfiles" / "tessaroke.json";
    fs::create_directories(kept.parent_path());
    ASSERT_TRUE(common::write_file_atomic(kept, "{}").has_value());
    fs::create_directories(home_.data());
    fs::create_symlink(kept, config());
    auto watcher = start_config_file_watcher(window_);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_TRUE(common::write_file_atomic(kept, R"({"apiKey": "k"})").has_value());
    ASSERT_TRUE(reaches(1));
}

TEST_F(ConfigWatcherTest, ABurstOfSavesIsAnnouncedAtItsStartAndOnceAfterItsEnd) {
    auto watcher = start_config_file_watcher(window_);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    constexpr int kSaves = 10;
    for (int i = 0; i < kSaves; ++i) {
        save("{\"name\": \"" + std::to_string(i) + "\"}");
    }
    ASSERT_TRUE(reaches(2)) << "the state after the burst was never announced";
    std::this_thread::sleep_for(2s);
    EXPECT_LT(notices(), static_cast<std::size_t>(kSaves)) << "the saves were not debounced";
}

TEST_F(ConfigWatcherTest, TheStepRegistersTheWatcherAndStoppingItEndsTheNotices) {
    auto app = shell::Builder().build(testing::test_context());
    app.add_window(window_);
    start_config_watcher_step(app.handle(), window_);
    auto registered = app.handle().try_state<ConfigFileWatcher>();
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->config_path(), config());

    auto own = start_config_file_watcher(window_);
    ASSERT_TRUE(own.has_value());
    { auto dropped = std::move(*own); }  // destroying a watcher joins its thread and ends its notices
    save("{}");
    ASSERT_TRUE(reaches(1));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(notices(), 1u) << "only the registered watcher is left";
}

}  // namespace
}  // namespace tessaroke::file_watcher
