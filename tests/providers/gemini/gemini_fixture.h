#pragma once
// The Gemini CLI fixture home (tests/fixtures/gemini/home) installed into a temporary home:
// its working folder ~/work/app exists, "@CWD@" in the files stands for it and "@HASH@" (in
// the files and as a folder name) for its project hash.

#include <filesystem>
#include <string>

#include "providers/claude/claude_fixture.h"
#include "providers/gemini/utils.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::gemini::test {

inline const std::filesystem::path kFixtures = std::filesystem::path(TESSAROKE_FIXTURES) / "gemini";

using providers::claude::test::replace_all;

class FixtureHome {
public:
    FixtureHome() : cwd_((home_.root() / "work" / "app").string()), hash_(utils::project_hash_of(cwd_)) {
        std::filesystem::create_directories(cwd_);
    }

    // Copies the fixture home in, placeholders filled.
    void install() const {
        const auto source = kFixtures / "home";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            const auto target = home_.root() / fill(std::filesystem::relative(entry.path(), source).string());
            if (entry.is_directory()) {
                std::filesystem::create_directories(target);
            } else {
                tessaroke::testing::write_file(target, fill(tessaroke::testing::read_file(entry.path())));
            }
        }
    }

    std::string fill(std::string text) const {
        return replace_all(replace_all(std::move(text), "@CWD@", cwd_), "@HASH@", hash_);
    }

    const std::filesystem::path& root() const { return home_.root(); }
    std::filesystem::path data() const { return home_.data(); }
    std::filesystem::path gemini() const { return home_.root() / ".gemini"; }
    std::filesystem::path tmp() const { return gemini() / "tmp"; }
    const std::string& cwd() const { return cwd_; }
    const std::string& hash() const { return hash_; }
    // Where the canonical file of a session of "app" goes.
    std::filesystem::path canonical(const std::string& session_id) const {
        return home_.data() / "sessions" / "gemini-code" / "app" / (session_id + ".jsonl");
    }
    std::string golden(const std::string& session_id) const {
        return fill(tessaroke::testing::read_file(kFixtures / "golden" / (session_id + ".jsonl")));
    }

private:
    tessaroke::testing::TempHome home_;
    std::string cwd_;
    std::string hash_;
};

}  // namespace tessaroke::providers::gemini::test
