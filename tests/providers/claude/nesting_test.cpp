// A transcript line nested past the readers' bound is left out of the canonical file with a
// clear reason, in the historical scan and in live conversion alike; the process lives on and
// the other lines are still converted.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "config/provider_config.h"
#include "providers/claude/claude_fixture.h"
#include "providers/claude/converter_utils.h"
#include "providers/claude/scanner.h"
#include "providers/claude/watcher.h"
#include "support/nested_json.h"

namespace tessaroke::providers::claude {
namespace {

using namespace std::chrono_literals;
using tessaroke::testing::Nesting;
using tessaroke::testing::nested_json;

const std::string kTooDeep = "JSON nested deeper than 512 levels";

std::string line(const std::string& session, const std::string& uuid, const std::string& cwd,
                 const std::string& tool_use_result = "null") {
    return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2025-06-01T10:00:00Z","sessionId":")" + session +
           R"(","cwd":")" + cwd + R"(","message":{"role":"user","content":"hi"},"toolUseResult":)" + tool_use_result +
           "}";
}

struct HostileLine {
    const char* name;
    std::function<std::string(const std::string& session, const std::string& cwd)> text;
    bool kept;  // converted as any other line
};

// The line object is the first level, its "toolUseResult" the second.
const HostileLine kHostileLines[] = {
    {"value at the bound",
     [](const std::string& session, const std::string& cwd) {
         return line(session, "deep", cwd, nested_json(tessaroke::common::kMaxJsonDepth - 1, Nesting::Arrays));
     },
     true},
    {"value one past",
     [](const std::string& session, const std::string& cwd) {
         return line(session, "deep", cwd, nested_json(tessaroke::common::kMaxJsonDepth, Nesting::Objects));
     },
     false},
    {"whole line of 100000 arrays",
     [](const std::string&, const std::string&) { return nested_json(100'000, Nesting::Arrays); }, false},
    {"value of 100000 objects",
     [](const std::string& session, const std::string& cwd) {
         return line(session, "deep", cwd, nested_json(100'000, Nesting::Objects));
     },
     false},
};

// The uuids of a canonical file's lines, each line read back by the strict reader.
std::vector<std::string> canonical_uuids(const std::filesystem::path& path) {
    std::vector<std::string> uuids;
    const std::string content = test::read_file(path);
    for (const std::string_view text : tessaroke::common::split_lines(content)) {
        const auto value = tessaroke::common::parse_strict(text);
        EXPECT_TRUE(value.has_value()) << value.error();
        if (value) {
            uuids.push_back(value->at("uuid").get<std::string>());
        }
    }
    return uuids;
}

std::vector<std::string> expected_uuids(bool kept, std::vector<std::string> around) {
    if (kept) {
        around.insert(around.begin() + 1, "deep");
    }
    return around;
}

std::vector<test::LogLine> parse_failures(const std::filesystem::path& home, std::size_t number) {
    return test::log_lines_starting(home, "Failed to parse line " + std::to_string(number) + " of ");
}

// The hostile line first, in the middle and last: wherever it lies, the scan leaves out only
// that line (its times come from the lines that read) and converts the rest.
TEST(DeepTranscriptLines, HistoricalScanLeavesThemOutAndGoesOn) {
    for (const std::size_t at : {0u, 1u, 2u}) {
        const test::FixtureHome home;
        for (std::size_t i = 0; i < std::size(kHostileLines); ++i) {
            const std::string session = "s-deep-" + std::to_string(i);
            const auto path = home.project() / (session + ".jsonl");
            std::vector<std::string> lines{line(session, "a", home.cwd()), line(session, "b", home.cwd())};
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), kHostileLines[i].text(session, home.cwd()));
            test::write_file(path, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
        }
        const auto scanned = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
        ASSERT_TRUE(scanned.has_value()) << scanned.error();
        std::size_t refused_lines = 0;
        for (std::size_t i = 0; i < std::size(kHostileLines); ++i) {
            const auto& hostile = kHostileLines[i];
            SCOPED_TRACE(std::string(hostile.name) + " as line " + std::to_string(at + 1));
            std::vector<std::string> expected{"a", "b"};
            if (hostile.kept) {
                expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), "deep");
            } else {
                ++refused_lines;
            }
            EXPECT_EQ(canonical_uuids(home.canonical("s-deep-" + std::to_string(i))), expected);
        }
        // The fixture's own transcripts are still there, beside the ones written here.
        EXPECT_EQ(scanned->size(), 4 + std::size(kHostileLines));
        for (const auto& warning : test::log_lines_starting(home.root(), "Failed to parse session ")) {
            EXPECT_EQ(warning.message.find("s-deep-"), std::string::npos) << warning.message;
        }
        // Only these lines are too deep (the fixture's own transcripts have broken lines too).
        std::size_t too_deep = 0;
        for (const auto& failure : parse_failures(home.root(), at + 1)) {
            if (failure.message.ends_with(kTooDeep)) {
                ++too_deep;
                EXPECT_EQ(failure.level, "WARN");
                EXPECT_TRUE(failure.message.starts_with("Failed to parse line " + std::to_string(at + 1) + " of "))
                    << failure.message;
            }
        }
        EXPECT_EQ(too_deep, refused_lines);
    }
}

// Live conversion: the hostile line arrives as an append (converted from where the last call
// stopped) and in a transcript converted whole.
TEST(DeepTranscriptLines, LiveConversionLeavesThemOut) {
    for (const auto& hostile : kHostileLines) {
        SCOPED_TRACE(hostile.name);
        const test::FixtureHome home;
        const std::string text = hostile.text("s-live", home.cwd());
        const auto source = home.project() / "s-live.jsonl";
        converter_utils::IncrementalConverter converter;

        test::write_file(source, line("s-live", "a", home.cwd()) + "\n");
        ASSERT_TRUE(converter.convert(source, "s-live").has_value());
        std::ofstream(source, std::ios::binary | std::ios::app) << text << "\n" << line("s-live", "b", home.cwd()) << "\n";
        const auto appended = converter.convert(source, "s-live");
        ASSERT_TRUE(appended.has_value()) << appended.error();
        EXPECT_EQ(converter.last_mode(), converter_utils::IncrementalConverter::Mode::Appended);
        EXPECT_EQ(canonical_uuids(appended->path), expected_uuids(hostile.kept, {"a", "b"}));

        converter.forget_all();
        const auto whole = converter.convert(source, "s-live");
        ASSERT_TRUE(whole.has_value()) << whole.error();
        EXPECT_EQ(canonical_uuids(whole->path), expected_uuids(hostile.kept, {"a", "b"}));
        if (!hostile.kept) {
            EXPECT_EQ(parse_failures(home.root(), 2).back().message,
                      "Failed to parse line 2 of " + source.string() + ": " + kTooDeep);
        }
    }
}

// The running watcher takes the 200 KB line and goes on to the next one.
TEST(DeepTranscriptLines, TheWatcherLivesOn) {
    const test::FixtureHome home;
    config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = "~/.claude";
    config.project_selection = "ALL";
    ASSERT_TRUE(config::save_provider_config("claude-code", config).has_value());
    auto bus = events::bus::EventBus::create(100).value();
    auto events = bus.subscribe();
    auto watcher = watcher::ClaudeWatcher::create({}, nullptr, bus);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();

    const auto source = home.project() / "s-watched.jsonl";
    test::write_file(source, nested_json(100'000, Nesting::Arrays) + "\n" + line("s-watched", "a", home.cwd()) + "\n");
    ASSERT_TRUE(test::eventually([&] {
        return std::filesystem::exists(home.canonical("s-watched")) &&
               canonical_uuids(home.canonical("s-watched")) == std::vector<std::string>{"a"};
    }));
    EXPECT_TRUE((*watcher)->get_status().is_running);
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    EXPECT_TRUE(finished(20s));
}

}  // namespace
}  // namespace tessaroke::providers::claude
