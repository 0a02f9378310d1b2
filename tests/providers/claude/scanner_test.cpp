/*
 * These tests run the scanner against a temporary Claude home and check three results together:
 * the returned session records, the canonical files written on disk and the lines logged along the
 * way. A scan both lists sessions and converts their transcripts, so most tests write transcripts,
 * scan once, and then look records up by id and read the converted text back. Several tests first
 * delete the fixture's own projects folder, because exact session counts hold only when the test's
 * files are alone there. Where the live converter is run as well, its output must match the scan's
 * byte for byte, since both write the same canonical file.
 */
#include "providers/claude/scanner.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/time.h"
#include "providers/claude/claude_fixture.h"
#include "providers/claude/converter_utils.h"
#include "providers/providers.h"
#include "providers/session_scanner.h"
#include "providers/common/db_helpers.h"
#include "support/database_support.h"

namespace tessaroke::providers::claude {
namespace {

using namespace std::chrono;
using common::session_info::SessionInfo;
using test::FixtureHome;
using test::LogLine;

// Converts through the file clock because its epoch may differ from the system clock's. Fixed
// times are needed where a test checks order, since folders made moments apart have times too
// close to rely on.
void set_mtime(const std::filesystem::path& path, sys_seconds when) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(when));
}

// Indexes sessions by id, sorted. emplace keeps the first of two sessions with one id and drops
// the second, so a test that must rule out duplicates compares the vector's size too, or knows how
// many ids to expect.
std::map<std::string, SessionInfo> by_id(const std::vector<SessionInfo>& sessions) {
    std::map<std::string, SessionInfo> found;
    for (const auto& session : sessions) {
        found.emplace(session.session_id, session);
    }
    return found;
}

// An entry may be an object or a positional array with the id first and the time second.
// Surrounding blanks and unknown members are accepted, and a null time reads as no time.
TEST(ClaudeLogEntry, ReadsOnlyTheIdAndTheTime) {
    const auto object = scanner::parse_log_entry(R"(  {"sessionId":"s","timestamp":null,"other":[1]}  )");
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->session_id, "s");
    EXPECT_EQ(object->timestamp, std::nullopt);
    const auto pair = scanner::parse_log_entry(R"(["s2","2025-01-01T00:00:00Z"])");
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_EQ(pair->timestamp, "2025-01-01T00:00:00Z");
    // A name given twice keeps its last value, as the tool's own reader does.
    const auto twice = scanner::parse_log_entry(R"({"sessionId":"s","timestamp":"a","timestamp":"b"})");
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(twice->timestamp, "b");
    // In order: an id of the wrong type, an array lacking the time, empty input, text after a
    // complete value, and a bare number. Each must give an error, not an entry with empty fields.
    for (const char* bad : {R"({"sessionId":5})", R"(["s"])", "", "{} x", "7"}) {
        EXPECT_FALSE(scanner::parse_log_entry(bad).has_value()) << bad;
    }
}

TEST(ScanProjects, ListsTheProjectFoldersOfTheFirstClaudeHomeThatExists) {
    const FixtureHome home;
    // The folder times are set against the alphabet: -work-myproj sorts first by name but is the
    // older one, so the order checked below can come only from the times.
    set_mtime(home.project("-work-myproj"), sys_days(2025y / 6 / 1) + 10h);
    set_mtime(home.project("-work-other"), sys_days(2025y / 6 / 2) + 9h + 30min);
    test::write_file(home.claude() / "projects" / "stray.jsonl", "{}");  // a file is not a project

    // The configured folder is missing, so ~/.claude stands in.
    for (const auto& projects : {scanner::scan_projects("~/configured-but-missing"), scanner::scan_projects(""),
                                 providers::scan_projects("claude-code", "~/.claude")}) {
        ASSERT_TRUE(projects.has_value()) << projects.error();
        ASSERT_EQ(projects->size(), 2u);
        // The newest folder comes first: 2 June 09:30 precedes 1 June 10:00. The time is reported
        // in UTC with an explicit +00:00 offset, not with a Z.
        EXPECT_EQ((*projects)[0],
                  (config::ProjectInfo{"-work-other", home.project("-work-other").string(), "2025-06-02T09:30:00+00:00"}));
        EXPECT_EQ((*projects)[1].name, "-work-myproj");
    }

    std::filesystem::remove_all(home.claude());
    const auto none = scanner::scan_projects("~/configured-but-missing");
    ASSERT_FALSE(none.has_value());
    // By now ~/.claude is gone too, yet the message names just the configured path.
    EXPECT_EQ(none.error(), "Claude home directory not found. Tried: ~/configured-but-missing");

    // A home that exists but has no projects folder is a valid, empty result, unlike a missing
    // home, which is an error.
    std::filesystem::create_directories(home.claude());
    const auto empty = scanner::scan_projects("~/.claude");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST(ScanSessions, ConvertsEveryTranscriptAndReportsTheOnesThatFail) {
    const FixtureHome home;
    const auto scanned = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    const auto sessions = by_id(*scanned);
    ASSERT_EQ(scanned->size(), 4u);
    // The map's size must equal the vector's: a smaller map would mean that two sessions share an
    // id.
    ASSERT_EQ(sessions.size(), 4u);
    // A transcript that names no folder is kept under the stand-in project.
    EXPECT_EQ(sessions.at("s-nocwd").file_path.parent_path().filename(), "unknown-folder");

    // The first lines are a summary, a snapshot and broken text without a time of their own:
    // the start is the first line that reads and carries one.
    const SessionInfo& basic = sessions.at("s-basic");
    EXPECT_EQ(basic.provider, "claude-code");
    EXPECT_EQ(basic.project_name, "-work-myproj");
    EXPECT_EQ(basic.file_path, home.canonical("s-basic"));
    EXPECT_EQ(basic.file_name, "s-basic.jsonl");
    // The start is 10:00:01 and the end 10:01:00, so the duration is 59 s, or 59000 ms.
    EXPECT_EQ(basic.session_start_time, sys_days(2025y / 6 / 1) + 10h + 1s);
    EXPECT_EQ(basic.session_end_time, sys_days(2025y / 6 / 1) + 10h + 1min);
    EXPECT_EQ(basic.duration_ms, 59000);
    EXPECT_EQ(basic.git_branch, "main");
    EXPECT_EQ(basic.cwd, home.cwd());
    EXPECT_EQ(basic.content, std::nullopt);
    EXPECT_EQ(basic.project_hash, std::nullopt);
    // The size is the canonical file's, not the transcript's.
    EXPECT_EQ(test::read_file(basic.file_path), home.golden("s-basic"));
    EXPECT_EQ(basic.file_size, home.golden("s-basic").size());

    const SessionInfo& agents = sessions.at("s-agents");
    EXPECT_EQ(agents.duration_ms, 60000);
    EXPECT_EQ(test::read_file(agents.file_path), home.golden("s-agents"));

    // The file name is the session, whatever id the lines name.
    const SessionInfo& other = sessions.at("renamed");
    EXPECT_EQ(other.project_name, "-work-other");
    EXPECT_EQ(other.file_name, "renamed.jsonl");
    EXPECT_EQ(other.file_path, home.canonical("renamed"));

    const auto project = home.project();
    const auto warnings = test::log_lines_starting(home.root(), "Failed to parse session ");
    std::vector<std::string> warned;
    for (const auto& line : warnings) {
        EXPECT_EQ(line.level, "WARN");
        warned.push_back(line.message);
    }
    std::sort(warned.begin(), warned.end());
    // An empty transcript is the single one refused. The broken text at the head of s-basic does
    // not make its session fail, so it must not appear in this list.
    EXPECT_EQ(warned, (std::vector<std::string>{
                          "Failed to parse session " + (project / "s-empty.jsonl").string() + ": File is empty",
                      }));
    EXPECT_EQ(test::log_lines_starting(home.root(), "✓ Extracted CWD from session s-basic"),
              (std::vector<LogLine>{{"DEBUG", "✓ Extracted CWD from session s-basic: Some(\"" + home.cwd() + "\")"}}));
    EXPECT_EQ(test::log_lines_starting(home.root(), "📊"), (std::vector<LogLine>{{"INFO", "📊 Found 4 Claude Code sessions"}}));
}

// An empty selection and an absent one are opposites: the empty list selects no project, while
// nullopt selects them all. A name that differs in case or has a trailing blank matches nothing
// and is not an error.
TEST(ScanSessions, SelectionNamesProjectFoldersExactly) {
    const FixtureHome home;
    const struct {
        std::optional<std::vector<std::string>> selected;
        std::vector<std::string> ids;
    } cases[] = {
        {std::vector<std::string>{"-work-other"}, {"renamed"}},
        {std::vector<std::string>{"-WORK-OTHER", "-work-other "}, {}},
        {std::vector<std::string>{}, {}},
        {std::nullopt, {"renamed", "s-agents", "s-basic", "s-nocwd"}},
    };
    for (const auto& c : cases) {
        const auto sessions = session_scanner::scan_all_sessions_filtered("claude-code", "~/.claude", c.selected);
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        std::vector<std::string> ids;
        // The map yields the ids in sorted order, so the expected lists in the table must be
        // sorted as well.
        for (const auto& [id, session] : by_id(*sessions)) {
            ids.push_back(id);
        }
        EXPECT_EQ(ids, c.ids);
    }

    // With the projects folder gone but the home still there, the scan succeeds with no sessions.
    std::filesystem::remove_all(home.claude() / "projects");
    const auto none = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(ScanSessions, FindsTheWorkingFolderInTheFirstFiftyLinesOnly) {
    const FixtureHome home;
    std::filesystem::remove_all(home.claude() / "projects");
    const auto folder = home.claude() / "projects" / "late";
    std::string late;
    for (int i = 0; i < 50; ++i) {
        late += R"({"type":"user","uuid":"u)" + std::to_string(i) +
                R"(","timestamp":"2025-06-01T10:00:00Z","sessionId":"s-late","message":{"role":"user","content":"x"}})" "\n";
    }
    // The half second checks that fractions survive: from 10:00:00 to 10:00:05.5 is 5500 ms. The
    // line has no newline after it and must still be read as the last one.
    late += R"({"type":"user","uuid":"last","timestamp":"2025-06-01T10:00:05.5Z","sessionId":"s-late","cwd":")" +
            home.cwd() + R"(","message":{"role":"user","content":"y"}})";
    test::write_file(folder / "s-late.jsonl", late);
    test::write_file(folder / "s-broken.jsonl", R"({"type":"user","sessionId":"b"})" "\n" R"({"broken")");

    const auto sessions = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    ASSERT_EQ(sessions->size(), 2u);
    const auto found = by_id(*sessions);
    const SessionInfo& session = found.at("s-late");
    // The file name is the id. The conversion finds line 51.
    EXPECT_EQ(session.session_id, "s-late");
    // The record's cwd comes from the bounded search, so it stays empty even though the
    // conversion, which reads the whole transcript, does see the folder.
    EXPECT_EQ(session.cwd, std::nullopt);
    EXPECT_EQ(session.file_path, home.canonical("s-late"));
    EXPECT_EQ(session.duration_ms, 5500);
    EXPECT_EQ(test::log_lines_starting(home.root(), "No CWD found in session s-late"),
              (std::vector<LogLine>{
                  {"DEBUG", "No CWD found in session s-late (file: " + (folder / "s-late.jsonl").string() + ")"}}));
    // Its torn last line is passed over; without a working folder it is kept under the stand-in.
    EXPECT_TRUE(test::log_lines_starting(home.root(), "Failed to parse session " + (folder / "s-broken.jsonl").string())
                    .empty());
    for (const auto& [id, kept] : found) {
        if (id != "s-late") {
            EXPECT_EQ(kept.file_path.parent_path().filename(), "unknown-folder") << id;
        }
    }
}

// Real transcripts end torn after a crash and begin or end with lines that carry no time: the
// session is kept, its times come from the lines inward that read and carry one, and the log
// names each line passed over.
TEST(ScanSessions, DamagedOrUntimedEndsCostOnlyThoseLines) {
    const FixtureHome home;
    std::filesystem::remove_all(home.claude() / "projects");
    // A time of exactly two characters is taken as seconds after 10:00, so "07" becomes
    // 2025-06-01T10:00:07Z. Text of another length goes in unchanged, which is how the cases
    // supply full dates and the unreadable "yesterday". The opening text up to "uuid" must keep
    // this exact form, because the session id is later inserted by matching it.
    const auto line_in = [](const std::string& cwd, const std::string& uuid, const std::string& time,
                             const std::string& extra = "") {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" +
               (time.size() == 2 ? "2025-06-01T10:00:" + time + "Z" : time) + R"(","cwd":")" + cwd + R"(")" + extra +
               R"(,"message":{"role":"user","content":"x"}})" "\n";
    };
    const auto line = [&](const std::string& uuid, const std::string& time, const std::string& extra = "") {
        return line_in(home.cwd(), uuid, time, extra);
    };
    // This folder is never created. It stands for a worktree deleted after its session ended.
    const std::string gone = (home.root() / "deleted" / "worktree-1").string();
    const std::string title = R"({"type":"ai-title","title":"t","sessionId":"s"})" "\n";
    const std::string prompt = R"({"type":"last-prompt","lastPrompt":"p"})" "\n";
    struct Case {
        std::string name;
        std::string content;
        // Empty when no line carries a time, and then the start must be empty as well. A single
        // timed line gives 0, not an empty value, since it is both start and end.
        std::optional<std::int64_t> duration;
        std::vector<std::string> skipped;  // line numbers logged as passed over
        // The last branch name that is not empty wins: "main", "dev", "" gives "dev". It is empty
        // when no line names a branch.
        std::optional<std::string> branch;
    };
    const std::vector<Case> cases = {
        {"torn-tail", line("u1", "00") + line("u2", "07") + R"({"type":"user","uuid":"u3","mess)",
         7000, {"3"}},
        {"unparsable-tail", line("u1", "00") + line("u2", "03") + "{oops}\n", 3000, {"3"}},
        {"untimed-ends", title + line("u1", "01") + line("u2", "09", R"(,"gitBranch":"feat/a")") + prompt, 8000, {},
         "feat/a"},
        {"broken-first", "\x01garbage\n" + line("u1", "02") + line("u2", "04"), 2000, {"1"}},
        {"one-timed-line", title + line("u1", "05") + prompt, 0, {}},
        {"no-times", title + R"({"type":"user","uuid":"u1","cwd":")" + home.cwd() +
                         R"(","message":{"role":"user","content":"x"}})" "\n",
         std::nullopt, {}},
        {"gone-folder", line_in(gone, "u1", "00") + line_in(gone, "u2", "06"), 6000, {}},
        {"far-future", line("u1", "00") + line("u2", "03") + line("u3", "9999-12-31T23:59:59.999Z"), 3000, {"3"}},
        {"clock-ends", line("u1", "1678-01-01T00:00:00Z") + line("u2", "2261-12-31T00:00:00Z"), 18429120000000, {}},
        {"unreadable-time", line("u0", "yesterday") + line("u1", "01") + line("u2", "02"), 1000, {}},
        {"branch-switched", line("u1", "00", R"(,"gitBranch":"main")") + line("u2", "01", R"(,"gitBranch":"dev")") +
                                line("u3", "02", R"(,"gitBranch":"")"),
         2000, {}, "dev"},
    };
    const auto project = home.claude() / "projects" / "-work-myproj";
    // Every line names its session, as the tool writes them: the conversion keeps only those.
    for (const auto& c : cases) {
        // Inserts the case's name as the session id into each user line, so that the id agrees
        // with the file name. The torn third line of torn-tail matches as well and stays torn.
        // Title and prompt lines do not match and are written as they are.
        test::write_file(project / (c.name + ".jsonl"),
                         test::replace_all(c.content, R"({"type":"user","uuid")",
                                           R"({"type":"user","sessionId":")" + c.name + R"(","uuid")"));
    }
    const auto scanned = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    const auto sessions = by_id(*scanned);
    // A damaged case still has to produce a session, so the count equals the number of cases.
    ASSERT_EQ(sessions.size(), cases.size());
    for (const auto& c : cases) {
        const SessionInfo& session = sessions.at(c.name);
        EXPECT_EQ(session.duration_ms, c.duration) << c.name;
        EXPECT_EQ(session.session_start_time.has_value(), c.duration.has_value()) << c.name;
        EXPECT_EQ(session.git_branch, c.branch) << c.name;
        const std::string path = (project / (c.name + ".jsonl")).string();
        std::vector<std::string> skipped;
        // All cases share one scan and therefore one log, so the skip messages have to be sorted
        // out by transcript path.
        for (const auto& logged : test::log_lines_starting(home.root(), "Skipped line ")) {
            const std::size_t of = logged.message.find(" of " + path + ": ");
            if (of != std::string::npos) {
                EXPECT_EQ(logged.level, "INFO");
                skipped.push_back(logged.message.substr(13, of - 13));
            }
        }
        EXPECT_EQ(skipped, c.skipped) << c.name;
    }
    // A session whose working folder is gone is filed under the folder's last component.
    EXPECT_EQ(sessions.at("gone-folder").file_path,
              home.root() / ".tessaroke/sessions/claude-code/worktree-1/gone-folder.jsonl");
    // The record keeps the full original path even though that folder no longer exists. Just the
    // last component, worktree-1, goes into the canonical path.
    EXPECT_EQ(sessions.at("gone-folder").cwd, gone);
    // The torn tail is not converted; the lines before it are.
    const std::string torn = test::read_file(sessions.at("torn-tail").file_path);
    EXPECT_NE(torn.find(R"("uuid":"u2")"), std::string::npos) << torn;
    EXPECT_EQ(torn.find(R"("uuid":"u3")"), std::string::npos) << torn;
}

// Two transcripts whose lines name one session id stay two sessions, each the one the watcher
// makes of its file; neither takes over the other's canonical file.
TEST(ScanSessions, TheFileNameIsTheSessionWhateverTheLinesName) {
    const FixtureHome home;
    std::filesystem::remove_all(home.claude() / "projects");
    // Uuid "a" gives the file a-file.jsonl, so the expected session id is "a-file", while the line
    // inside names S1 for both transcripts.
    const auto transcript = [&](const std::string& project, const std::string& uuid) {
        const auto path = home.claude() / "projects" / project / (uuid + "-file.jsonl");
        test::write_file(path, R"({"type":"user","uuid":")" + uuid +
                                   R"(","timestamp":"2025-06-01T10:00:00Z","sessionId":"S1","cwd":")" + home.cwd() +
                                   R"(","message":{"role":"user","content":"hi"}})");
        return path;
    };
    const auto mine = transcript("-work-myproj", "a");
    transcript("-elsewhere", "b");

    const auto scanned = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    const auto sessions = by_id(*scanned);
    ASSERT_EQ(sessions.size(), 2u);
    // Both transcripts name the same cwd but lie in different project folders: the project name
    // follows the folder that holds the transcript, not the cwd.
    for (const auto& [id, project] : {std::pair{"a-file", "-work-myproj"}, std::pair{"b-file", "-elsewhere"}}) {
        const SessionInfo& session = sessions.at(id);
        EXPECT_EQ(session.project_name, project);
        EXPECT_EQ(session.file_path, home.canonical(id));
        const std::string written = test::read_file(session.file_path);
        // The conversion replaces the id in the lines as well: S1 becomes the file's id in the
        // canonical text.
        EXPECT_NE(written.find(std::string(R"("sessionId":")") + id + "\""), std::string::npos) << written;
    }
    // A file under the shared id would mean that both transcripts had been written to one place,
    // the later over the earlier.
    EXPECT_FALSE(std::filesystem::exists(home.canonical("S1")));

    // The watcher's conversion of the same transcript is the same session and the same file.
    const std::string scanned_bytes = test::read_file(home.canonical("a-file"));
    // A new converter has no earlier position to continue from, so it converts the whole
    // transcript as the scan did, and the bytes can be compared.
    converter_utils::IncrementalConverter live;
    const auto converted = live.convert(mine, *converter_utils::session_id_of(mine));
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(converted->path, home.canonical("a-file"));
    EXPECT_EQ(test::read_file(converted->path), scanned_bytes);
}

// A line past the bound is passed over with a warning naming it; the lines around it, and the
// other sessions, are converted.
TEST(ScanSessions, ALineBeyondTheBoundIsSkippedAndTheRestConverted) {
    const FixtureHome home;
    std::filesystem::remove_all(home.claude() / "projects");
    const auto folder = home.claude() / "projects" / "-work-myproj";
    const auto user = [&](const std::string& id, const std::string& uuid, const std::string& text) {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2025-06-01T10:00:00Z","sessionId":")" + id +
               R"(","cwd":")" + home.cwd() + R"(","message":{"role":"user","content":")" + text + R"("}})" "\n";
    };
    // The text alone is one byte over the bound, so a line that holds it is too long whatever
    // surrounds it.
    const std::string overlong = std::string(tessaroke::common::kMaxLineBytes + 1, 'x');
    const struct {
        const char* id;
        std::string content;
    } cases[] = {
        {"s-middle", user("s-middle", "u1", "first") + user("s-middle", "u2", overlong) + user("s-middle", "u3", "last")},
        {"s-tail", user("s-tail", "u1", "first") + R"({"type":"user","message":{"role":"user","content":")" + overlong},
    };
    for (const auto& c : cases) {
        test::write_file(folder / (std::string(c.id) + ".jsonl"), c.content);
    }
    const auto sessions = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    EXPECT_EQ(sessions->size(), 2u);
    const std::string log = test::read_file(tessaroke::testing::log_file(home.root(), "claude-code"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string canonical = test::read_file(home.canonical(c.id));
        EXPECT_NE(canonical.find("\"first\""), std::string::npos);
        // Nothing of the overlong text may reach the output, not even a shortened piece.
        EXPECT_EQ(canonical.find("xxxx"), std::string::npos);
        // Compares two truth values: "last" must be present for s-middle and absent for s-tail,
        // which never had such a line.
        EXPECT_EQ(canonical.find("\"last\"") != std::string::npos, std::string_view(c.id) == "s-middle");
        const auto file = folder / (std::string(c.id) + ".jsonl");
        EXPECT_NE(log.find(tessaroke::common::line_skipped_text(file.string(), 2)), std::string::npos) << log;
    }
}

// A stray byte that is not UTF-8 costs its own line; the lines after it are still converted.
TEST(ScanSessions, ABadByteCostsOnlyItsLine) {
    const FixtureHome home;
    std::filesystem::remove_all(home.claude() / "projects");
    const auto transcript = home.claude() / "projects" / "-work-myproj" / "s-byte.jsonl";
    // The digit after the "u" doubles as the second: u2 gets 10:00:02. This works for single
    // digits only, since the leading 0 is fixed.
    const auto user = [&](const std::string& uuid, const std::string& text) {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2025-06-01T10:00:0)" + uuid.substr(1) +
               R"(Z","sessionId":"s-byte","cwd":")" + home.cwd() + R"(","message":{"role":"user","content":")" + text +
               R"("}})" "\n";
    };
    // The byte E9 opens a three-byte sequence in UTF-8, but a closing quote follows it, so the
    // line is not valid UTF-8.
    test::write_file(transcript, user("u1", "before") + user("u2", "caf\xE9") + user("u3", "after"));

    const auto sessions = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    ASSERT_EQ(sessions->size(), 1u);
    // From u1 at second 01 to u3 at second 03 is 2000 ms. The refused middle line has no effect on
    // the times.
    EXPECT_EQ(sessions->front().duration_ms, 2000);
    const std::string written = test::read_file(home.canonical("s-byte"));
    EXPECT_NE(written.find(R"("uuid":"u1")"), std::string::npos) << written;
    EXPECT_EQ(written.find(R"("uuid":"u2")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("uuid":"u3")"), std::string::npos) << written;
    // The whole list is compared, so one bad byte must give exactly one warning, with the line's
    // number counted in the original transcript.
    EXPECT_EQ(test::log_lines_starting(home.root(), "Failed to parse line"),
              (std::vector<LogLine>{{"WARN", "Failed to parse line 2 of " + transcript.string() +
                                                 ": stream did not contain valid UTF-8"}}));
}

// Lines other tools write loosely (a cut emoji, a name given twice) are kept, first and last
// lines included, so the session keeps its times; the live conversion writes the same bytes.
TEST(ScanSessions, LooseLinesKeepTheirPlaceAndTheSessionsTimes) {
    const FixtureHome home;
    std::filesystem::remove_all(home.claude() / "projects");
    const auto transcript = home.claude() / "projects" / "-work-myproj" / "s-loose.jsonl";
    const std::string envelope = R"("sessionId":"s-loose","cwd":")" + home.cwd() + R"(")";
    // The first line holds half of a surrogate pair, as left when an emoji is cut in two. The last
    // repeats "timestamp" at the top level and "command" inside the tool input, so repeated names
    // are tested at both depths. The middle line is ordinary.
    test::write_file(
        transcript,
        R"({"type":"user","uuid":"u1","timestamp":"2025-06-01T10:00:00Z",)" + envelope +
            R"(,"message":{"role":"user","content":"cut \ud83d"}})" "\n"
            R"({"type":"assistant","uuid":"a1","timestamp":"2025-06-01T10:00:01Z",)" + envelope +
            R"(,"message":{"role":"assistant","content":"ok"}})" "\n"
            R"({"type":"assistant","uuid":"a2","timestamp":"2025-06-01T10:00:00Z","timestamp":"2025-06-01T10:00:09Z",)" +
            envelope +
            R"(,"message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","command":"pwd"}}]}})" "\n");

    const auto sessions = scanner::scan_sessions_filtered(home.claude(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    ASSERT_EQ(sessions->size(), 1u);
    // Nine seconds prove that the last line was kept and that its second time won. Its first time,
    // 10:00:00, would give 0, and losing the line would leave a1 as the end and give 1000.
    EXPECT_EQ(sessions->front().duration_ms, 9000);
    const std::string written = test::read_file(home.canonical("s-loose"));
    EXPECT_NE(written.find(R"("uuid":"u1","timestamp":"2025-06-01T10:00:00.000Z")"), std::string::npos) << written;
    // These three bytes are U+FFFD, the replacement character: the lone surrogate cannot be
    // written as UTF-8, so it is replaced and the text before it stays.
    EXPECT_NE(written.find("cut \xEF\xBF\xBD"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("uuid":"a2","timestamp":"2025-06-01T10:00:09.000Z")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("input":{"command":"pwd"})"), std::string::npos) << written;
    // The loose lines must pass without complaint, so no message starting with "Failed to" is
    // allowed at any level.
    EXPECT_TRUE(test::log_lines_starting(home.root(), "Failed to").empty());

    converter_utils::IncrementalConverter live;
    const auto converted = live.convert(transcript, "s-loose");
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(test::read_file(converted->path), written);
}

// Each transcript arrives between two scans, as if written while the application was closed:
// the scan converts again a transcript that repeats one arriving after it, and only then.
TEST(ScanSessions, RepliesRepeatedAcrossTranscriptsCountOnceWhateverTheOrderOfArrival) {
    // The cases are built before a home exists, so they carry the marker @CWD@, which is replaced
    // by the real folder when each transcript is written.
    for (const auto& c : test::replay_cases("@CWD@")) {
        SCOPED_TRACE(c.name);
        const FixtureHome home;
        // Every case starts from an empty database, so that sessions recorded for one case cannot
        // affect what the next one counts.
        tessaroke::testing::open_fresh_database();
        const auto folder = home.claude() / "projects" / "-work-replay";
        std::vector<std::filesystem::path> canonical;
        // One scan followed by recording its sessions in the database. The assertion inside
        // returns from this lambda only: after a failed scan the loop over the arrivals goes on,
        // and the reset at the end of the case is still reached.
        const auto scan = [&] {
            auto found = session_scanner::scan_all_sessions_filtered("claude-code", "~/.claude", std::nullopt);
            ASSERT_TRUE(found.has_value()) << found.error();
            // The progress callback does nothing, while the error callback turns each session that
            // cannot be recorded into a test failure, which would otherwise pass unseen.
            common::db_helpers::record_historical_sessions(
                "claude-code", *found, [](std::uint64_t) {},
                [](const common::session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
        };
        // Scanning after each single file is what makes the order matter: an earlier transcript
        // has already been converted and recorded when one that shares replies with it appears.
        // Writing all the files first would test one scan and not the arrivals.
        for (const auto& [session, lines] : c.arrivals) {
            test::write_file(folder / (session + ".jsonl"), tessaroke::testing::replace_all(lines, "@CWD@", home.cwd()));
            canonical.push_back(home.canonical(session));
            scan();
        }
        // Counted after the last scan over all the canonical files together, so an earlier file
        // that should have been converted again but was not shows up here as a wrong count.
        EXPECT_EQ(test::usage_counts(canonical), c.counted);
        // Runs while the fixture home still exists, since home is destroyed only when this pass of
        // the loop ends.
        tessaroke::database::reset_for_tests();
    }
}

}  // namespace
}  // namespace tessaroke::providers::claude
