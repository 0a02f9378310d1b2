#pragma once
// The Claude Code fixture home (tests/fixtures/claude/home), installed into a temporary home
// with its working-folder placeholder filled in, and readers of what the provider logged.

#include <chrono>
#include <compare>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/temp_home.h"

namespace tessaroke::providers::claude::test {

using providers::test::read_all;
using providers::test::TempHome;
using providers::test::write_file;

inline const std::filesystem::path kFixtures = std::filesystem::path(TESSAROKE_FIXTURES) / "claude";
// Fixture lines name their working folder with this placeholder.
inline constexpr std::string_view kCwdPlaceholder = "@CWD@";

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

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
                write_file(target, replace_all(read_all(entry.path()), kCwdPlaceholder, cwd_));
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
        return replace_all(read_all(kFixtures / "golden" / (name + ".jsonl")), kCwdPlaceholder, cwd_);
    }

private:
    TempHome home_;
    std::string cwd_;
};

struct LogLine {
    std::string level;
    std::string message;
    auto operator<=>(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* out) { *out << line.level << " " << line.message; }

// The lines of ~/.tessaroke/logs/<provider>.log under the current HOME.
inline std::vector<LogLine> provider_log(const std::filesystem::path& home, const std::string& provider = "claude-code") {
    std::vector<LogLine> lines;
    const std::string text = read_all(home / ".tessaroke" / "logs" / (provider + ".log"));
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const auto line = nlohmann::json::parse(text.substr(at, end - at));
        lines.push_back({line.at("level").get<std::string>(), line.at("message").get<std::string>()});
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return lines;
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

// Polls `ready` until it holds or a generous deadline passes; never a measure of speed.
template <typename F>
bool eventually(F&& ready, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace tessaroke::providers::claude::test
