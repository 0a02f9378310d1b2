/*
 * Checks project listing and session scanning for Codex by laying rollout files out under a
 * FixtureHome, running a scan, and comparing the returned SessionInfo entries with the canonical
 * files the scan writes. Each test builds its own home first, because paths, log and output are
 * reached through it. A scan takes the Codex home and an optional project filter. Some tests scan
 * repeatedly in one home, so the order of writes, modification times and scans matters. The fork
 * test also opens a database, since a session counts as recorded only after its rows are stored.
 */
#include "providers/codex/scanner.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "providers/codex/codex_fixture.h"
#include "providers/codex/converter_utils.h"
#include "providers/common/db_helpers.h"
#include "providers/common/canonical_sink.h"
#include "providers/providers.h"
#include "providers/session_scanner.h"
#include "support/database_support.h"

namespace tessaroke::providers::codex {
namespace {

using Path = std::filesystem::path;
using common::session_info::SessionInfo;

// The pointer leads into the caller's vector, so it holds only while that vector lives unchanged.
// A missing id gives nullptr. With duplicate ids the first entry wins, so the test about several
// copies counts the entries itself.
const SessionInfo* find(const std::vector<SessionInfo>& sessions, std::string_view id) {
    const auto found = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.session_id == id; });
    return found == sessions.end() ? nullptr : &*found;
}

// ZSTD_compressBound is the worst-case size for the input, so the buffer has room whatever the
// text. ZSTD_compress returns the bytes it really wrote, and the resize cuts the string to them;
// without it the file would carry zero bytes after the frame.
std::string compressed(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

TEST(CodexProjects, ComeFromTheConfigTrimmedExistingAndNewestFirst) {
    test::FixtureHome home;
    // Different modification times, the other project newer.
    std::filesystem::last_write_time(home.shop(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    const auto projects = scan_projects("~/.codex");
    ASSERT_TRUE(projects.has_value()) << projects.error();
    // Asserted rather than expected, since the lines below index both entries.
    ASSERT_EQ(projects->size(), 2u);
    EXPECT_EQ((*projects)[0].name, "other");
    EXPECT_EQ((*projects)[0].path, home.other().string());  // " {path} " trimmed
    EXPECT_EQ((*projects)[1].name, "shop");

    // A missing home falls back to ~/.codex; the error names the text given.
    EXPECT_EQ(scan_projects("~/custom")->size(), 2u);
    // With the default home gone as well, the fallback has nothing to find and the call turns into
    // an error.
    std::filesystem::remove_all(home.codex());
    EXPECT_EQ(scan_projects("~/custom").error(), "Codex home directory not found. Tried: ~/custom");

    // A home without a config gives an empty list, while a config that is there but is no valid
    // TOML gives an error.
    std::filesystem::create_directories(home.codex());
    EXPECT_TRUE(scan_projects("~/.codex")->empty());  // no config.toml
    test::write_file(home.codex() / "config.toml", "[projects\n");
    EXPECT_TRUE(scan_projects("~/.codex").error().starts_with("Failed to parse Codex config: "));
    EXPECT_TRUE(providers::scan_projects("codex", "~/.codex").error().starts_with("Failed to parse Codex config: "));
}

TEST(CodexScan, ConvertsLiveArchivedAndCompressedRolloutsOfTheSelectedProjects) {
    test::FixtureHome home;
    // A compressed rollout with no plain twin is read; one whose plain twin exists is not.
    const std::string archived = test::read_file(home.codex() / "archived_sessions" /
                                                 "rollout-2025-09-01T08-00-00-0199aaaa-1111-7222-8333-444455556666.jsonl");
    const Path zst = home.codex() / "sessions/2025/10/04/rollout-2025-10-04T08-00-00-0199cccc-1111-7222-8333-444455556666.jsonl.zst";
    std::filesystem::create_directories(zst.parent_path());
    // Only the id is swapped, so the packed file is a session of its own with the archived
    // rollout's timing. Had it kept the archived id, the two would be listed as one session and
    // the total below would be 4.
    test::write_file(zst, compressed(test::replace_all(archived, std::string(test::kArchived),
                                                       "0199cccc-1111-7222-8333-444455556666")));
    // The plain twin must win: this packed copy holds no JSON, so reading it in place of the plain
    // file would spoil the checks on the main session below.
    test::write_file(home.main_rollout().string() + ".zst", compressed("not even json\n"));
    // Files that are no rollouts.
    test::write_file(home.codex() / "sessions/notes.txt", "x");
    test::write_file(home.codex() / "sessions/2025/x.JSONL", "x");
    // A link back up ends without walking the tree twice.
    std::filesystem::create_directory_symlink(home.codex() / "sessions", home.codex() / "sessions/2025/loop");

    const auto all = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error();
    // Main, fork, archived and other come with the fixture and the packed rollout is the fifth;
    // the packed twin, the two stray files and the link add none.
    EXPECT_EQ(all->size(), 5u);
    for (const auto id : {test::kMain, test::kFork, test::kArchived, test::kOther}) {
        EXPECT_NE(find(*all, id), nullptr) << id;
    }
    const SessionInfo* unpacked = find(*all, "0199cccc-1111-7222-8333-444455556666");
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(unpacked->duration_ms, 1500);

    const SessionInfo* main = find(*all, test::kMain);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->provider, "codex");
    EXPECT_EQ(main->project_name, "shop");
    EXPECT_EQ(main->cwd, home.shop().string());
    // The session points at the converted file, not at the rollout it was read from, and file_size
    // below is that file's size too.
    EXPECT_EQ(main->file_path, home.canonical(test::kMain));
    EXPECT_EQ(main->file_name, std::string(test::kMain) + ".jsonl");
    // The branch the rollout's own header records; none where it records none.
    EXPECT_EQ(main->git_branch, "main");
    EXPECT_EQ(find(*all, test::kArchived)->git_branch, std::nullopt);
    // The cut last line leaves the line before it as the end.
    EXPECT_EQ(main->duration_ms, 1561488);
    EXPECT_EQ(test::read_file(home.canonical(test::kMain)), home.golden(test::kMain));
    EXPECT_EQ(main->file_size, home.golden(test::kMain).size());
    // The fork's copied parent header names another folder: the file stays with the fork's own.
    EXPECT_EQ(test::read_file(home.canonical(test::kFork)), home.golden(test::kFork));
    EXPECT_EQ(find(*all, test::kOther)->project_name, "other");

    // Drops what the first scan wrote. Otherwise the main session's file would still lie there,
    // and the check that a filtered scan writes nothing for other projects would fail whatever
    // that scan did.
    std::filesystem::remove_all(home.root() / ".tessaroke" / "sessions");
    const auto selected = session_scanner::scan_all_sessions_filtered("codex", "~/.codex", std::vector<std::string>{"other"});
    ASSERT_TRUE(selected.has_value()) << selected.error();
    ASSERT_EQ(selected->size(), 1u);
    EXPECT_EQ((*selected)[0].session_id, test::kOther);
    // Nothing of another project is written.
    EXPECT_FALSE(std::filesystem::exists(home.canonical(test::kMain)));
    // An empty list selects no project, while nullopt selects all of them, so the two must not be
    // treated alike.
    EXPECT_TRUE(scanner::scan_sessions_filtered(home.codex(), std::vector<std::string>{})->empty());
    EXPECT_EQ(test::codex_log(home.root(), "📊").back().message, "📊 Found 0 Codex sessions");
}

// A valid header, a line past the bound, then a message, which is still converted.
std::string overlong_rollout(const std::string& id, const std::filesystem::path& cwd) {
    return R"({"timestamp":"2025-11-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
           R"(","timestamp":"2025-11-01T10:00:00Z","cwd":")" + cwd.string() + R"(","originator":"o"}})" "\n" +
           std::string(tessaroke::common::kMaxLineBytes + 1, 'x') + "\n" +
           R"({"timestamp":"2025-11-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":"after the long line"}})" "\n";
}

TEST(CodexScan, ALinePastTheBoundIsSkippedPlainOrPacked) {
    test::FixtureHome home;
    const Path day = home.codex() / "sessions/2025/11/01";
    // The ids differ because files with the same id are merged into one session, which would leave
    // either the plain or the packed reading unchecked.
    const struct {
        const char* name;
        const char* id;
        bool packed;
    } cases[] = {{"rollout-h.jsonl", "h", false}, {"rollout-i.jsonl.zst", "i", true}};
    for (const auto& c : cases) {
        const std::string text = overlong_rollout(c.id, home.shop());
        test::write_file(day / c.name, c.packed ? compressed(text) : text);
    }
    const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = std::find_if(sessions->begin(), sessions->end(),
                                        [&](const auto& session) { return session.session_id == c.id; });
        ASSERT_NE(found, sessions->end());
        const std::string canonical = test::read_file(found->file_path);
        EXPECT_NE(canonical.find("after the long line"), std::string::npos);
        // No part of the skipped line may reach the converted file, not even a cut-off start.
        EXPECT_EQ(canonical.find("xxxx"), std::string::npos);
        const auto warned = test::codex_log(home.root(), tessaroke::common::line_skipped_text((day / c.name).string(), 2));
        EXPECT_FALSE(warned.empty());
    }
}

TEST(CodexScan, ABadRolloutIsLeftOutWithItsReason) {
    test::FixtureHome home;
    const Path day = home.codex() / "sessions/2025/11/01";
    // The contents fail for different reasons: no line at all, unfinished JSON, no payload, a
    // payload with no id, and a complete header whose id would form a path outside its project
    // folder. Each reason is only the start of the message, so the detail that follows it may
    // vary.
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"rollout-a.jsonl", "", "File is empty"},
        {"rollout-b.jsonl", "{\n", "Failed to parse first line: "},
        {"rollout-c.jsonl", R"({"timestamp":"t","type":"x"})" "\n", "No payload in session metadata"},
        {"rollout-d.jsonl", R"({"timestamp":"t","payload":{"cwd":"/x"}})" "\n", "No session ID in payload"},
        {"rollout-g.jsonl", R"({"timestamp":"t","type":"session_meta","payload":{"id":"../g","timestamp":"t","cwd":")" + home.shop().string() + R"(","originator":"o"}})" "\n",
         "Failed to get canonical path: "},
    };
    for (const auto& c : cases) {
        test::write_file(day / c.name, c.content);
    }
    const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    // Only the four fixture sessions remain: a bad rollout is neither listed nor allowed to fail
    // the whole scan.
    EXPECT_EQ(sessions->size(), 4u);
    const auto warnings = test::codex_log(home.root(), "Failed to parse Codex session ");
    for (const auto& c : cases) {
        const std::string prefix = "Failed to parse Codex session " + (day / c.name).string() + ": " + c.reason;
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const test::LogLine& line) { return line.level == "WARN" && line.message.starts_with(prefix); }))
            << prefix;
    }
    // Converted files lie in a folder per project under codex, so the id ../g would turn
    // shop/../g.jsonl into this path. The refusal has to come before anything is written.
    EXPECT_FALSE(std::filesystem::exists(home.root() / ".tessaroke" / "sessions" / "codex" / "g.jsonl"));
}

// A last line still being written (cut off, or whole but not yet a line this provider reads)
// never leaves the canonical file the scan wrote without its session: the scan and the
// watcher both keep the good lines.
TEST(CodexScan, ATornLastLineKeepsTheSessionAndItsGoodLines) {
    test::FixtureHome home;
    const Path day = home.codex() / "sessions/2025/11/03";
    const std::string good =
        R"({"timestamp":"2025-11-03T10:00:00Z","type":"session_meta","payload":{"id":"t1","timestamp":"t","cwd":")" +
        home.shop().string() + R"(","originator":"o"}})" "\n" +
        R"({"timestamp":"2025-11-03T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":"x"}})" "\n";
    // The first ending is cut inside its JSON; the second is whole JSON but has no type and a
    // number for an id. Neither ends with a newline. Both rounds overwrite the same rollout, so
    // the second scan also meets the canonical file of the first.
    for (const std::string& torn : {std::string(R"({"timestamp":"2025-11-03T10:00:02Z","type":"resp)"),
                                    std::string(R"({"timestamp":"2025-11-03T10:00:02Z","payload":{"id":5}})")}) {
        test::write_file(day / "rollout-t1.jsonl", good + torn);
        const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        const auto found =
            std::find_if(sessions->begin(), sessions->end(), [](const auto& s) { return s.session_id == "t1"; });
        ASSERT_NE(found, sessions->end()) << torn;
        // Read before the watcher runs, because the watcher may write the same canonical file and
        // the comparison needs the scan's own bytes.
        const std::string scanned = test::read_file(found->file_path);
        EXPECT_NE(scanned.find("Session started"), std::string::npos) << torn;
        EXPECT_NE(scanned.find(R"("content":"x")"), std::string::npos) << torn;

        // A new converter in each round carries nothing over from the round before.
        converter_utils::IncrementalConverter watcher;
        const auto watched = watcher.convert(day / "rollout-t1.jsonl", "t1");
        ASSERT_TRUE(watched.has_value()) << watched.error();
        EXPECT_EQ(test::read_file(watched->path), scanned) << torn;
    }
}

// A session ends at its last line, whether that is a compaction of megabytes or a short line
// after one; several such rollouts in one scan, some compressed, each get their own end.
TEST(CodexScan, ASessionEndsAtItsLastLineAfterOrAtALongCompaction) {
    test::FixtureHome home;
    const Path day = home.codex() / "sessions/2025/11/04";
    // The second is padded to two digits, 5 becoming 10:00:05Z, so values from 0 to 59 give a
    // valid time. The payload goes in as raw JSON and must be one whole value.
    const auto line = [](int second, std::string_view type, const std::string& payload) {
        return R"({"timestamp":"2025-11-04T10:00:)" + fmt::format("{:02}", second) + R"(Z","type":")" +
               std::string(type) + R"(","payload":)" + payload + "}\n";
    };
    // bytes sizes only the filler, so 3 << 20 gives a line of 3 MiB of h plus the JSON around it.
    // The timestamp stands at the front of the line, so the last few kilobytes of a file ending in
    // such a line do not show it.
    const auto compaction = [&](int second, std::size_t bytes) {
        return line(second, "compacted",
                    R"({"message":"Summary.","replacement_history":[{"type":"message","role":"user","content":")" +
                        std::string(bytes, 'h') + R"("}]})");
    };
    const std::string user = R"({"type":"message","role":"user","content":"x"})";
    // e1 ends at a long line, e2 at a short line after one, e3 at the second of two long lines,
    // and e4 at a short line followed by an empty one, which must not count as the end.
    const struct {
        const char* id;
        std::string body;
        bool packed;
        int last_second;
    } cases[] = {
        {"e1", compaction(5, 3 << 20), false, 5},
        {"e2", compaction(5, 3 << 20) + line(9, "response_item", user), false, 9},
        {"e3", line(3, "response_item", user) + compaction(6, (3 << 20) / 2) + compaction(8, 2 << 20), true, 8},
        {"e4", compaction(4, 2 << 20) + line(7, "response_item", user) + "\n", true, 7},
    };
    for (const auto& c : cases) {
        const std::string text =
            line(1, "session_meta", std::string(R"({"id":")") + c.id + R"(","timestamp":"t","cwd":")" +
                                        home.shop().string() + R"(","originator":"o"})") +
            c.body;
        const Path plain = day / ("rollout-" + std::string(c.id) + ".jsonl");
        // Only one form of each rollout is written, since a plain twin would be read instead of
        // the packed file.
        if (c.packed) {
            test::write_file(plain.string() + ".zst", compressed(text));
        } else {
            test::write_file(plain, text);
        }
    }
    const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    for (const auto& c : cases) {
        const SessionInfo* found = find(*sessions, c.id);
        ASSERT_NE(found, nullptr) << c.id;
        // The header stands at second 1, so e1 lasts (5 - 1) * 1000 = 4000 ms, e2 8000, e3 7000
        // and e4 6000. Stopping at the compaction would give e2 4000, and mixing up files would
        // show as another session's value.
        EXPECT_EQ(found->duration_ms, std::optional<std::int64_t>((c.last_second - 1) * 1000)) << c.id;
    }
}

// A rollout that names no folder, or one no project can be worked out for, is kept under the
// stand-in project rather than dropped.
TEST(CodexScan, ARolloutWithoutAKnownFolderIsKept) {
    test::FixtureHome home;
    const Path day = home.codex() / "sessions/2025/11/02";
    const std::string prompt =
        R"({"timestamp":"2025-11-02T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"x"}]}})" "\n";
    test::write_file(day / "rollout-e.jsonl",
                     R"({"timestamp":"2025-11-02T10:00:00Z","type":"session_meta","payload":{"id":"e","timestamp":"t","originator":"o"}})" "\n" + prompt);
    // This header also lacks a type and still identifies its session. Its folder is the file
    // system root, which has no last part to name a project after.
    test::write_file(day / "rollout-f.jsonl", R"({"timestamp":"2025-11-02T10:00:00Z","payload":{"id":"f","cwd":"/"}})" "\n" + prompt);
    const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    const Path stand_in = home.root() / ".tessaroke" / "sessions" / "codex" / "unknown-folder";
    for (const char* id : {"e", "f"}) {
        const auto found = std::find_if(sessions->begin(), sessions->end(), [&](const auto& s) { return s.session_id == id; });
        ASSERT_NE(found, sessions->end()) << id;
        // The folder on disk is unknown-folder while the project is reported as unknown, so
        // neither name can stand in for the other.
        EXPECT_EQ(found->file_path, stand_in / (std::string(id) + ".jsonl")) << id;
        EXPECT_TRUE(std::filesystem::exists(found->file_path)) << id;
        EXPECT_EQ(found->project_name, "unknown") << id;
    }
}

// A rollout of the session kDup with `turns` prompts.
std::string rollout_with(const test::FixtureHome& home, int turns) {
    std::string text = R"({"timestamp":"2025-10-06T08:00:00.000Z","type":"session_meta","payload":{"id":"0199eeee-1111-7222-8333-444455556666","timestamp":"2025-10-06T08:00:00.000Z","cwd":"@CWD@","originator":"o"}})" "\n";
    // The digit i completes the seconds, turn 0 at 08:00:10 and turn 9 at 08:00:19, so turns must
    // not go above 10; an eleventh would give 08:00:110, which is no time.
    for (int i = 0; i < turns; ++i) {
        text += R"({"timestamp":"2025-10-06T08:00:1)" + std::to_string(i) +
                R"(.000Z","type":"response_item","payload":{"type":"message","role":"user","content":"turn )" +
                std::to_string(i) + R"("}})" "\n";
    }
    return home.filled(text);
}

TEST(CodexScan, ASessionInSeveralFilesIsListedOnceFromItsNewestLongestCopy) {
    test::FixtureHome home;
    // Must equal the id spelled out in the header that rollout_with writes, or the count and the
    // canonical path below would look for another session.
    constexpr std::string_view kDup = "0199eeee-1111-7222-8333-444455556666";
    const Path live = home.codex() / "sessions/2025/10/06/rollout-2025-10-06T08-00-00-0199eeee-1111-7222-8333-444455556666.jsonl";
    const Path archived = home.codex() / "archived_sessions/rollout-2025-10-06T08-00-00-0199eeee-1111-7222-8333-444455556666.jsonl";
    const Path reverted = home.codex() /
        "sessions/2025/10/06/rollout-2025-10-06T08-00-00-0199eeee-1111-7222-8333-444455556666_019a0000-aaaa-7bbb-8ccc-dddd00001111.jsonl";
    // One clock reading serves all the copies, so two placed with the same age get equal times.
    // Reading the clock for each would make the later one newer, and the tie would go unchecked.
    const auto now = std::filesystem::file_time_type::clock::now();
    // The time is set after writing, since writing sets it to the present. A negative age lies in
    // the future: -5 is five minutes after now.
    const auto place = [&](const Path& path, int turns, std::chrono::minutes age) {
        test::write_file(path, rollout_with(home, turns));
        std::filesystem::last_write_time(path, now - age);
    };
    // Scans afresh, checks that the id is listed exactly once, and tells which copy won by the
    // length of the converted file. That works because live, archived and reverted hold different
    // numbers of turns whenever this is called.
    const auto turns_written = [&] {
        const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
        EXPECT_TRUE(sessions.has_value());
        EXPECT_EQ(std::count_if(sessions->begin(), sessions->end(), [&](const auto& s) { return s.session_id == kDup; }), 1);
        const std::string text = test::read_file(home.canonical(kDup));
        return std::count(text.begin(), text.end(), '\n');  // the lines after the header
    };
    place(live, 5, std::chrono::minutes(0));
    place(archived, 2, std::chrono::minutes(60));
    place(reverted, 3, std::chrono::minutes(30));
    // An unchanged set of files has to give the same choice each time, also when the converted
    // file of the run before is already there.
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(turns_written(), 5) << run;
    }
    // The same time: the longer copy; then a newer one wins, shorter or not.
    place(archived, 7, std::chrono::minutes(0));
    EXPECT_EQ(turns_written(), 7);
    // The reverted copy is now newer than both others, and its 3 turns replace the 7 already
    // converted, so a scan must be able to shorten the canonical file.
    place(reverted, 3, std::chrono::minutes(-5));
    EXPECT_EQ(turns_written(), 3);
}

TEST(CodexScan, ALineThatDoesNotConvertIsToldOnStandardErrorAndLeftOut) {
    test::FixtureHome home;
    constexpr std::string_view kId = "0199ffff-1111-7222-8333-444455556666";
    // The middle line has a number for its role, which is handled like a role that is missing. The
    // contents x and hi let the checks below tell which of the two messages reached the converted
    // file.
    test::write_file(home.codex() / "sessions/2025/10/07/rollout-2025-10-07T08-00-00-0199ffff-1111-7222-8333-444455556666.jsonl",
                     home.filled(R"({"timestamp":"2025-10-07T08:00:00.000Z","type":"session_meta","payload":{"id":"0199ffff-1111-7222-8333-444455556666","timestamp":"2025-10-07T08:00:00.000Z","cwd":"@CWD@","originator":"o"}})" "\n"
                                 R"({"timestamp":"2025-10-07T08:00:01.000Z","type":"response_item","payload":{"type":"message","role":7,"content":"x"}})" "\n"
                                 R"({"timestamp":"2025-10-07T08:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":"hi"}})" "\n"));
    ::testing::internal::CaptureStderr();
    const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::vector<std::string>{"shop"});
    // The capture ends before the first ASSERT, because a failed one leaves the test at once and
    // would leave standard error captured for later tests.
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    EXPECT_NE(find(*sessions, kId), nullptr);
    EXPECT_NE(told.find("Failed to convert Codex message: Missing role in message\n"), std::string::npos) << told;
    const std::string canonical = test::read_file(home.canonical(kId));
    EXPECT_NE(canonical.find(R"("content":"hi")"), std::string::npos);
    EXPECT_EQ(canonical.find(R"("content":"x")"), std::string::npos);
}

TEST(CodexScan, ARolloutOfTheOlderLayoutIsASession) {
    test::FixtureHome home;
    constexpr std::string_view kOld = "5973b6c0-94b8-487b-a530-2aeb6098ae0e";
    // The header stands bare, without type or payload, and names no folder. The folder comes only
    // from the cwd tag in the first user message, so the shop filter below can match only if that
    // text is searched.
    test::write_file(home.codex() / "sessions/2025/07/20/rollout-2025-07-20-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl",
                     home.filled(R"({"id":"5973b6c0-94b8-487b-a530-2aeb6098ae0e","timestamp":"2025-07-20T13:20:47.060Z","instructions":null})" "\n"
                                 R"({"record_type":"state"})" "\n"
                                 R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n<cwd>@CWD@</cwd>\n</environment_context>"}]})" "\n"
                                 R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})" "\n"));
    const auto sessions = scanner::scan_sessions_filtered(home.codex(), std::vector<std::string>{"shop"});
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    const SessionInfo* old = find(*sessions, kOld);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->project_name, "shop");
    EXPECT_EQ(old->cwd, home.shop().string());
    // The start time can come only from the header, the one line here with a timestamp.
    EXPECT_TRUE(old->session_start_time.has_value());
    EXPECT_NE(test::read_file(home.canonical(kOld)).find(R"("content":"hi")"), std::string::npos);
}

// A fork converted while its parent's rollout was missing took its own first prompt for part
// of the copy; once the parent arrives, the next scan converts the fork again, then leaves it.
TEST(CodexScan, AForkIsConvertedAgainWhenItsParentArrives) {
    test::FixtureHome home;
    tessaroke::testing::open_fresh_database();
    const test::ForkPair pair;
    const std::string cwd = home.shop().string();
    const Path fork = home.codex() / "sessions/2025/12/02" / pair.fork_name;
    test::write_file(fork, pair.fork(cwd));
    // The fork's session as the scan and its rows leave it.
    const auto scan_fork = [&] {
        auto found = scanner::scan_sessions_filtered(home.codex(), std::nullopt);
        EXPECT_TRUE(found.has_value()) << found.error();
        // The rows have to be stored after each scan, as they are what lets the next scan report
        // the fork as recorded. The second callback turns a session that cannot be stored into a
        // test failure.
        common::db_helpers::record_historical_sessions("codex", *found, [](std::uint64_t) {},
                                                       [](const SessionInfo&, const std::string& error) {
                                                           ADD_FAILURE() << error;
                                                       });
        const SessionInfo* session = find(*found, pair.fork_id);
        // ASSERT returns without a value and cannot be used in a lambda that returns one, so a
        // missing session is reported here and an empty SessionInfo handed back. The entry is
        // copied because the vector goes away with this call.
        EXPECT_NE(session, nullptr);
        return session != nullptr ? *session : SessionInfo{};
    };
    const auto whole = [&] {
        // The lock is held until the lambda returns, so it covers the conversion and also the
        // reading of the file, which happens while the return value is built.
        const auto writing = common::canonical_sink::lock_session_writes("codex", pair.fork_id);
        auto converted = converter_utils::convert_rollout(fork, pair.fork_id, converter_utils::LineLog::Scan);
        EXPECT_TRUE(converted.has_value()) << converted.error();
        return converted ? test::read_file(converted->file.path) : std::string();
    };
    const auto orphan = scan_fork();
    EXPECT_FALSE(orphan.recorded);
    // Kept as text, because the scan after the parent arrives converts the fork again.
    const std::string without_parent = test::read_file(orphan.file_path);
    EXPECT_TRUE(scan_fork().recorded);

    // The fork's own rollout stays untouched from here on; the arrival of the parent's file alone
    // must undo the recorded state.
    test::write_file(home.codex() / "sessions/2025/12/01" / pair.parent_name, pair.parent(cwd));
    const auto again = scan_fork();
    EXPECT_FALSE(again.recorded);
    const std::string with_parent = test::read_file(again.file_path);
    EXPECT_NE(with_parent, without_parent);
    EXPECT_TRUE(scan_fork().recorded);  // and nothing since
    // A conversion made directly must give the same bytes as the scan did, so nothing of the
    // version without a parent is left. It comes after the scans because it writes the canonical
    // file outside of them.
    EXPECT_EQ(with_parent, whole());
    // The body has no ASSERT above this, so a failed check still reaches the reset and the
    // database state does not carry over into later tests.
    tessaroke::database::reset_for_tests();
}

}  // namespace
}  // namespace tessaroke::providers::codex
