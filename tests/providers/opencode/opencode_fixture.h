#pragma once
// The OpenCode fixture store (tests/fixtures/opencode) installed into a temporary home: the
// JSON tree under ~/.local/share/opencode/storage, and on demand the same sessions as
// OpenCode's database, built from the fixture's SQL. The fixture names two working folders
// with placeholders: @APP@ (~/src/app, a git project) and @NOTES@ (~/notes, outside git).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::opencode::test {

using tessaroke::testing::LogLine;
using tessaroke::testing::read_file;
using tessaroke::testing::write_file;

inline const std::filesystem::path kFixtures = std::filesystem::path(TESSAROKE_FIXTURES) / "opencode";

using tessaroke::testing::replace_all;

class FixtureHome {
public:
    explicit FixtureHome(bool with_tree = true) {
        std::filesystem::create_directories(app());
        std::filesystem::create_directories(notes());
        std::filesystem::create_directories(data());
        if (with_tree) {
            install_tree();
        }
    }

    const std::filesystem::path& root() const { return home_.root(); }
    std::filesystem::path data() const { return root() / ".local/share/opencode"; }
    std::filesystem::path storage() const { return data() / "storage"; }
    std::filesystem::path database() const { return data() / "opencode.db"; }
    std::string app() const { return (root() / "src/app").string(); }
    std::string notes() const { return (root() / "notes").string(); }

    std::string fill(std::string text) const {
        return replace_all(replace_all(std::move(text), "@APP@", app()), "@NOTES@", notes());
    }

    void install_tree() const {
        const auto source = kFixtures / "storage";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            if (entry.is_regular_file()) {
                write_file(storage() / std::filesystem::relative(entry.path(), source), fill(read_file(entry.path())));
            }
        }
    }

    // The database OpenCode writes; the test plays OpenCode, so it opens it for writing.
    // `sql`: the fixture's file of statements (opencode2.sql: a store OpenCode 2 created).
    void install_database(const std::filesystem::path& sql = kFixtures / "opencode.sql") const {
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec(fill(read_file(sql)));
    }

    std::filesystem::path canonical(const std::string& project, const std::string& session_id) const {
        return root() / ".tessaroke/sessions/opencode" / project / (session_id + ".jsonl");
    }
    std::string golden(const std::string& session_id) const {
        return fill(read_file(kFixtures / "golden" / (session_id + ".jsonl")));
    }

    std::vector<LogLine> log() const {
        return tessaroke::testing::log_lines(tessaroke::testing::log_file(root(), "opencode"));
    }
    std::vector<LogLine> log_starting(std::string_view prefix) const {
        std::vector<LogLine> found;
        for (auto& line : log()) {
            if (line.message.starts_with(prefix)) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

private:
    tessaroke::testing::TempHome home_;
};

}  // namespace tessaroke::providers::opencode::test
