#include "providers/gemini/scanner.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/sessions.h"
#include "providers/common/db_helpers.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/legacy_hashes.h"
#include "providers/gemini/gemini_fixture.h"
#include "providers/gemini/utils.h"
#include "support/database_support.h"
#include "support/log_lines.h"

namespace tessaroke::providers::gemini::scanner {
namespace {

using Path = std::filesystem::path;
using tessaroke::testing::LogLine;
using tessaroke::testing::write_file;

class GeminiScanner : public ::testing::Test {
protected:
    GeminiScanner() { home_.install(); }
    Path gemini() const { return home_.gemini(); }
    std::vector<LogLine> log() const {
        return tessaroke::testing::log_lines(tessaroke::testing::log_file(home_.root(), "gemini-code"));
    }
    test::FixtureHome home_;
};

// A session is known by the id its header records: its copies are one session.
TEST_F(GeminiScanner, OneSessionPerIdAcrossCopies) {
    const auto sessions = scan_sessions_filtered(gemini(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    std::vector<std::string> ids;
    for (const auto& s : *sessions) {
        ids.push_back(s.session_id);
        EXPECT_EQ(s.provider, "gemini-code");
        EXPECT_EQ(s.project_name, "app");
        EXPECT_EQ(s.cwd, home_.cwd());
        EXPECT_EQ(s.project_hash, home_.hash());
        EXPECT_EQ(s.file_name, s.session_id + ".jsonl");
        EXPECT_EQ(s.file_path, home_.data() / "sessions" / "gemini-code" / "app" / s.file_name);
        EXPECT_EQ(s.file_size, std::filesystem::file_size(s.file_path));
        EXPECT_FALSE(s.content.has_value());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids,
              (std::vector<std::string>{"3f2a9c1b-7d4e-4c1a-9b2f-0e6d5a4c3b21", "7c1d2e3f-5a6b-4c1a-9b2f-0e6d5a4c3b21"}));
    EXPECT_EQ(log().back(), (LogLine{"INFO", "📊 Found 2 Gemini sessions"}));
}

// The times the row records: those of the first and the last canonical line, not the folded
// header's start and last update (9,001 ms apart).
TEST_F(GeminiScanner, TimesAreThoseOfTheFirstAndLastLines) {
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{"app"});
    ASSERT_TRUE(sessions.has_value());
    for (const auto& s : *sessions) {
        if (s.session_id.ends_with("7c1d2e3f")) {
            ASSERT_TRUE(s.session_start_time && s.session_end_time);
            EXPECT_EQ(*s.duration_ms, 8990);
        }
    }
}

TEST_F(GeminiScanner, SelectionAndFailures) {
    const auto none = scan_sessions_filtered(gemini(), std::vector<std::string>{});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log().back(), (LogLine{"INFO", "📊 Found 0 Gemini sessions"}));

    const Path chats = gemini() / "tmp" / "broken" / "chats";
    write_file(chats / "session-bad.json", "{");
    write_file(
        chats / "session-late.json",
        R"({"sessionId":"s","projectHash":"other","startTime":"2026-01-01T00:00:00Z","lastUpdated":"soon","messages":[)"
        R"({"id":"u","timestamp":"t","type":"user","content":"/home/u/app"}]})");
    write_file(chats / "notes.json", "{");
    write_file(chats / "session-x.json.bak", "{");
    write_file(chats / "logs.json", "[]");
    write_file(gemini() / "tmp" / "bin" / "chats" / "session-bin.json", "{");
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{"broken"});
    ASSERT_TRUE(sessions.has_value());
    // Only the session whose hash no path gives is kept, under the listing's name for its folder.
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().project_name, "gemini-broken");
    std::vector<LogLine> warnings;
    for (const auto& line : log()) {
        if (line.level == "WARN") {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 1u);
    const std::string bad = (chats / "session-bad.json").string();
    EXPECT_TRUE(warnings[0].message.starts_with("Failed to parse Gemini session " + bad +
                                                ": Failed to parse Gemini session JSON: "))
        << warnings[0].message;
}

// A hash that no path gives is no reason to lose the session: it is kept under the name the
// project listing shows for its folder, and moves once the folder becomes known.
TEST_F(GeminiScanner, SessionOfAnUnknownFolderIsKeptUnderTheListingName) {
    const Path found = home_.root() / "work" / "found";
    std::filesystem::create_directories(found);
    const std::string hash = utils::project_hash_of(found.string());
    const Path chats = gemini() / "tmp" / hash / "chats";
    write_file(chats / "session-lost.json",
               R"({"sessionId":"lost","projectHash":")" + hash +
                   R"(","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:05Z","messages":[)"
                   R"({"id":"u","timestamp":"2026-01-01T00:00:01Z","type":"user","content":"hello"}]})");
    const auto sessions = scan_sessions_filtered(gemini(), std::vector<std::string>{hash});
    ASSERT_TRUE(sessions.has_value());
    ASSERT_EQ(sessions->size(), 1u);
    const auto& kept = sessions->front();
    EXPECT_EQ(kept.project_name, "gemini-" + hash.substr(0, 8));
    EXPECT_FALSE(kept.cwd.has_value());
    EXPECT_EQ(kept.file_path, home_.root() / ".tessaroke" / "sessions" / "gemini-code" / ("gemini-" + hash.substr(0, 8)) /
                                  "lost.jsonl");
    EXPECT_TRUE(std::filesystem::exists(kept.file_path));

    // The tool names the folder later: the session moves there and its stand-in copy goes.
    write_file(gemini() / "tmp" / hash / ".project_root", found.string());
    const auto again = scan_sessions_filtered(gemini(), std::vector<std::string>{hash});
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().cwd, found.string());
    EXPECT_TRUE(std::filesystem::exists(again->front().file_path));
    EXPECT_FALSE(std::filesystem::exists(kept.file_path));
}

// A log that names no folder is placed by the folders the root's own files name, whichever
// file names them.
TEST_F(GeminiScanner, SessionsArePlacedByTheFoldersTheRootNames) {
    const std::vector<std::string> names{"listed", "trusted", "recorded"};
    std::vector<std::string> folders;
    for (const auto& name : names) {
        folders.push_back((home_.root() / "work" / name).string());
        std::filesystem::create_directories(folders.back());
        const std::string hash = utils::project_hash_of(folders.back());
        write_file(gemini() / "tmp" / hash / "chats" / ("session-" + name + ".jsonl"),
                   R"({"sessionId":")" + name + R"(","projectHash":")" + hash +
                       R"(","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:05Z"})" "\n"
                       R"({"id":"u","timestamp":"2026-01-01T00:00:01Z","type":"user","content":"hello"})" "\n");
    }
    write_file(gemini() / "projects.json", R"({"projects":{")" + folders[0] + R"(":"listed"}})");
    write_file(gemini() / "trustedFolders.json", R"({")" + folders[1] + R"(":"TRUST_FOLDER"})");
    write_file(gemini() / "tmp" / "elsewhere" / ".project_root", folders[2]);
    const auto sessions = scan_sessions_filtered(gemini(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto found = std::find_if(sessions->begin(), sessions->end(),
                                        [&](const auto& session) { return session.session_id == names[i]; });
        ASSERT_NE(found, sessions->end()) << names[i];
        EXPECT_EQ(found->cwd, folders[i]) << names[i];
        EXPECT_EQ(found->project_name, names[i]);
    }
}

// Sessions were once recorded under their file's stem. A rescan moves each such session to its
// own id: one row, with its upload state and all stored under its id, and one canonical file,
// which the rescan takes from the row unchanged rather than converting it again.
TEST_F(GeminiScanner, SessionsRecordedUnderTheirFileNamesMoveToTheirOwnIds) {
    tessaroke::testing::open_fresh_database();
    const auto scan_and_record = [&] {
        const auto found = scan_sessions_filtered(gemini(), std::nullopt);
        ASSERT_TRUE(found.has_value()) << found.error();
        const auto recorded = common::db_helpers::record_historical_sessions(
            converter::kProvider, *found, [](std::uint64_t) {},
            [](const common::session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
        EXPECT_EQ(recorded.inserted, found->size());
    };
    struct Moved {
        std::string from;
        std::string to;
    };
    const std::vector<Moved> sessions{
        {"session-2025-10-02T09-30-3f2a9c1b", "3f2a9c1b-7d4e-4c1a-9b2f-0e6d5a4c3b21"},
        {"session-2026-06-01T08-00-7c1d2e3f", "7c1d2e3f-5a6b-4c1a-9b2f-0e6d5a4c3b21"},
    };
    scan_and_record();
    // Put back as an earlier build left them: each under its stem, uploaded, with its metrics
    // and its rating.
    std::vector<std::string> contents;
    {
        auto guard = database::get_db_connection();
        ASSERT_TRUE(guard.has_value()) << guard.error();
        auto& connection = *guard->connection();
        for (const auto& session : sessions) {
            const Path to = home_.canonical(session.to);
            const Path from = home_.canonical(session.from);
            contents.push_back(tessaroke::testing::read_file(to));
            const auto back = database::move_session({.provider = converter::kProvider,
                                                      .from = session.to,
                                                      .to = session.from,
                                                      .file_name = from.filename().string(),
                                                      .file_path = from.string()});
            ASSERT_TRUE(back.has_value() && *back) << (back ? "no row" : back.error());
            std::filesystem::rename(to, from);
            for (const std::string& sql :
                 {"UPDATE agent_sessions SET synced_to_server = 1, server_session_id = 'server-" + session.from +
                      "' WHERE session_id = '" + session.from + "'",
                  "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m-" +
                      session.from + "', '" + session.from + "', 'gemini-code', 1, 1)",
                  "INSERT INTO session_assessments (id, session_id, provider, responses, rating, completed_at) "
                  "VALUES ('a-" + session.from + "', '" + session.from + "', 'gemini-code', '{}', 'good', 1)"}) {
                ASSERT_TRUE(connection.execute(sql).has_value()) << sql;
            }
        }
    }

    scan_and_record();
    auto guard = database::get_db_connection();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    auto& connection = *guard->connection();
    using tessaroke::testing::column;
    const std::vector<std::string> ids{sessions[0].to, sessions[1].to};
    EXPECT_EQ(column(connection, "SELECT session_id FROM agent_sessions WHERE provider = 'gemini-code' ORDER BY 1"), ids);
    EXPECT_EQ(column(connection, "SELECT synced_to_server FROM agent_sessions ORDER BY session_id"),
              (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(column(connection, "SELECT server_session_id FROM agent_sessions ORDER BY session_id"),
              (std::vector<std::string>{"server-" + sessions[0].from, "server-" + sessions[1].from}));
    EXPECT_EQ(column(connection, "SELECT session_id FROM session_metrics ORDER BY 1"), ids);
    EXPECT_EQ(column(connection, "SELECT session_id FROM session_assessments ORDER BY 1"), ids);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_FALSE(std::filesystem::exists(home_.canonical(sessions[i].from))) << sessions[i].from;
        EXPECT_EQ(tessaroke::testing::read_file(home_.canonical(sessions[i].to)), contents[i]) << sessions[i].to;
        EXPECT_EQ(column(connection, "SELECT file_path FROM agent_sessions WHERE session_id = '" + sessions[i].to + "'"),
                  std::vector<std::string>{home_.canonical(sessions[i].to).string()});
    }
}

// A session taken from its row carries the project hash its document's header gives (of a name
// given twice the later, as the tool reads it), whether this process converted the document or a
// restart leaves it to what the record of hashes keeps, or to be read again when that record is
// gone, unreadable or kept for the document as it was signed before.
TEST_F(GeminiScanner, SessionsTakenFromTheirRowsCarryTheirHeadersProjectHash) {
    tessaroke::testing::open_fresh_database();
    const Path twice = home_.tmp() / "other" / "chats" / "session-2026-01-01T00-00-0d0b1e00.json";
    write_file(twice,
               R"({"sessionId":"twice","projectHash":"first","startTime":"2026-01-01T00:00:00Z",)"
               R"("lastUpdated":"2026-01-01T00:00:01Z","projectHash":"later","messages":[)"
               R"({"id":"u1","timestamp":"2026-01-01T00:00:00Z","type":"user","content":"hi"}]})");
    struct Found {
        bool recorded = false;
        std::optional<std::string> project_hash;
    };
    const auto scan_and_record = [&] {
        std::map<std::string, Found> by_id;
        const auto found = scan_sessions_filtered(gemini(), std::nullopt);
        EXPECT_TRUE(found.has_value()) << found.error();
        if (!found) {
            return by_id;
        }
        const auto recorded = common::db_helpers::record_historical_sessions(
            converter::kProvider, *found, [](std::uint64_t) {},
            [](const common::session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
        EXPECT_EQ(recorded.unrecorded, 0u);
        for (const auto& session : *found) {
            by_id[session.session_id] = {session.recorded, session.project_hash};
        }
        return by_id;
    };
    const auto first = scan_and_record();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.at("twice").project_hash, "later");
    EXPECT_EQ(first.at("3f2a9c1b-7d4e-4c1a-9b2f-0e6d5a4c3b21").project_hash, home_.hash());
    const auto record = legacy_hashes::record_path();
    ASSERT_TRUE(record.has_value());
    // Every legacy document of the home, as another signature of it gave it a hash it no longer has.
    std::string stale = R"({"form":1,"documents":[)";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.tmp())) {
        if (entry.path().extension() == ".json") {
            stale += R"([")" + entry.path().string() + R"(",")" + std::string(64, '0') + R"(","stale"],)";
        }
    }
    stale.back() = ']';
    stale += "}";
    struct Start {
        const char* name;
        std::optional<std::string> record;  // what the record holds after the restart; none: no restart
        bool removed = false;
        bool folder = false;  // a folder where the record goes: it can be neither read nor written
    };
    const std::vector<Start> starts{
        {"in the process that converted them", std::nullopt},
        {"after a restart", std::nullopt},
        {"after a restart that lost the record", std::nullopt, true},
        {"after a restart with an unreadable record", std::string(R"({"form":1,"documents":[)")},
        {"after a restart with a record of another form", std::string(R"({"form":0,"documents":[]})")},
        {"after a restart with a record of other signatures", stale},
        {"after a restart with a folder in the record's place", std::nullopt, true, true},
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto& start = starts[i];
        SCOPED_TRACE(start.name);
        if (i > 0) {
            forget_converted_hashes();
        }
        if (start.removed) {
            std::filesystem::remove(*record);
            if (start.folder) {
                std::filesystem::create_directories(*record / "in-the-way");
            }
        } else if (start.record) {
            write_file(*record, *start.record);
        }
        const auto again = scan_and_record();
        ASSERT_EQ(again.size(), first.size());
        for (const auto& [id, found] : again) {
            EXPECT_TRUE(found.recorded) << id;
            EXPECT_EQ(found.project_hash, first.at(id).project_hash) << id;
        }
    }

    // A document changed after a restart gives the hash it holds now, not the one kept for it.
    forget_converted_hashes();
    std::string text = tessaroke::testing::read_file(twice);
    text.replace(text.find("later"), 5, "newer");
    write_file(twice, text);
    const auto changed = scan_and_record();
    ASSERT_EQ(changed.size(), first.size());
    EXPECT_FALSE(changed.at("twice").recorded);
    EXPECT_EQ(changed.at("twice").project_hash, "newer");
}

// The record keeps each legacy document's hash until a scan of its project finds the document
// gone; a scan that leaves the project out keeps it.
TEST_F(GeminiScanner, TheRecordOfHashesForgetsDocumentsThatAreGone) {
    tessaroke::testing::open_fresh_database();
    const auto document = [&](const std::string& project) {
        const Path path = home_.tmp() / project / "chats" / ("session-2026-01-01T00-00-" + project + ".json");
        write_file(path, R"({"sessionId":")" + project + R"(","projectHash":")" + project +
                             R"(","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:01Z","messages":[)"
                             R"({"id":"u1","timestamp":"2026-01-01T00:00:00Z","type":"user","content":"hi"}]})");
        return path;
    };
    const Path one = document("one");
    const Path two = document("two");
    const auto record = legacy_hashes::record_path();
    ASSERT_TRUE(record.has_value());
    const auto names = [&](const Path& path) {
        return tessaroke::testing::read_file(*record).find("\"" + path.string() + "\"") != std::string::npos;
    };
    ASSERT_TRUE(scan_sessions_filtered(gemini(), std::nullopt).has_value());
    EXPECT_TRUE(names(one));
    EXPECT_TRUE(names(two));

    std::filesystem::remove(one);
    std::filesystem::remove_all(two.parent_path().parent_path());
    ASSERT_TRUE(scan_sessions_filtered(gemini(), std::vector<std::string>{"one"}).has_value());
    EXPECT_FALSE(names(one));
    EXPECT_TRUE(names(two));
    // As after a restart: what was dropped stays dropped, and a project folder that is gone
    // takes its documents with it.
    forget_converted_hashes();
    ASSERT_TRUE(scan_sessions_filtered(gemini(), std::nullopt).has_value());
    EXPECT_FALSE(names(one));
    EXPECT_FALSE(names(two));
}

TEST_F(GeminiScanner, MissingTmpIsNoSessions) {
    const auto sessions = scan_sessions_filtered(home_.root() / "elsewhere", std::nullopt);
    ASSERT_TRUE(sessions.has_value());
    EXPECT_TRUE(sessions->empty());
}

}  // namespace
}  // namespace tessaroke::providers::gemini::scanner
