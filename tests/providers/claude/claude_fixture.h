#pragma once
// The Claude Code fixture home (tests/fixtures/claude/home), installed into a temporary home
// with its working-folder placeholder filled in, and readers of what the provider logged.

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::claude::test {

using tessaroke::testing::eventually;
using tessaroke::testing::LogLine;
using tessaroke::testing::read_file;
using tessaroke::testing::TempHome;
using tessaroke::testing::write_file;

inline const std::filesystem::path kFixtures = std::filesystem::path(TESSAROKE_FIXTURES) / "claude";
// Fixture lines name their working folder with this placeholder.
inline constexpr std::string_view kCwdPlaceholder = "@CWD@";

using tessaroke::testing::replace_all;

// A home with the fixture ~/.claude and an existing working folder ~/work/myproj (the project
// "myproj"), which the fixture lines name.
class FixtureHome {
public:
    FixtureHome() {
        cwd_ = (home_.root() / "work" / "myproj").string();
        std::filesystem::create_directories(cwd_);
        const auto source = kFixtures / "home";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            const auto target = home_.root() / std::filesystem::relative(entry.path(), source);
            if (entry.is_directory()) {
                std::filesystem::create_directories(target);
            } else {
                write_file(target, replace_all(read_file(entry.path()), kCwdPlaceholder, cwd_));
            }
        }
    }

    const std::filesystem::path& root() const { return home_.root(); }
    const std::string& cwd() const { return cwd_; }
    std::filesystem::path claude() const { return home_.root() / ".claude"; }
    std::filesystem::path project(const std::string& name = "-work-myproj") const {
        return claude() / "projects" / name;
    }
    // Where the canonical file of a session of "myproj" goes.
    std::filesystem::path canonical(const std::string& session_id) const {
        return home_.root() / ".tessaroke" / "sessions" / "claude-code" / "myproj" / (session_id + ".jsonl");
    }
    std::string golden(const std::string& name) const {
        return replace_all(read_file(kFixtures / "golden" / (name + ".jsonl")), kCwdPlaceholder, cwd_);
    }

private:
    TempHome home_;
    std::string cwd_;
};

// Transcripts of one project folder that repeat replies of one another (a fork, an older
// resume's copy, two copies naming each other), written one after another: whatever the order
// they arrive in, each reply's usage is counted in one canonical file.
struct ReplayCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> arrivals;  // session, lines
    std::map<std::string, int> counted;                         // reply id: canonical files counting it
};

inline std::vector<ReplayCase> replay_cases(const std::string& cwd) {
    // A reply whose line names `named` as its session.
    const auto reply = [&](const std::string& named, const std::string& id, const std::string& extra = "") {
        return R"({"type":"assistant","uuid":"a-)" + named + "-" + id + R"(","sessionId":")" + named +
               R"(","timestamp":"2026-01-02T10:00:00.020Z","cwd":")" + cwd + R"(","requestId":"req_)" + id + R"(")" +
               extra + R"(,"message":{"id":"msg_)" + id +
               R"(","role":"assistant","content":"ok","usage":{"output_tokens":7}}})" "\n";
    };
    const std::pair<std::string, std::string> first{"s-first", reply("s-first", "1") + reply("s-first", "2")};
    const std::pair<std::string, std::string> copy{"s-copy", reply("s-first", "1") + reply("s-copy", "4")};
    const std::pair<std::string, std::string> fork{
        "s-fork", reply("s-fork", "1", R"(,"forkedFrom":{"sessionId":"s-first","messageUuid":"a1"})") +
                      reply("s-fork", "3")};
    const std::pair<std::string, std::string> m1{"s-m1", reply("s-m2", "5")};
    const std::pair<std::string, std::string> m2{"s-m2", reply("s-m1", "5")};
    return {
        {"source, then its copy", {first, copy}, {{"msg_1", 1}, {"msg_2", 1}, {"msg_4", 1}}},
        {"copy, then its source", {copy, first}, {{"msg_1", 1}, {"msg_2", 1}, {"msg_4", 1}}},
        {"fork, then its source", {fork, first}, {{"msg_1", 1}, {"msg_2", 1}, {"msg_3", 1}}},
        {"naming each other, the first id first", {m1, m2}, {{"msg_5", 1}}},
        {"naming each other, the second id first", {m2, m1}, {{"msg_5", 1}}},
    };
}

// How many of the sessions' canonical files count each reply's usage, by reply id.
inline std::map<std::string, int> usage_counts(const std::vector<std::filesystem::path>& canonical_files) {
    std::map<std::string, int> counted;
    for (const auto& file : canonical_files) {
        std::istringstream lines(read_file(file));
        for (std::string line; std::getline(lines, line);) {
            const auto value = nlohmann::json::parse(line);
            if (value.value("type", "") == "assistant" && value["message"].contains("usage")) {
                ++counted[value["providerMetadata"].value("messageId", "")];
            }
        }
    }
    return counted;
}

// The lines of ~/.tessaroke/logs/<provider>.log under `home`.
inline std::vector<LogLine> provider_log(const std::filesystem::path& home, const std::string& provider = "claude-code") {
    return tessaroke::testing::log_lines(tessaroke::testing::log_file(home, provider));
}

// The logged lines whose message starts with `prefix`.
inline std::vector<LogLine> log_lines_starting(const std::filesystem::path& home, std::string_view prefix) {
    std::vector<LogLine> found;
    for (auto& line : provider_log(home)) {
        if (line.message.starts_with(prefix)) {
            found.push_back(std::move(line));
        }
    }
    return found;
}

}  // namespace tessaroke::providers::claude::test
