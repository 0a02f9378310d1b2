#pragma once
// The Claude Code fixture home (tests/fixtures/claude/home), installed into a temporary home
// with its working-folder placeholder filled in, and readers of what the provider logged.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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
