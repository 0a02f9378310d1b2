// A scan leaves a session alone only when nothing it is made of changed since its row was
// recorded, and its canonical file is still there; every kind of change is converted again.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/connection.h"
#include "events/bus.h"
#include "providers/claude/converter_utils.h"
#include "providers/claude/watcher.h"
#include "providers/copilot/parser.h"
#include "providers/copilot/watcher.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/utils.h"
#include "providers/gemini/watcher.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/parser.h"
#include "providers/opencode/watcher.h"
#include "providers/common/db_helpers.h"
#include "providers/common/session_info.h"
#include "providers/common/source_signature.h"
#include "providers/session_scanner.h"
#include "config/provider_config.h"
#include "support/database_support.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common {
namespace {

using Path = std::filesystem::path;
using namespace std::chrono_literals;

// A change to the other files a session is made of; the word its canonical file then holds.
struct SideChange {
    const char* name;
    // Applied after the first scan. The word it returns has to be in the canonical file after the
    // second one.
    std::function<std::string(const Path& home)> change;
};

// One session source per file-based provider; `word` is a word of its user message, `more`
// adds a second message.
struct Provider {
    std::string id;
    std::string home;                                   // as configured
    // Gets the real root of the temporary home, while home above is the form with a tilde. The two
    // have to lead to the same folder, or the scan finds nothing.
    std::function<Path(const Path& home)> source;       // the file the session is read from
    std::function<std::string(const std::string& cwd, const std::string& word, bool more)> content;
    // The session's other files, written before each case, and changes to them; none for a
    // session that is one file.
    std::function<void(const Path& home, const std::string& cwd)> prepare = {};
    std::vector<SideChange> side_changes = {};
    // Lets the test framework print a parameter by its id; without it the framework would dump the
    // raw bytes of the struct.
    friend void PrintTo(const Provider& provider, std::ostream* out) { *out << provider.id; }
};

// The uuid is one letter and one digit, because what follows the letter is also the last digit of
// the seconds: "u2" gives 10:00:02. The folder and the word go in unescaped, so neither may hold a
// quote or a backslash.
std::string claude_line(const std::string& cwd, const std::string& uuid, const std::string& word) {
    return R"({"type":"user","uuid":")" + uuid + R"(","sessionId":"s-one","timestamp":"2025-06-01T10:00:0)" +
           uuid.substr(1) + R"(Z","cwd":")" + cwd + R"(","message":{"role":"user","content":")" + word + "\"}}\n";
}

// The second is a single digit that completes the timestamp: '2' gives 10:00:02.
std::string codex_line(const std::string& word, char second) {
    return std::string(R"({"timestamp":"2025-11-01T10:00:0)") + second +
           R"(Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
           word + "\"}]}}\n";
}

// The digit serves as both the event's id and its second, so two lines of one log need different
// digits.
std::string copilot_line(const std::string& word, char second) {
    return std::string(R"({"type":"user.message","id":"e)") + second + R"(","timestamp":"2026-06-30T10:00:0)" + second +
           R"(.000Z","data":{"content":")" + word + "\"}}\n";
}

// The id has to be a single digit, as it also ends the timestamp. No line break is added, since
// callers join messages with commas in one array or put one to a line themselves.
std::string gemini_message(const std::string& id, const std::string& word) {
    return R"({"id":")" + id + R"(","timestamp":"2026-01-01T00:00:0)" + id + R"(Z","type":"user","content":")" + word +
           "\"}";
}

// OpenCode's older JSON tree: a session is its project's file, its own file, a file per
// message and a folder of part files per message. The source is the part holding the prompt.
const Path kOpenCodeStorage = ".local/share/opencode/storage";

// The message id inside the part has to match the folder the caller writes it to, as with "msg_1"
// under part/msg_1.
std::string opencode_part(const std::string& message, const std::string& part, const std::string& text) {
    return R"({"id":")" + part + R"(","messageID":")" + message + R"(","sessionID":"ses_one","type":"text","text":")" +
           text + "\"}";
}

std::string opencode_message(const std::string& id, std::int64_t created) {
    return R"({"id":")" + id + R"(","sessionID":"ses_one","role":"user","time":{"created":)" +
           std::to_string(created) + "}}";
}

// Builds everything but the part that holds the prompt. That part is the provider's source, which
// the test writes afterwards.
void prepare_opencode_tree(const Path& home, const std::string& cwd) {
    const Path storage = home / kOpenCodeStorage;
    // Earlier cases add and remove files in this tree, so it is built anew; a leftover message
    // would change what the next case converts.
    std::filesystem::remove_all(storage);
    testing::write_file(storage / "project/p1.json",
                        R"({"id":"p1","worktree":")" + cwd + R"(","vcs":"git","time":{"created":1767312000000}})");
    testing::write_file(storage / "session/p1/ses_one.json",
                        R"({"id":"ses_one","projectID":"p1","directory":")" + cwd +
                            R"(","title":"t","time":{"created":1767312000000,"updated":1767312000000}})");
    testing::write_file(storage / "message/ses_one/msg_1.json", opencode_message("msg_1", 1767312001000));
    // A second part, there for the case that removes one and leaves the prompt in place.
    testing::write_file(storage / "part/msg_1/prt_2.json", opencode_part("msg_1", "prt_2", "aside"));
}

const std::vector<Provider>& providers() {
    static const std::vector<Provider> list{
        {"claude-code", "~/.claude", [](const Path& home) { return home / ".claude/projects/-work-app/s-one.jsonl"; },
         [](const std::string& cwd, const std::string& word, bool more) {
             return claude_line(cwd, "u1", word) + (more ? claude_line(cwd, "u2", "again") : "");
         }},
        {"codex", "~/.codex",
         [](const Path& home) {
             // The id that ends the file name is the one in the session_meta line below; change
             // them together.
             return home / ".codex/sessions/2025/11/01/rollout-2025-11-01T10-00-00-0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
         },
         [](const std::string& cwd, const std::string& word, bool more) {
             return R"({"timestamp":"2025-11-01T10:00:00Z","type":"session_meta","payload":{"id":"0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2025-11-01T10:00:00Z","cwd":")" +
                    cwd + R"(","originator":"o"}})" "\n" + codex_line(word, '1') + (more ? codex_line("again", '2') : "");
         }},
        {"github-copilot", "~/.copilot",
         [](const Path& home) { return home / ".copilot/session-state/3f2b9c1e/events.jsonl"; },
         [](const std::string& cwd, const std::string& word, bool more) {
             // The session id repeats the name of the folder the log lies in.
             return R"({"type":"session.start","id":"e0","timestamp":"2026-06-30T10:00:00.000Z","parentId":null,"data":{"sessionId":"3f2b9c1e","version":1,"producer":"copilot-agent","copilotVersion":"1.0.62","startTime":"2026-06-30T10:00:00.000Z","context":{"cwd":")" +
                    cwd + R"("}}})" "\n" + copilot_line(word, '1') + (more ? copilot_line("again", '2') : "");
         }},
        {"gemini-code", "~/.gemini",
         [](const Path& home) { return home / ".gemini/tmp/app/chats/session-one.json"; },
         [](const std::string& cwd, const std::string& word, bool more) {
             // None of this log's fields holds the working folder, so it is put into the text of
             // the message.
             return R"({"sessionId":"one","projectHash":"app","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:05Z","messages":[)" +
                    gemini_message("1", word + " in " + cwd) + (more ? "," + gemini_message("2", "again") : "") + "]}";
         },
         {},
         // Its sub-agents' logs lie in a folder named by the id inside the session's log.
         {{"a sub-agent log added",
           [](const Path& home) {
               testing::write_file(
                   home / ".gemini/tmp/app/chats/one/helper.json",
                   R"({"sessionId":"one-helper-a1b2c3","projectHash":"app","startTime":"2026-01-01T00:00:02Z","lastUpdated":"2026-01-01T00:00:03Z","kind":"subagent","messages":[)" +
                       gemini_message("3", "delegated") + "]}");
               // The word occurs only in the sub-agent's log, so finding it in the canonical file
               // shows that this log was read.
               return std::string("delegated");
           }}}},
        {"opencode", "~/.local/share/opencode",
         [](const Path& home) { return home / kOpenCodeStorage / "part/msg_1/prt_1.json"; },
         [](const std::string&, const std::string& word, bool more) {
             // A part file holds one text, so the longer form extends that text and adds no second
             // message. The working folder is not needed here because the prepared project and
             // session files carry it.
             return opencode_part("msg_1", "prt_1", word + (more ? " again" : ""));
         },
         prepare_opencode_tree,
         {{"a message file added",
           [](const Path& home) {
               // The new message takes two files, its own and a part with its text. The source
               // file itself is not touched.
               testing::write_file(home / kOpenCodeStorage / "message/ses_one/msg_3.json",
                                   opencode_message("msg_3", 1767312003000));
               testing::write_file(home / kOpenCodeStorage / "part/msg_3/prt_4.json",
                                   opencode_part("msg_3", "prt_4", "later"));
               return std::string("later");
           }},
          {"a part file added",
           [](const Path& home) {
               testing::write_file(home / kOpenCodeStorage / "part/msg_1/prt_3.json",
                                   opencode_part("msg_1", "prt_3", "more"));
               return std::string("more");
           }},
          {"a part file removed",
           [](const Path& home) {
               std::filesystem::remove(home / kOpenCodeStorage / "part/msg_1/prt_2.json");
               // The prompt is in the other part and stays. That the session was converted again
               // shows in its row, not in this word.
               return std::string("hello");
           }}}},
    };
    return list;
}

// Tells whether a file was left alone: a replacement changes the inode, and a write in place moves
// the modification time.
struct FileState {
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileState&) const = default;
};

FileState state_of(const Path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Seconds and nanoseconds become one count. Present times are near 1.8e18, well inside the
    // signed 64-bit limit of about 9.2e18.
    return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

// Sets the access and modification times. The change time cannot be set this way: the system moves
// it to the present, so it still gives away a file whose old time was put back.
void set_modified(const Path& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modified_of(const Path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mtim;
}

// Writes the bytes over the file's own, in place: the same inode, nothing truncated.
void overwrite_in_place(const Path& path, const std::string& text) {
    // Opened without truncation, so the text has to be as long as the old one; a shorter text
    // would leave the old tail behind it.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A file as a restore from a backup leaves it: a new inode with the same bytes and time.
void restore_from_backup(const Path& path) {
    // Read before the file is replaced, as its time goes with it.
    const timespec modified = modified_of(path);
    const Path copy = path.string() + ".restored";
    testing::write_file(copy, testing::read_file(path));
    // The time is set on the copy before the rename. A rename keeps the inode and modification
    // time of the file it moves, so the source is at no point seen with a newer time.
    set_modified(copy, modified);
    std::filesystem::rename(copy, path);
}

// Scans and records a provider's sessions, as the rescan does; the one session found.
session_info::SessionInfo scan_and_record(const std::string& id, const std::string& home) {
    // The third argument is nullopt, so the call sets no value for the filter.
    auto found = session_scanner::scan_all_sessions_filtered(id, home, std::nullopt);
    EXPECT_TRUE(found.has_value()) << found.error();
    // The tests keep one session per provider; a second one would mean that a side file was taken
    // for a session.
    EXPECT_EQ(found->size(), 1u);
    const auto recorded = db_helpers::record_historical_sessions(
        id, *found, [](std::uint64_t) {},
        [](const session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
    // One is expected on every call, also when the scan took the session from its row, so this
    // count does not tell a new session from an unchanged one.
    EXPECT_EQ(recorded.inserted, 1u);
    return found->empty() ? session_info::SessionInfo{} : found->front();
}

// Runs each test below once for every provider in the list, with a temporary home, a new database
// and a working folder of its own.
class UnchangedSessions : public ::testing::TestWithParam<Provider> {
protected:
    void SetUp() override {
        // The temporary home is a member, so it is in place before the database is opened.
        testing::open_fresh_database();
        cwd_ = (home_.root() / "work/app").string();
        std::filesystem::create_directories(cwd_);
    }
    // Runs before the members are destroyed, so the database is let go while the temporary home
    // still exists.
    void TearDown() override { database::reset_for_tests(); }

    const Provider& provider() const { return GetParam(); }
    Path source() const { return provider().source(home_.root()); }
    std::string content(const std::string& word, bool more = false) const {
        return provider().content(cwd_, word, more);
    }

    session_info::SessionInfo scan() { return scan_and_record(provider().id, provider().home); }

    // What the row holds: its upload mark (cleared by every write of the row) and signature.
    std::string row() {
        // Gives two digits: "1 1" is a row marked as uploaded that has a signature, and "0 1" is
        // one written again since the mark was set.
        auto rows = database::with_connection_mut([](database::Connection& db) -> Result<std::vector<std::string>> {
            return testing::column(db, "SELECT synced_to_server || ' ' || (source_signature IS NOT NULL) "
                                       "FROM agent_sessions");
        });
        // The query names no session, so it relies on the table holding a single row.
        EXPECT_TRUE(rows.has_value() && rows->size() == 1u);
        return rows && !rows->empty() ? rows->front() : std::string();
    }
    std::string signature() {
        auto rows = database::with_connection_mut([](database::Connection& db) -> Result<std::vector<std::string>> {
            return testing::column(db, "SELECT source_signature FROM agent_sessions");
        });
        return rows && rows->size() == 1u ? rows->front() : std::string();
    }
    // Sets by hand what an upload would set. Writing the row clears it, so a mark that is still
    // there after a scan shows the row was not written again.
    void mark_uploaded() {
        ASSERT_TRUE(database::with_connection_mut([](database::Connection& db) {
                        return db.execute("UPDATE agent_sessions SET synced_to_server = 1", {});
                    }).has_value());
    }

    testing::TempHome home_;
    std::string cwd_;
};

TEST_P(UnchangedSessions, OnlyASessionWhoseSourceAndCanonicalFileAreAsRecordedIsLeftAlone) {
    struct Case {
        std::string name;
        // Changes the session (or its canonical file); the word its canonical file then holds.
        std::function<std::string(const Path& source, const Path& canonical)> change;
        // Whether the second scan has to take the session from its row and convert nothing.
        bool skipped;
    };
    // Not const, because the provider's own side changes are added to the list below.
    std::vector<Case> cases{
        {"nothing changed", [](const Path&, const Path&) { return std::string("hello"); }, true},
        {"appended",
         [&](const Path& source, const Path&) {
             testing::write_file(source, content("hello", true));
             return std::string("again");
         },
         false},
        {"rewritten in place with the same size and its old time",
         [&](const Path& source, const Path&) {
             // The new word has as many letters as the old one and the time is put back, so size,
             // inode and modification time all match the record. Only the change time and the
             // bytes differ.
             const timespec before = modified_of(source);
             overwrite_in_place(source, content("jello"));
             set_modified(source, before);
             return std::string("jello");
         },
         false},
        {"replaced by a renamed file of the same size and time",
         [&](const Path& source, const Path&) {
             const timespec before = modified_of(source);
             const Path next = source.string() + ".next";
             // Written beside the source and renamed over it, so the name, size and time stay the
             // same while the inode and the bytes change.
             testing::write_file(next, content("cello"));
             set_modified(next, before);
             std::filesystem::rename(next, source);
             return std::string("cello");
         },
         false},
        {"touched back to an old time",
         [](const Path& source, const Path&) {
             // The bytes and the inode are the same and only the time moved, yet the session is
             // converted again. The restore test further down is the opposite: a new inode with
             // the same bytes and time is left alone.
             set_modified(source, timespec{1'600'000'000, 0});
             return std::string("hello");
         },
         false},
        {"canonical file deleted",
         [](const Path&, const Path& canonical) {
             // The source is untouched here, so a match of its signature alone must not be enough
             // to skip the session.
             std::filesystem::remove(canonical);
             return std::string("hello");
         },
         false},
        {"canonical file truncated",
         [](const Path&, const Path& canonical) {
             // The file still exists, so checking for its presence would not notice this. The word
             // can only be found again if the file was written anew.
             std::filesystem::resize_file(canonical, 10);
             return std::string("hello");
         },
         false},
    };
    for (const auto& side : provider().side_changes) {
        // The side change belongs to the test's parameter, which outlives this list, so holding it
        // by reference is fine.
        cases.push_back({side.name, [&](const Path&, const Path&) { return side.change(home_.root()); }, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session that is one file has no preparation, and calling an empty std::function
        // throws.
        if (provider().prepare) {
            provider().prepare(home_.root(), cwd_);
        }
        // Comes after the preparation, which deletes the whole tree, the source included.
        testing::write_file(source(), content("hello"));
        const auto first = scan();
        // The table is empty at this point, so the session has to be converted and not taken from
        // a row.
        ASSERT_FALSE(first.recorded);
        const Path canonical = first.file_path;
        // Has to follow the scan, since recording the row clears the mark.
        mark_uploaded();
        // Taken before the change, so a case that deletes or shortens the canonical file still has
        // something to be compared with.
        const FileState before = state_of(canonical);

        const std::string word = c.change(source(), canonical);
        const auto again = scan();
        EXPECT_EQ(again.recorded, c.skipped);
        EXPECT_EQ(again.session_id, first.session_id);
        EXPECT_EQ(again.project_name, first.project_name);
        EXPECT_EQ(again.project_hash, first.project_hash);  // a reply from the row carries it too
        // A session keeps its canonical path when it is converted again, so the file is replaced
        // and not left behind beside a second one.
        EXPECT_EQ(again.file_path, canonical);
        EXPECT_NE(testing::read_file(canonical).find(word), std::string::npos);
        if (c.skipped) {
            // The same inode and time show that the file was not even rewritten with equal
            // content.
            EXPECT_EQ(state_of(canonical), before);
            EXPECT_EQ(row(), "1 1");  // the row as it was
        } else {
            EXPECT_EQ(row(), "0 1");  // written again, with the new signature
        }
        // Left as the case found it: the next one starts from a clear database.
        ASSERT_TRUE(database::with_connection_mut([](database::Connection& db) {
                        // Only the row goes; the canonical file stays on disk. A file without a
                        // row is not enough for a skip, so the next case starts with a conversion.
                        return db.execute("DELETE FROM agent_sessions", {});
                    }).has_value());
    }
}

// A home restored from a backup gives each source file a new inode with its bytes and times:
// the session is left as it is, upload mark included, and its row takes the new signature, so
// the scan after is a plain one that reads nothing.
TEST_P(UnchangedSessions, ASourceRestoredWithItsBytesUnderANewInodeIsLeftAloneAndItsSignatureRefreshed) {
    if (provider().prepare) {
        provider().prepare(home_.root(), cwd_);
    }
    testing::write_file(source(), content("hello"));
    const auto first = scan();
    const Path canonical = first.file_path;
    mark_uploaded();
    // Kept to show that the second scan writes nothing into the canonical file, though the
    // source's inode no longer matches the record.
    const FileState before = state_of(canonical);
    const std::string recorded = signature();

    restore_from_backup(source());
    const auto again = scan();
    EXPECT_TRUE(again.recorded);
    // Tells a session that matched by its bytes from one whose signature matched outright; both
    // count as recorded.
    EXPECT_TRUE(again.signature_refreshed);
    EXPECT_EQ(state_of(canonical), before);
    // The signature in the row was replaced, but the upload mark has to survive, or a restored
    // home would be uploaded all over again.
    EXPECT_EQ(row(), "1 1");
    const std::string refreshed = signature();
    EXPECT_NE(refreshed, recorded);

    // With the new signature stored, this scan must match without another refresh. If the refresh
    // had not been saved, the flag would be set again here.
    const auto plain = scan();
    EXPECT_TRUE(plain.recorded);
    EXPECT_FALSE(plain.signature_refreshed);
    EXPECT_EQ(signature(), refreshed);
    EXPECT_EQ(row(), "1 1");
}

// A row recorded before signatures kept more than the digest of the whole still matches its
// unchanged source: nothing is converted again for it.
TEST_P(UnchangedSessions, ARowRecordedWithTheDigestAloneStillMatches) {
    if (provider().prepare) {
        provider().prepare(home_.root(), cwd_);
    }
    testing::write_file(source(), content("hello"));
    // The result is not needed; the scan is there to write the row that is cut down below.
    scan();
    mark_uploaded();
    const std::string recorded = signature();
    // A recorded signature begins with "2 ", so the search from position 2 starts at the first
    // digest and stops at the space after it. What is kept is "2 " and that digest, without the
    // second digest and what follows.
    const std::string digest_alone = recorded.substr(0, recorded.find(' ', 2));
    // If there were no second space, the cut would keep the whole text and the test would prove
    // nothing.
    ASSERT_LT(digest_alone.size(), recorded.size());
    ASSERT_TRUE(database::with_connection_mut([&](database::Connection& db) {
                    return db.execute("UPDATE agent_sessions SET source_signature = ?", {digest_alone});
                }).has_value());

    EXPECT_TRUE(scan().recorded);
    EXPECT_EQ(row(), "1 1");
    // A match leaves the short form as it is; the row is not brought up to the longer one.
    EXPECT_EQ(signature(), digest_alone);
}

INSTANTIATE_TEST_SUITE_P(FileProviders, UnchangedSessions, ::testing::ValuesIn(providers()),
                         [](const auto& info) {
                             std::string name = info.param.id;
                             // Test names may hold only letters, digits and underscores, so
                             // "claude-code" becomes "claudecode". The ids must still differ once
                             // the hyphens are gone.
                             std::erase(name, '-');
                             return name;
                         });

// Sessions written while no watcher ran are converted by its start-up pass; the others stay.
TEST(UnchangedClaudeSessions, ASideTranscriptThatAppearsLaterIsConvertedIn) {
    // The transcript names a sub-agent whose transcript is written after the first scan, in
    // either place Claude Code keeps them.
    const struct {
        const char* name;
        Path side;  // below the project folder
    } cases[] = {
        {"in the session's own folder", "s-one/subagents/agent-a1.jsonl"},
        {"beside the transcript", "agent-a1.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        // Each case has its own home and database, so the file written for one place cannot help
        // the other.
        testing::open_fresh_database();
        const std::string cwd = (home.root() / "work/app").string();
        std::filesystem::create_directories(cwd);
        const Path project = home.root() / ".claude/projects/-work-app";
        // The second line carries the agent id a1, which is what ties the transcript to a file
        // named agent-a1.jsonl in either place.
        testing::write_file(project / "s-one.jsonl",
                            claude_line(cwd, "u1", "hello") +
                                R"({"type":"user","uuid":"u2","sessionId":"s-one","timestamp":"2025-06-01T10:00:02Z","cwd":")" +
                                cwd + R"(","message":{"role":"user","content":"delegated"},"toolUseResult":{"agentId":"a1"}})" "\n");
        const auto first = scan_and_record("claude-code", "~/.claude");
        ASSERT_FALSE(first.recorded);
        // The word is only in the side transcript, so it must be missing before that file exists,
        // or finding it later would mean nothing.
        EXPECT_EQ(testing::read_file(first.file_path).find("sidekick"), std::string::npos);

        // The main transcript is not touched, so the session has to count as changed because of a
        // file that was absent when its row was recorded.
        testing::write_file(project / c.side,
                            R"({"type":"user","uuid":"b1","sessionId":"s-one","timestamp":"2025-06-01T10:00:03Z","isSidechain":true,"message":{"role":"user","content":"sidekick"}})" "\n");
        const auto again = scan_and_record("claude-code", "~/.claude");
        EXPECT_FALSE(again.recorded);
        EXPECT_NE(testing::read_file(again.file_path).find("sidekick"), std::string::npos);
        EXPECT_TRUE(scan_and_record("claude-code", "~/.claude").recorded);  // and nothing since
        // Done before the home of this round is removed at the end of the loop body.
        database::reset_for_tests();
    }
}

// Sessions taken from their rows, however many are asked about at once, are those the first scan
// gave, to the byte of the reply.
TEST(UnchangedClaudeSessions, ManySessionsTakenFromTheirRowsGiveTheFirstReply) {
    testing::TempHome home;
    testing::open_fresh_database();
    const std::string cwd = (home.root() / "work/app").string();
    std::filesystem::create_directories(cwd);
    constexpr int kSessions = 40;
    for (int i = 0; i < kSessions; ++i) {
        const std::string id = fmt::format("s-{:02}", i);
        // The sessions are spread over three project folders by i % 3: s-00 and s-03 share one,
        // s-01 lies in the next.
        testing::write_file(home.root() / fmt::format(".claude/projects/-work-app-{}", i % 3) / (id + ".jsonl"),
                            R"({"type":"user","uuid":"u1","sessionId":")" + id +
                                R"(","timestamp":"2025-06-01T10:00:01Z","cwd":")" + cwd +
                                R"(","message":{"role":"user","content":"hello"}})" "\n");
    }
    const auto scan = [] {
        auto found = session_scanner::scan_all_sessions_filtered("claude-code", "~/.claude", std::nullopt);
        EXPECT_TRUE(found.has_value()) << found.error();
        if (!found) {
            // An empty list makes the size checks below fail, where reading a failed result would
            // be undefined.
            return std::vector<session_info::SessionInfo>{};
        }
        db_helpers::record_historical_sessions(
            "claude-code", *found, [](std::uint64_t) {},
            [](const session_info::SessionInfo&, const std::string& error) { ADD_FAILURE() << error; });
        // The list lies inside the result object, so without the move it would be copied.
        return std::move(*found);
    };
    const auto first = scan();
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kSessions));
    const auto again = scan();
    ASSERT_EQ(again.size(), first.size());
    // Checked first, because equal replies would prove little if the second scan had converted
    // everything again.
    EXPECT_TRUE(std::ranges::all_of(again, [](const auto& session) { return session.recorded; }));
    // The two fallbacks differ, so two failed writes cannot pass as equal. The order of the
    // sessions has to match as well, since the texts are compared whole.
    EXPECT_EQ(session_info::to_reply_text(again).value_or("?"), session_info::to_reply_text(first).value_or("!"));
    database::reset_for_tests();
}

TEST(StartUpPass, ConvertsWhatChangedWhileNoWatcherRanAndLeavesTheRest) {
    testing::TempHome home;
    testing::open_fresh_database();
    config::ProviderConfig settings;
    settings.enabled = true;
    settings.home_directory = "~/.claude";
    // Saved before the watcher is created, since nothing in the create call below names the
    // provider's folder.
    ASSERT_TRUE(config::save_provider_config("claude-code", settings).has_value());
    const std::string cwd = (home.root() / "work/app").string();
    std::filesystem::create_directories(cwd);
    const Path project = home.root() / ".claude/projects/-work-app";
    const auto transcript = [&](const std::string& id) { return project / (id + ".jsonl"); };
    testing::write_file(transcript("s-kept"), claude_line(cwd, "u1", "hello"));
    testing::write_file(transcript("s-grown"), claude_line(cwd, "u1", "hello"));
    auto found = session_scanner::scan_all_sessions_filtered("claude-code", "~/.claude", std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(db_helpers::record_historical_sessions("claude-code", *found, [](std::uint64_t) {},
                                                     [](const session_info::SessionInfo&, const std::string& error) {
                                                         ADD_FAILURE() << error;
                                                     })
                  .inserted,
              2u);
    // The id is looked up in the list because the test does not rely on the order in which
    // sessions are found.
    Path kept_file;
    for (const auto& session : *found) {
        if (session.session_id == "s-kept") {
            kept_file = session.file_path;
        }
    }
    // Noted before the watcher exists, so any write by its start-up pass would show.
    const FileState kept_before = state_of(kept_file);

    // While the application is closed: one session goes on, one is new.
    testing::write_file(transcript("s-grown"), claude_line(cwd, "u1", "hello") + claude_line(cwd, "u2", "again"));
    // This session has no row yet, so for it the appearance of one is sign enough that it was
    // converted.
    testing::write_file(transcript("s-new"), claude_line(cwd, "u1", "fresh"));

    auto bus = events::bus::EventBus::create(100).value();
    auto watcher = claude::watcher::ClaudeWatcher::create({}, nullptr, bus);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    // Gives an empty string while the session has no row, which lets the wait below ask again and
    // again.
    const auto canonical_of = [](const std::string& id) {
        auto rows = database::with_connection_mut([&](database::Connection& db) -> Result<std::vector<std::string>> {
            return testing::column(db, "SELECT file_path FROM agent_sessions WHERE session_id = '" + id + "'");
        });
        return rows && !rows->empty() ? rows->front() : std::string();
    };
    // The pass runs apart from this thread, so the test polls for its result.
    EXPECT_TRUE(testing::eventually([&] {
        // The grown session had a row before the watcher started, so its row alone says nothing;
        // the added word has to be in its file.
        const std::string grown = canonical_of("s-grown");
        return !canonical_of("s-new").empty() && !grown.empty() &&
               testing::read_file(grown).find("again") != std::string::npos;
    }));
    // Checked only after the other two sessions are done, so that the pass has had its chance to
    // touch this one.
    EXPECT_EQ(state_of(kept_file), kept_before);

    // Taken from the watcher before it is destroyed, and called afterwards to wait until its work
    // has ended.
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    EXPECT_TRUE(finished(20s));
    // Comes last, so that nothing of the watcher still uses the database when it is reset.
    database::reset_for_tests();
}

// A session the start-up pass converts and the watcher then sees grow: the watcher appends the
// new lines to the file the pass wrote, going on from what the pass knew, and writes what a
// whole conversion writes. The appended lines lean on what came before them.
struct GrowingSession {
    std::string provider;
    std::string home;  // as configured
    std::string session_id;
    Path source;  // below the home folder
    std::function<std::string(const std::string& cwd)> first;
    std::function<std::string(const std::string& cwd)> appended;
    // Returns the running watcher behind a void pointer with its own deleter, so that watchers of
    // unrelated types fit in one table.
    std::function<Result<std::unique_ptr<void, void (*)(void*)>>(events::bus::EventBus bus)> start;
    // What a whole conversion of the source writes into the canonical file.
    std::function<std::string(const Path& home, const Path& source, const Path& canonical)> whole;
    // For a source that is not one file appended to (a database): how it is made and grown,
    // in place of `first` and `appended`.
    std::function<void(const Path& source, const std::string& cwd)> make = {};
    std::function<void(const Path& source)> grow = {};
};

// OpenCode's database with one session of a git project at `cwd`; `rows` adds its messages
// and parts.
void opencode_store(const Path& file, const std::string& cwd, const std::string& rows) {
    std::filesystem::create_directories(file.parent_path());
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // With a write-ahead log a reader does not block the writer, so rows can be added later while
    // a watcher has the database open.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT NOT NULL, vcs TEXT, name TEXT, time_created INTEGER "
            "NOT NULL, time_updated INTEGER NOT NULL, time_initialized INTEGER, sandboxes TEXT NOT NULL);"
            "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, slug TEXT NOT NULL, "
            "directory TEXT NOT NULL, title TEXT NOT NULL, version TEXT NOT NULL, time_created INTEGER NOT NULL, "
            "time_updated INTEGER NOT NULL);"
            "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL, "
            "time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
            "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, time_created "
            "INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
            "INSERT INTO project VALUES ('p1', '" + cwd + "', 'git', NULL, 1767311000000, 1767311000000, NULL, '[]');"
            "INSERT INTO session VALUES ('ses_one', 'p1', NULL, 'calm', '" + cwd + "', 'T', '1.1.60', 1767312000000, "
            "1767312000000);");
    // Runs after the project and session rows are in place, which the added messages refer to.
    db.exec(rows);
}

// A message of session "ses_one" with one text part.
std::string opencode_message(const std::string& id, const std::string& role, std::int64_t at, const std::string& text) {
    const std::string time = std::to_string(at);
    return "INSERT INTO message VALUES ('msg_" + id + "', 'ses_one', " + time + ", " + time + ", '{\"role\":\"" + role +
           "\",\"time\":{\"created\":" + time + "},\"modelID\":\"m\"}');" + "INSERT INTO part VALUES ('prt_" + id +
           "', 'msg_" + id + "', 'ses_one', " + time + ", " + time + ", '{\"type\":\"text\",\"text\":\"" + text +
           "\"}');";
}

template <class Watcher>
Result<std::unique_ptr<void, void (*)(void*)>> started(Result<std::unique_ptr<Watcher>> created) {
    // A failed creation is returned to the caller here, before there is anything to own.
    auto watcher = TRY(std::move(created));
    // The void pointer no longer knows its type, so the deleter casts it back. The lambda captures
    // nothing, which is what lets it become a plain function pointer.
    return std::unique_ptr<void, void (*)(void*)>(watcher.release(), [](void* running) {
        auto* watcher = static_cast<Watcher*>(running);
        // Has to be fetched while the watcher is alive; it is called after the deletion.
        const auto finished = watcher->finished_waiter();
        delete watcher;
        // Resetting the pointer therefore returns only once the watcher's work has ended or 20
        // seconds have passed, which counts as a failure.
        EXPECT_TRUE(finished(20s));
    });
}

TEST(StartUpPass, TheFirstAppendAfterItConvertsOnlyWhatWasAppended) {
    const GrowingSession cases[] = {
        // A summary takes the time of the line before it; a line without a working folder goes
        // where the first one put the session.
        {"claude-code", "~/.claude", "s-one", ".claude/projects/-work-app/s-one.jsonl",
         [](const std::string& cwd) { return claude_line(cwd, "u1", "hello") + claude_line(cwd, "u2", "again"); },
         [](const std::string&) {
             return std::string(R"({"type":"summary","summary":"greeting","leafUuid":"u2"})" "\n"
                                R"({"type":"user","uuid":"u3","sessionId":"s-one","timestamp":"2025-06-01T10:00:04Z","message":{"role":"user","content":"later"}})" "\n");
         },
         [](events::bus::EventBus bus) { return started(claude::watcher::ClaudeWatcher::create({}, nullptr, bus)); },
         [](const Path&, const Path& source, const Path& canonical) {
             // Writes over the same canonical file that the watcher appended to, so the live text
             // has to be read before this runs.
             EXPECT_TRUE(claude::converter_utils::convert_to_canonical_file(source, "s-one", std::nullopt).has_value());
             return testing::read_file(canonical);
         }},
        {"github-copilot", "~/.copilot", "3f2b9c1e", ".copilot/session-state/3f2b9c1e/events.jsonl",
         [](const std::string& cwd) {
             return R"({"type":"session.start","id":"e0","timestamp":"2026-06-30T10:00:00.000Z","parentId":null,"data":{"sessionId":"3f2b9c1e","version":1,"producer":"copilot-agent","copilotVersion":"1.0.62","startTime":"2026-06-30T10:00:00.000Z","context":{"cwd":")" +
                    cwd + R"("}}})" "\n" + copilot_line("hello", '1');
         },
         [](const std::string&) { return copilot_line("later", '2') + copilot_line("again", '3'); },
         [](events::bus::EventBus bus) { return started(copilot::watcher::CopilotWatcher::create({}, nullptr, bus)); },
         [](const Path& home, const Path& source, const Path&) {
             // The parser returns the text and the check uses that, so the canonical file is not
             // read here.
             return copilot::parser::CopilotParser(home / ".copilot").parse_session(source).value().canonical_content;
         }},
        // A message written again under its id replaces the one the pass read.
        {"gemini-code", "~/.gemini", "one", ".gemini/tmp/app/chats/session-one.jsonl",
         [](const std::string& cwd) {
             // Two levels up from work/app is the home itself. The file records the working folder
             // for the app folder that holds the chats.
             testing::write_file(Path(cwd).parent_path().parent_path() / ".gemini/tmp/app/.project_root", cwd);
             // The hash is computed from the working folder, which is a new temporary path on each
             // run and so cannot be written out in the table.
             return R"({"sessionId":"one","projectHash":")" + gemini::utils::project_hash_of(cwd) +
                    R"(","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T00:00:00Z","directories":[")" + cwd +
                    "\"]}\n" + gemini_message("1", "hello") + "\n" + gemini_message("2", "again") + "\n";
         },
         [](const std::string&) { return gemini_message("1", "hello, edited") + "\n" + gemini_message("3", "later") + "\n"; },
         [](events::bus::EventBus bus) { return started(gemini::watcher::GeminiWatcher::create({}, nullptr, bus)); },
         [](const Path&, const Path& source, const Path& canonical) {
             EXPECT_TRUE(gemini::converter::convert_to_canonical_file(source, "one").has_value());
             return testing::read_file(canonical);
         }},
        // Messages added after the rows the pass read.
        {"opencode", "~/.local/share/opencode", "ses_one", ".local/share/opencode/opencode.db", {}, {},
         [](events::bus::EventBus bus) { return started(opencode::watcher::OpenCodeWatcher::create({}, nullptr, bus)); },
         [](const Path&, const Path& source, const Path&) {
             // The parser is given the folder the database lies in, not the database file.
             auto session = opencode::parser::OpenCodeParser(source.parent_path()).parse_session("ses_one");
             EXPECT_TRUE(session.has_value()) << session.error();
             opencode::converter::UniqueIds ids;
             auto canonical = opencode::converter::convert_opencode_entries_to_canonical(std::move(session->lines), ids);
             EXPECT_TRUE(canonical.has_value()) << canonical.error();
             // A failed conversion gives an empty text, which cannot equal a live file that holds
             // "later".
             return canonical.value_or("");
         },
         [](const Path& source, const std::string& cwd) {
             opencode_store(source, cwd,
                            opencode_message("1", "user", 1767312001000, "hello") +
                                opencode_message("2", "assistant", 1767312002000, "again"));
         },
         [](const Path& source) {
             // Opened without the create flag, so a wrong path fails instead of making an empty
             // database.
             SQLite::Database db(source.string(), SQLite::OPEN_READWRITE);
             db.exec(opencode_message("3", "user", 1767312003000, "later") +
                     opencode_message("4", "assistant", 1767312004000, "done"));
         }},
    };
    // Converted by the start-up pass, or found unchanged by it (a watcher before it converted the
    // session): either way the watcher goes on from what the conversion knew.
    for (const auto& c : cases) {
        // Each provider is run both ways, in a new home and database each time.
        for (const bool unchanged : {false, true}) {
            SCOPED_TRACE(c.provider + (unchanged ? ", unchanged at start-up" : ", converted at start-up"));
            testing::TempHome home;
            testing::open_fresh_database();
            config::ProviderConfig settings;
            settings.enabled = true;
            settings.home_directory = c.home;
            ASSERT_TRUE(config::save_provider_config(c.provider, settings).has_value());
            const std::string cwd = (home.root() / "work/app").string();
            std::filesystem::create_directories(cwd);
            const Path source = home.root() / c.source;
            // A case has either a function that builds its source or a text to write, never both,
            // and the other is empty.
            if (c.make) {
                c.make(source, cwd);
            } else {
                testing::write_file(source, c.first(cwd));
            }
            // Gives an empty path until the session has a row, which is what the waits below look
            // for.
            const auto recorded_file = [&] {
                auto rows = database::with_connection_mut([&](database::Connection& db) -> Result<std::vector<std::string>> {
                    return testing::column(db, "SELECT file_path FROM agent_sessions WHERE session_id = '" + c.session_id + "'");
                });
                return rows && !rows->empty() ? Path(rows->front()) : Path();
            };
            // A first watcher converts the session and is stopped, so the one the test is about
            // finds a matching row at start-up.
            if (unchanged) {
                auto before = c.start(events::bus::EventBus::create(100).value());
                ASSERT_TRUE(before.has_value()) << before.error();
                ASSERT_TRUE(testing::eventually([&] { return !recorded_file().empty(); }));
                // Waits for the first watcher to end, so that the two do not work on the same
                // session at once.
                before->reset();
            }

            auto watcher = c.start(events::bus::EventBus::create(100).value());
            ASSERT_TRUE(watcher.has_value()) << watcher.error();
            // In the unchanged run the row is already there and this passes at once, which is why
            // that run also waits for the log line below.
            ASSERT_TRUE(testing::eventually([&] { return !recorded_file().empty(); }));
            const Path canonical = recorded_file();
            // The inode is enough here, as an append is expected to move the file's time.
            const auto written_by_the_pass = state_of(canonical).inode;
            if (unchanged) {
                // What the watcher knows of the session is rebuilt after its start-up pass.
                ASSERT_TRUE(testing::eventually([&] {
                    for (const auto& line : testing::log_lines(testing::log_file(home.root(), c.provider))) {
                        // The log line is the signal that the watcher is ready, so its wording is
                        // part of this test. Growing the source any earlier could let it be
                        // converted whole, which is not what is being checked.
                        if (line.message.find("unchanged sessions read again") != std::string::npos) {
                            return true;
                        }
                    }
                    return false;
                }));
            }

            if (c.grow) {
                c.grow(source);
            } else {
                // Opened for appending, so the source keeps its inode and its old bytes. The
                // stream is a temporary that is closed at the end of the statement, so the lines
                // are in the file before the wait begins.
                std::ofstream(source, std::ios::binary | std::ios::app) << c.appended(cwd);
            }
            // Every case adds a message with this word and none has it at the start.
            ASSERT_TRUE(testing::eventually([&] { return testing::read_file(canonical).find("later") != std::string::npos; }));
            // Read before the whole conversion below, which for some providers rewrites this very
            // file; read later, the text would be compared with itself.
            const std::string live = testing::read_file(canonical);
            EXPECT_EQ(state_of(canonical).inode, written_by_the_pass);  // appended to, not written again
            // The watcher is stopped before the whole conversion, so that only one of them writes
            // to the canonical file.
            watcher->reset();

            // The text built by appending has to equal a conversion from scratch byte for byte, so
            // state lost between the pass and the append shows up here.
            EXPECT_EQ(live, c.whole(home.root(), source, canonical));
            database::reset_for_tests();
        }
    }
}

}  // namespace
}  // namespace tessaroke::providers::common
