#pragma once
// The Claude Code fixture home (tests/fixtures/claude/home) installed into the test's home, with
// its working-folder placeholder filled in, and the helpers the scan and sync tests share.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command_fixture.h"
#include "commands/sync_progress.h"
#include "common/names.h"
#include "config/provider_config.h"
#include "support/files.h"

namespace tessaroke::commands::test {

using tessaroke::testing::replace_all;

class HistoricalTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        forget_progress();
        open_database();
    }
    void TearDown() override {
        forget_progress();
        CommandTest::TearDown();
    }

    static void forget_progress() {
        for (std::string_view id : common::kProviderIds) {
            remove_sync_progress_for_provider(id);
        }
    }

    // ~/.claude from the fixture; its lines name ~/work/myproj as their working folder.
    void install_claude_fixture() {
        const std::string cwd = (home_ / "work/myproj").string();
        std::filesystem::create_directories(cwd);
        const auto source = std::filesystem::path(TESSAROKE_FIXTURES) / "claude/home";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            if (entry.is_regular_file()) {
                write_file(home_ / std::filesystem::relative(entry.path(), source),
                           replace_all(read_file(entry.path()), "@CWD@", cwd));
            }
        }
    }

    // `count` small transcripts of the project ~/work/gen, one session each.
    void write_generated_sessions(int count) {
        const std::string cwd = (home_ / "work/gen").string();
        std::filesystem::create_directories(cwd);
        for (int i = 0; i < count; ++i) {
            const std::string id = "gen-" + std::to_string(i);
            write_file(home_ / ".claude/projects/-work-gen" / (id + ".jsonl"),
                       R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","sessionId":")" + id +
                           R"(","timestamp":"2025-06-01T10:00:00Z","cwd":")" + cwd +
                           R"(","message":{"role":"user","content":"hello"}})" "\n");
        }
    }

    static void configure_claude(bool enabled, const std::string& selection = "ALL",
                                 std::vector<std::string> selected = {},
                                 const std::string& sync_mode = "Transcript and Metrics") {
        config::ProviderConfig settings;
        settings.enabled = enabled;
        settings.home_directory = "~/.claude";
        settings.project_selection = selection;
        settings.selected_projects = std::move(selected);
        settings.sync_mode = sync_mode;
        auto saved = config::save_provider_config("claude-code", settings);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    // The "rescan-progress" payloads the window received, as their JSON text.
    std::vector<std::string> progress_events() const {
        std::vector<std::string> payloads;
        for (const auto& [event, payload] : window_->events()) {
            if (event == "rescan-progress") {
                payloads.push_back(payload);
            }
        }
        return payloads;
    }

    // The `current` values of the per-session "processing" events, from the `from`th event on.
    std::vector<int> processing_positions(std::size_t from = 0) const {
        std::vector<int> positions;
        const auto payloads = progress_events();
        for (std::size_t i = from; i < payloads.size(); ++i) {
            const auto event = nlohmann::json::parse(payloads[i]);
            if (event["phase"] == "processing" && event["current"] != 0) {
                positions.push_back(event["current"].get<int>());
            }
        }
        return positions;
    }
};

}  // namespace tessaroke::commands::test
