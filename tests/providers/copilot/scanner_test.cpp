/*
 * Runs the session scan on a temporary home and checks both the list it returns and the files it
 * leaves behind. The tests write logs below .copilot/session-state, call scan_sessions_filtered,
 * and then look at the returned entries, the converted copies below the data folder and the
 * provider's log. The scan itself writes the converted copies, so a test has to scan before it
 * reads them. A second scan in one test meets the cache left by the first, and the tests on
 * duplicates and moved sessions depend on that.
 */
#include "providers/copilot/scanner.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::copilot {
namespace {

using Path = std::filesystem::path;
using tessaroke::testing::read_file;
using tessaroke::testing::write_file;

// The sheet's session, as the tool writes it today.
constexpr const char* kSession =
    R"({"type":"session.start","id":"e1","timestamp":"2026-06-30T10:00:00.000Z","parentId":null,"data":{"sessionId":"3f2b9c1e","version":1,"producer":"copilot-agent","copilotVersion":"1.0.62","startTime":"2026-06-30T10:00:00.000Z","selectedModel":"claude-sonnet-4.5","context":{"cwd":"@CWD@","branch":"main"}}}
{"type":"user.message","id":"e2","timestamp":"2026-06-30T10:00:01.000Z","parentId":"e1","data":{"content":"Run the tests"}}
{"type":"assistant.turn_start","id":"e3","timestamp":"2026-06-30T10:00:02.000Z","parentId":"e2","data":{"turnId":"0"}}
{"type":"tool.execution_start","id":"e5","timestamp":"2026-06-30T10:00:03.100Z","parentId":"e4","data":{"toolCallId":"toolu_01","toolName":"bash","arguments":{"command":"npm test"}}}
{"type":"tool.execution_complete","id":"e6","timestamp":"2026-06-30T10:00:09.000Z","parentId":"e5","data":{"toolCallId":"toolu_01","success":false,"error":{"message":"exit code 1","code":"failure"}}}
)";

// Puts the folder into the start event in place of the five characters of @CWD@. The path goes
// into the JSON unescaped, so it must hold no quotes or backslashes. An empty argument gives a
// session whose cwd is an empty string.
std::string session_in(const std::string& cwd) {
    std::string text = kSession;
    text.replace(text.find("@CWD@"), 5, cwd);
    return text;
}

class CopilotScannerTest : public ::testing::Test {
protected:
    // A working folder of the home; the cache only takes sessions whose folder exists.
    std::string folder(const std::string& name) const {
        // The last part of this path is what the scan turns into the project name, so
        // folder("app") leads to the project app.
        const Path path = home_.root() / "w" / name;
        std::filesystem::create_directories(path);
        return path.string();
    }

    Path sessions() const { return home_.root() / ".copilot" / "session-state"; }
    // Builds the path where a converted copy is expected and checks nothing on disk. Both source
    // layouts end in this one shape, project/id.jsonl.
    Path canonical(const std::string& project, const std::string& id) const {
        return home_.data() / "sessions" / "github-copilot" / project / (id + ".jsonl");
    }
    std::vector<tessaroke::testing::LogLine> log() const {
        return tessaroke::testing::log_lines(tessaroke::testing::log_file(home_.root(), "github-copilot"));
    }
    tessaroke::testing::TempHome home_;
};

TEST_F(CopilotScannerTest, BothLayoutsAreScannedAndOnlyCachedSessionsListed) {
    write_file(sessions() / "3f2b9c1e" / "events.jsonl", session_in(folder("app")));
    write_file(sessions() / "3f2b9c1e" / "workspace.yaml", "id: 3f2b9c1e\ncwd: /w/ignored\n");
    write_file(sessions() / "old-flat.jsonl", session_in(folder("lib")));
    write_file(sessions() / "no-cwd.jsonl", session_in(""));  // an empty folder says nothing
    write_file(sessions() / ".hidden.jsonl", session_in(folder("app")));
    write_file(sessions() / "notes.txt", "x");
    std::filesystem::create_directories(sessions() / "empty-resume");

    auto scanned = scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    // Counted on the list itself, because by_id folds entries with the same id into one and would
    // hide a duplicate.
    ASSERT_EQ(scanned->size(), 3u);
    std::map<std::string, common::session_info::SessionInfo> by_id;
    for (auto& s : *scanned) {
        by_id[s.session_id] = s;
    }
    // The folder names the session, not the file, and the start event's folder beats the yaml.
    const auto& current = by_id.at("3f2b9c1e");
    EXPECT_EQ(current.project_name, "app");
    EXPECT_EQ(current.cwd, folder("app"));
    EXPECT_EQ(current.file_path, canonical("app", "3f2b9c1e"));
    EXPECT_EQ(current.file_name, "3f2b9c1e.jsonl");
    EXPECT_EQ(current.file_size, read_file(current.file_path).size());
    // The first event is at 10:00:00 and the last at 10:00:09, which makes 9000 ms.
    EXPECT_EQ(current.duration_ms, 9000);
    EXPECT_EQ(current.git_branch, "main");  // the branch the start event records
    const std::string text = read_file(current.file_path);
    // Five events go in and four lines come out, so the conversion does not write a line for each
    // event.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_NE(text.find(R"("content":"exit code 1","is_error":true)"), std::string::npos);
    // The start event in this file still says sessionId 3f2b9c1e, so the id old-flat can only come
    // from the file name.
    EXPECT_TRUE(by_id.contains("old-flat"));

    // A session that names no folder is kept under the stand-in project.
    ASSERT_TRUE(by_id.contains("no-cwd"));
    // Filed under the name the reply gives it, not under a folder of its own.
    EXPECT_EQ(by_id.at("no-cwd").project_name, "copilot-sessions");
    EXPECT_EQ(by_id.at("no-cwd").file_path.parent_path().filename(), "copilot-sessions");
    EXPECT_EQ(log().back().message, "📊 Found 3 GitHub Copilot sessions");
}

// The real-shaped sessions of the fixtures convert to their golden files byte for byte (the
// working folder written as "@CWD@"); the front end's validator takes the same files.
TEST_F(CopilotScannerTest, FixtureSessionsConvertToTheirGoldenFiles) {
    const Path fixtures = Path(TESSAROKE_FIXTURES) / "copilot";
    const std::string cwd = folder("app");
    const std::pair<const char*, const char*> sessions_of_fixtures[] = {{"usage.jsonl", "3f2b9c1e"},
                                                                         {"fork.jsonl", "7c41aa02"}};
    for (const auto& [fixture, id] : sessions_of_fixtures) {
        // The fixtures hold the marker where a local path belongs. It is replaced by a folder that
        // exists in this home, and put back before the comparison so that the golden files need no
        // local path.
        write_file(sessions() / id / "events.jsonl",
                   tessaroke::testing::replace_all(read_file(fixtures / fixture), "@CWD@", cwd));
    }
    ASSERT_TRUE(scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt).has_value());
    for (const auto& [fixture, id] : sessions_of_fixtures) {
        const std::string written = tessaroke::testing::replace_all(read_file(canonical("app", id)), cwd, "@CWD@");
        EXPECT_EQ(written, read_file(fixtures / "golden" / (std::string(id) + ".jsonl"))) << fixture;
    }
}

TEST_F(CopilotScannerTest, SelectionKeepsOnlyNamedProjectsSilently) {
    write_file(sessions() / "a" / "events.jsonl", session_in(folder("app")));
    write_file(sessions() / "b" / "events.jsonl", session_in(folder("lib")));
    auto selected = scanner::scan_sessions_filtered(home_.root() / ".copilot", std::vector<std::string>{"lib"});
    ASSERT_TRUE(selected.has_value());
    ASSERT_EQ(selected->size(), 1u);
    EXPECT_EQ((*selected)[0].session_id, "b");
    // A project that was not selected gets no converted copy, not just no entry in the list.
    EXPECT_FALSE(std::filesystem::exists(canonical("app", "a")));
    // An empty selection means no project at all, while nullopt means no filter.
    EXPECT_TRUE(scanner::scan_sessions_filtered(home_.root() / ".copilot", std::vector<std::string>{}).value().empty());
    for (const auto& line : log()) {
        EXPECT_NE(line.level, "WARN") << line.message;
    }
    // A home that does not exist gives an empty success and not an error, as value() needs a
    // result here.
    EXPECT_TRUE(scanner::scan_sessions_filtered(home_.root() / "nowhere", std::nullopt).value().empty());
}

TEST_F(CopilotScannerTest, ASessionInTwoFilesIsListedOnceFromItsNewestLongestCopy) {
    const std::string app = folder("app");
    const std::string more =
        R"({"type":"user.message","id":"e7","timestamp":"2026-06-30T10:00:10.000Z","data":{"content":"and more"}})" "\n";
    const std::string longer =
        R"({"type":"user.message","id":"e7b","timestamp":"2026-06-30T10:00:10.000Z","data":{"content":"and more, at length"}})" "\n";
    // Almost an hour later but seven characters shorter than the first extra line, so the case
    // that uses it shows that the end time counts before the length.
    const std::string later =
        R"({"type":"user.message","id":"e8","timestamp":"2026-06-30T11:00:00.000Z","data":{"content":"x"}})" "\n";
    struct Case {
        const char* name;
        std::string folder_log;
        std::string flat_log;
        const char* winner;  // a line only the winning copy has
    };
    const Case cases[] = {
        {"the folder copy ends later", session_in(app) + more, session_in(app), R"("uuid":"e7")"},
        {"the flat copy ends later", session_in(app) + more, session_in(app) + later, R"("uuid":"e8")"},
        {"equal ends: the longer", session_in(app) + more, session_in(app) + longer, R"("uuid":"e7b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the source logs go. The converted copy of the case before stays in the cache, so a
        // later case also has to replace an older winner.
        std::filesystem::remove_all(sessions());
        write_file(sessions() / "3f2b9c1e" / "events.jsonl", c.folder_log);
        write_file(sessions() / "3f2b9c1e.jsonl", c.flat_log);
        // The second and third runs find a converted copy already in place, and the choice must
        // not change because of it.
        for (int run = 0; run < 3; ++run) {
            auto scanned = scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt);
            ASSERT_TRUE(scanned.has_value()) << scanned.error();
            ASSERT_EQ(scanned->size(), 1u);
            EXPECT_NE(read_file((*scanned)[0].file_path).find(c.winner), std::string::npos);
        }
    }
    // A copy that cannot be read leaves the session to the other one.
    write_file(sessions() / "3f2b9c1e.jsonl", "\n");
    // The flat copy won the last case and now holds just a blank line. The folder copy of that
    // case is still there, so one session remains.
    auto scanned = scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt);
    ASSERT_EQ(scanned.value().size(), 1u);
    EXPECT_EQ(log().back().message, "📊 Found 1 GitHub Copilot sessions");
}

TEST_F(CopilotScannerTest, ASessionThatMovesProjectLeavesNoStaleCopy) {
    const Path log = sessions() / "3f2b9c1e" / "events.jsonl";
    write_file(log, session_in(folder("lib")));
    ASSERT_EQ(scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt).value().size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(canonical("lib", "3f2b9c1e")));
    // Another session's file in the old project is not touched.
    write_file(canonical("lib", "other"), "{}");

    write_file(log, session_in(folder("src")));
    auto scanned = scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt);
    ASSERT_EQ(scanned.value().size(), 1u);
    EXPECT_EQ((*scanned)[0].file_path, canonical("src", "3f2b9c1e"));
    // The cache is laid out by project, so a copy left here would make the session stand under lib
    // and src at once.
    EXPECT_FALSE(std::filesystem::exists(canonical("lib", "3f2b9c1e")));
    EXPECT_TRUE(std::filesystem::exists(canonical("lib", "other")));
}

TEST_F(CopilotScannerTest, OlderSingleDocumentSessionsAreCountedAsNotRead) {
    write_file(sessions() / "a" / "events.jsonl", session_in(folder("app")));
    const Path history = home_.root() / ".copilot" / "history-session-state";
    // Both json files count, even the one that holds an empty object, while notes.txt does not;
    // hence the 2 in the notice below.
    write_file(history / "1.json", R"({"sessionId":"1","startTime":"2025-09-01T10:00:00Z","chatMessages":[]})");
    write_file(history / "2.json", "{}");
    write_file(history / "notes.txt", "x");
    ASSERT_EQ(scanner::scan_sessions_filtered(home_.root() / ".copilot", std::nullopt).value().size(), 1u);
    std::vector<std::string> info;
    for (const auto& line : log()) {
        if (line.level == "INFO") {
            info.push_back(line.message);
        }
    }
    // Two old files, yet one notice: it is given once for the folder and not once per file, and it
    // comes before the other INFO line.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "ℹ Not reading 2 older GitHub Copilot sessions in " + tessaroke::common::quote_path(history) +
                           ": their single-document layout is not supported");
}

}  // namespace
}  // namespace tessaroke::providers::copilot
