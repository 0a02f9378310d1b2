/*
 * Checks how session transcripts become rows of agent_sessions, linked to rows of projects, using
 * a real SQLite file, real libgit2 repositories and real log files under a temporary home. The
 * usual path is to write a transcript, record it through insert_session_immediately or
 * record_historical_sessions, read the row back over a second connection, and compare it with the
 * expected text, the files left on disk and the log lines. Live recordings may read git from the
 * working folder, while historical ones must rely on what the row or the transcript already holds.
 * The remaining tests compare two ways of getting the same facts, or feed text straight to
 * extract_session_timing.
 */
#include "providers/common/db_helpers.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/git.h"
#include "database/connection.h"
#include "database/fixture.h"
#include "providers/common/canonical_path.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::common::db_helpers {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Repositories made for the test through libgit2.
class TestRepository {
public:
    // MKPATH creates the missing folders on the way, so a test can name a path that does not exist
    // yet. The branch name is fixed to "main" because the rows are compared with it, and the
    // default could otherwise follow the git configuration of the machine. A failure is reported
    // with EXPECT, since ASSERT returns from its function and cannot be used in a constructor.
    explicit TestRepository(const fs::path& path) : path_(path) {
        git::ensure_init();
        git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        options.flags = GIT_REPOSITORY_INIT_MKPATH;
        options.initial_head = "main";
        git_repository* raw = nullptr;
        EXPECT_EQ(git_repository_init_ext(&raw, path.c_str(), &options), 0);
        // From here repository_ owns the handle and frees it together with the object.
        repository_.reset(raw);
    }

    // Commits `file` with `content` on HEAD; returns the commit's id.
    std::string commit(const std::string& file, const std::string& content) {
        // The file must be on disk before git_index_add_bypath, which reads it from the working
        // tree by its path relative to the repository.
        write_file(path_ / file, content);
        git_index* raw_index = nullptr;
        EXPECT_EQ(git_repository_index(&raw_index, repository_.get()), 0);
        const git::Index index(raw_index);
        EXPECT_EQ(git_index_add_bypath(index.get(), file.c_str()), 0);
        // The index keeps the files of earlier commits, so each tree is cumulative: after
        // committing a.txt and then b.txt, the second tree holds both.
        EXPECT_EQ(git_index_write(index.get()), 0);
        git_oid tree_id;
        EXPECT_EQ(git_index_write_tree(&tree_id, index.get()), 0);
        git_tree* raw_tree = nullptr;
        EXPECT_EQ(git_tree_lookup(&raw_tree, repository_.get(), &tree_id), 0);
        const git::Tree tree(raw_tree);
        git_signature* raw_signature = nullptr;
        // The time is fixed, so an id depends only on content, message and parent. Two
        // repositories whose first commit is a.txt with "1" therefore get the same id, while a
        // later commit always differs through its parent.
        EXPECT_EQ(git_signature_new(&raw_signature, "Test", "test@example.com", 1700000000, 0), 0);
        const git::Signature signature(raw_signature);

        // In a new repository HEAD names a branch that has no commit yet. The name lookup then
        // fails, the commit lookup is not tried, and raw_parent stays null.
        git_commit* raw_parent = nullptr;
        git_oid head_id;
        const bool has_parent = git_reference_name_to_id(&head_id, repository_.get(), "HEAD") == 0 &&
                                git_commit_lookup(&raw_parent, repository_.get(), &head_id) == 0;
        const git::Commit parent(raw_parent);
        const git_commit* parents[] = {parent.get()};
        git_oid commit_id;
        // Passing "HEAD" as the reference to update moves the current branch to the new commit, or
        // creates the branch on the first one. libgit2 requires the first parent to be the
        // branch's present tip, which is why the parent was read from HEAD just before.
        EXPECT_EQ(git_commit_create(&commit_id, repository_.get(), "HEAD", signature.get(), signature.get(), nullptr,
                                    "change", tree.get(), has_parent ? 1 : 0, has_parent ? parents : nullptr),
                  0);
        // One byte more than the hex digits, for the terminating zero that git_oid_tostr writes.
        char hex[GIT_OID_HEXSZ + 1];
        git_oid_tostr(hex, sizeof hex, &commit_id);
        return hex;
    }

    // Points HEAD straight at a commit instead of at a branch. Only HEAD changes: the branch keeps
    // its tip and the files in the working folder stay as they are. ASSERT is possible here
    // because the method returns nothing.
    void detach_at(const std::string& commit_hex) {
        git_oid id;
        ASSERT_EQ(git_oid_fromstr(&id, commit_hex.c_str()), 0);
        ASSERT_EQ(git_repository_set_head_detached(repository_.get(), &id), 0);
    }

private:
    fs::path path_;
    git::Repository repository_;
};

using Row = std::map<std::string, std::string>;

// Two connections meet at one database: the recording code uses what init_database sets up, and
// the tests use own_ to read rows, plant triggers and hold locks. Keeping them apart means a row
// is seen only once it is committed, and a lock taken through own_ really blocks the recording.
class RecordSession : public ::testing::Test {
protected:
    // The order matters: state left by an earlier test in this process is dropped first, the
    // database file is then prepared and initialised, and own_ is opened last on that same path.
    // Each ASSERT ends the setup at the first failure, so the later steps never dereference an
    // empty result.
    void SetUp() override {
        database::reset_for_tests();
        const auto path = database::database_path();
        ASSERT_TRUE(path.has_value());
        database::test::migrated(*path);
        const auto opened = database::init_database();
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto own = database::Connection::open(*path);
        ASSERT_TRUE(own.has_value());
        own_ = std::make_unique<database::Connection>(std::move(*own));
    }
    // Closes own_ before the shared state is reset, and does both while home_, with the database
    // file in it, still exists.
    void TearDown() override {
        own_.reset();
        database::reset_for_tests();
    }

    fs::path root() const { return home_.root(); }

    // A canonical transcript whose lines carry `cwd` (when given) and the timestamps.
    fs::path transcript(const std::string& session_id, const std::optional<std::string>& cwd,
                        const std::vector<std::string>& timestamps) {
        std::string content;
        for (std::size_t i = 0; i < timestamps.size(); ++i) {
            // The ordered JSON type keeps the keys in the order written here. The index serves as
            // uuid, so the lines differ even when their timestamps are equal.
            nlohmann::ordered_json line = {{"uuid", std::to_string(i)}, {"timestamp", timestamps[i]}};
            if (cwd) {
                line["cwd"] = *cwd;
            }
            // Line feeds go only between lines, so the last line of these transcripts has no
            // terminator.
            content += (i > 0 ? "\n" : "") + line.dump();
        }
        // The folder is "p" whatever `cwd` says, and the provider folder is claude-code whatever
        // provider is recorded later. A second call with the same session id therefore overwrites
        // the first file, which several tests use to give a session a new working folder.
        const fs::path path = root() / ".tessaroke/sessions/claude-code/p" / (session_id + ".jsonl");
        write_file(path, content);
        return path;
    }

    // Records with arguments that are meant to be told apart from derived values: "given-name"
    // shows whether the project's own name replaced it, and the size of 100 is not measured from
    // the file, so a row holding "200" proves that a later call updated it. Branch and commit are
    // left out; tests that need them call insert_session_immediately themselves.
    Result<void> record(const std::string& session_id, const fs::path& file, bool historical = false,
                        std::uint64_t size = 100) {
        return insert_session_immediately({.provider = "claude-code",
                                           .project_name = "given-name",
                                           .session_id = session_id,
                                           .file_path = file,
                                           .file_size = size,
                                           .is_historical = historical});
    }

    // Returns the columns by name, all as text. A missing session gives an empty map, and the
    // tests' at() then throws, which fails the test instead of comparing blanks.
    Row row(const std::string& session_id) {
        Row out;
        auto statement = own_->prepare(
            "SELECT project_name, file_name, file_size, cwd, git_branch, first_commit_hash, latest_commit_hash, "
            "session_start_time, session_end_time, duration_ms, project_id FROM agent_sessions WHERE session_id = ?");
        EXPECT_TRUE(statement.has_value());
        EXPECT_TRUE(statement->bind(1, database::SqlValue(session_id)).has_value());
        if (!statement->step().value_or(false)) {
            return out;
        }
        for (int i = 0; i < statement->column_count(); ++i) {
            // SQLite converts numbers to text on this call, so a size of 200 is compared as "200".
            // The pointer is valid only until the statement moves on, so the text is copied at
            // once, and SQL NULL becomes the word "NULL".
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), i));
            out[statement->column_name(i)] = text != nullptr ? text : "NULL";
        }
        return out;
    }

    // Reads through own_ and yields one string per row, so tests that need several columns join
    // them in SQL with ||.
    std::vector<std::string> query(const std::string& sql) { return database::test::column(*own_, sql); }

    // Logs are kept per name: the tests look under the provider for session messages and under
    // "database" for those about timing extraction.
    std::string log_of(const std::string& name) { return read_file(root() / ".tessaroke/logs" / (name + ".log")); }

    // Declared before own_, so it is destroyed after it.
    testing::TempHome home_;
    std::unique_ptr<database::Connection> own_;
};

// Without a working folder: no git facts, and the project its cache folder names, of type
// "generic", keyed by that folder.
TEST_F(RecordSession, WithoutWorkingFolderNoGitAndTheStandInProject) {
    const fs::path file = transcript("s1", std::nullopt, {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("s1", file).has_value());
    const Row r = row("s1");
    EXPECT_EQ(r.at("file_name"), "s1.jsonl");
    EXPECT_EQ(r.at("cwd"), "NULL");
    EXPECT_EQ(r.at("git_branch"), "NULL");
    EXPECT_EQ(r.at("first_commit_hash"), "NULL");
    // This is "p", the folder transcript() writes into. It replaces the "given-name" that record()
    // passed.
    const std::string folder = file.parent_path().filename().string();
    EXPECT_EQ(r.at("project_name"), folder);
    // In SQL, joining with a NULL makes the whole result NULL, so the missing repository is turned
    // into a word first.
    EXPECT_EQ(query("SELECT name || '|' || type || '|' || cwd || '|' || IFNULL(github_repo, 'none') FROM projects"),
              std::vector<std::string>{folder + "|generic|" + file.parent_path().string() + "|none"});
    EXPECT_NE(r.at("project_id"), "NULL");
}

// One id in two providers' transcripts: the first provider's row keeps its file (and so its
// upload); the second is refused, naming both files, whether it is recorded live or by a scan.
TEST_F(RecordSession, AnIdAlreadyRecordedForAnotherProviderIsRefusedNotMixed) {
    const fs::path first = transcript("s-twice", std::nullopt, {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("s-twice", first).has_value());
    const fs::path second = root() / ".tessaroke/sessions/codex/p/s-twice.jsonl";
    // The content is the same, so only the provider, path and size differ between the two
    // recordings.
    write_file(second, read_file(first));
    for (const bool historical : {false, true}) {
        const auto again = insert_session_immediately({.provider = "codex",
                                                       .project_name = "p",
                                                       .session_id = "s-twice",
                                                       .file_path = second,
                                                       .file_size = 7,
                                                       .is_historical = historical});
        ASSERT_FALSE(again.has_value());
        EXPECT_NE(again.error().find(first.string()), std::string::npos) << again.error();
        EXPECT_NE(again.error().find(second.string()), std::string::npos) << again.error();
    }
    // The size is still 100, not the 7 of the refused calls, so a refusal leaves the row wholly
    // unchanged.
    EXPECT_EQ(query("SELECT provider || '|' || file_path || '|' || file_size FROM agent_sessions"),
              std::vector<std::string>{"claude-code|" + first.string() + "|100"});
    // The refusal is logged under the provider that was turned away, not under the one that owns
    // the row.
    EXPECT_NE(log_of("codex").find("is already recorded for claude-code"), std::string::npos);
    // The first provider's own updates still land.
    ASSERT_TRUE(record("s-twice", first, false, 200).has_value());
    EXPECT_EQ(row("s-twice").at("file_size"), "200");
}

// A session first kept under "unknown-folder" moves to its project once it names its folder,
// and its stand-in copy goes; the stand-in project goes with its last session.
TEST_F(RecordSession, NamingItsFolderMovesTheSessionAndRemovesTheStandInCopy) {
    const fs::path folder = root() / ".tessaroke/sessions/claude-code/unknown-folder";
    for (const char* id : {"s1", "s2"}) {
        write_file(folder / (std::string(id) + ".jsonl"), "{\"timestamp\":\"2025-01-02T10:00:00Z\",\"type\":\"user\"}\n");
        ASSERT_TRUE(record(id, folder / (std::string(id) + ".jsonl")).has_value());
    }
    const fs::path stand_in = folder / "s1.jsonl";
    EXPECT_EQ(row("s1").at("project_name"), "unknown-folder");
    EXPECT_TRUE(fs::exists(stand_in));
    // A lambda, so the query runs again at each check and shows the projects as they are at that
    // moment.
    const auto projects = [&] { return query("SELECT name FROM projects ORDER BY name"); };
    EXPECT_EQ(projects(), std::vector<std::string>{"unknown-folder"});

    fs::create_directories(root() / "work/app");
    // The new transcript lies in "p" while its project is "app": the project name comes from the
    // working folder inside the transcript, not from the folder the file is in.
    const fs::path file = transcript("s1", (root() / "work/app").string(), {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("s1", file).has_value());
    EXPECT_EQ(row("s1").at("project_name"), "app");
    EXPECT_FALSE(fs::exists(stand_in));
    EXPECT_TRUE(fs::exists(file));
    // Still the project of the other session.
    EXPECT_EQ(projects(), (std::vector<std::string>{"app", "unknown-folder"}));

    ASSERT_TRUE(record("s2", transcript("s2", (root() / "work/app").string(), {"2025-01-02T10:00:00Z"})).has_value());
    EXPECT_EQ(projects(), std::vector<std::string>{"app"});
}

// A session that names another folder moves there, and its old canonical file goes.
TEST_F(RecordSession, AMovedSessionLeavesNoCopyAtItsOldPlace) {
    fs::create_directories(root() / "work/app");
    fs::create_directories(root() / "work/lib");
    const fs::path old_file = transcript("s1", (root() / "work/app").string(), {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("s1", old_file).has_value());
    // Built by hand, because transcript() would write over p/s1.jsonl, and this test needs the old
    // and the new file side by side.
    const fs::path new_file = root() / ".tessaroke/sessions/claude-code/lib/s1.jsonl";
    write_file(new_file, nlohmann::json{{"timestamp", "2025-01-02T10:00:00Z"}, {"cwd", (root() / "work/lib").string()}}.dump());
    ASSERT_TRUE(record("s1", new_file).has_value());
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));
    // A file outside the provider's cache is never removed.
    const fs::path elsewhere = root() / "kept/s2.jsonl";
    write_file(elsewhere, nlohmann::json{{"timestamp", "2025-01-02T10:00:00Z"}}.dump());
    ASSERT_TRUE(record("s2", elsewhere).has_value());
    // The session moves just as s1 did, but its earlier file lies outside .tessaroke/sessions, so
    // it must survive the move.
    ASSERT_TRUE(record("s2", transcript("s2", (root() / "work/app").string(), {"2025-01-02T10:00:00Z"})).has_value());
    EXPECT_TRUE(fs::exists(elsewhere));
}

// A reading that finds no folder for a session whose row has one leaves the session in place:
// the path is refused (and the file untouched) until a reading finds the folder again.
TEST_F(RecordSession, ASessionWhoseFolderIsKnownNeverMovesToAStandIn) {
    fs::create_directories(root() / "work/app");
    const fs::path file = transcript("s1", (root() / "work/app").string(), {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("s1", file).has_value());
    // Kept so that the refused write below can be shown to have changed nothing, not even partly.
    const std::string before = read_file(file);

    const auto refused = canonical_path::get_canonical_path("claude-code", std::nullopt, "s1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(canonical_path::kNoFolderThisTime)) << refused.error();
    EXPECT_FALSE(fs::exists(root() / ".tessaroke/sessions/claude-code/unknown-folder"));
    // Writing goes by the same rule as asking for the path. Had it been accepted under the known
    // file, "{}" would have replaced the transcript.
    const auto written = canonical_sink::write_canonical_transcript("claude-code", std::nullopt, "s1", "{}");
    EXPECT_FALSE(written.has_value());
    EXPECT_EQ(read_file(file), before);

    // The folder read again files it as before; another provider's session of that id, and a
    // session the row files under a stand-in already, take the stand-in.
    EXPECT_EQ(canonical_path::get_canonical_path("claude-code", (root() / "work/app").string(), "s1").value_or(""),
              root() / ".tessaroke/sessions/claude-code/app/s1.jsonl");
    // No row exists for codex with this id. The row of claude-code does not count, because the
    // check goes by provider as well as id.
    EXPECT_TRUE(canonical_path::get_canonical_path("codex", std::nullopt, "s1").has_value());
    const fs::path stand_in = root() / ".tessaroke/sessions/claude-code/unknown-folder/s2.jsonl";
    write_file(stand_in, "{\"timestamp\":\"2025-01-02T10:00:00Z\"}");
    ASSERT_TRUE(record("s2", stand_in).has_value());
    // The fallback of value_or turns an error into an empty path, which cannot equal the expected
    // one, so a refusal fails the comparison without a separate check.
    EXPECT_EQ(canonical_path::get_canonical_path("claude-code", std::nullopt, "s2").value_or(""), stand_in);
}

// A project of a working folder is no stand-in: it stays when its last session leaves it.
TEST_F(RecordSession, AWorkingFolderProjectStaysWhenItsSessionLeavesIt) {
    // Both rounds record s1, and the second overwrites its transcript, so the session moves from
    // "one" to "two" and leaves "one" with no session.
    for (const char* name : {"one", "two"}) {
        fs::create_directories(root() / "work" / name);
        ASSERT_TRUE(record("s1", transcript("s1", (root() / "work" / name).string(), {"2025-01-02T10:00:00Z"})).has_value());
    }
    EXPECT_EQ(query("SELECT name FROM projects ORDER BY name"), (std::vector<std::string>{"one", "two"}));
}

// A live recording reads the repository of the working folder: a new row takes HEAD as both its
// first and its latest commit, and recording again moves only the latest.
TEST_F(RecordSession, LiveDetectionTakesBranchAndHeadAndLinksTheProject) {
    const fs::path work = root() / "repo";
    TestRepository repository(work);
    // The manifest gives the project its name and its type, nodejs. Without it the name would come
    // from the folder, as it does for "app" in other tests.
    write_file(work / "package.json", R"({"name":"repo-app"})");
    const std::string first = repository.commit("a.txt", "1");
    const fs::path file = transcript("s1", work.string(), {"2025-01-02T10:00:00Z", "2025-01-02T10:05:30.250Z"});
    ASSERT_TRUE(record("s1", file).has_value());

    Row r = row("s1");
    EXPECT_EQ(r.at("git_branch"), "main");
    EXPECT_EQ(r.at("first_commit_hash"), first);
    EXPECT_EQ(r.at("latest_commit_hash"), first);
    // 10:00:00Z on that day is 1735812000000 ms since 1970. The last line is 5 min 30.250 s later,
    // which is 330250 ms, so the end is 1735812330250.
    EXPECT_EQ(r.at("session_start_time"), "1735812000000");
    EXPECT_EQ(r.at("session_end_time"), "1735812330250");
    EXPECT_EQ(r.at("duration_ms"), "330250");
    EXPECT_EQ(r.at("project_name"), "repo-app");
    EXPECT_EQ(query("SELECT name || ' ' || type || ' ' || cwd FROM projects"),
              std::vector<std::string>{"repo-app nodejs " + work.string()});
    // There is exactly one project, and the row points to its id, so the link is a real one and
    // not just a matching name.
    EXPECT_EQ(query("SELECT id FROM projects"), std::vector<std::string>{r.at("project_id")});
    // The log shows times of day without the fraction, while the duration keeps it: 10:05:30
    // beside 330250ms.
    EXPECT_NE(log_of("claude-code").find(
                  "💾 Session s1 saved to local database | Start: 10:00:00, End: 10:05:30, Duration: 330250ms"),
              std::string::npos);

    // Found again after a new commit: the row is updated; the first commit stays.
    const std::string second = repository.commit("b.txt", "2");
    ASSERT_TRUE(record("s1", file, false, 200).has_value());
    r = row("s1");
    EXPECT_EQ(r.at("first_commit_hash"), first);
    EXPECT_EQ(r.at("latest_commit_hash"), second);
    EXPECT_EQ(r.at("file_size"), "200");
    // Recording the same session again updates its row; it must not add a second one.
    EXPECT_EQ(query("SELECT COUNT(*) FROM agent_sessions"), std::vector<std::string>{"1"});
    EXPECT_NE(log_of("claude-code").find("↻ Session s1 updated in database"), std::string::npos);
}

// The transcript knows the branch the session worked on; the folder's HEAD may have moved on.
TEST_F(RecordSession, LiveDetectionPrefersTheBranchTheTranscriptRecords) {
    const fs::path work = root() / "repo";
    TestRepository repository(work);
    const std::string head = repository.commit("a.txt", "1");
    const fs::path file = transcript("s-branch", work.string(), {"2025-01-02T10:00:00Z"});
    // The repository is on "main", so "feature/x" can only come from the argument. The argument
    // overrides the branch alone: the latest commit is still read from HEAD.
    ASSERT_TRUE(insert_session_immediately({.provider = "claude-code", .project_name = "p", .session_id = "s-branch",
                                            .file_path = file, .is_historical = false, .git_branch = "feature/x"})
                    .has_value());
    const Row r = row("s-branch");
    EXPECT_EQ(r.at("git_branch"), "feature/x");
    EXPECT_EQ(r.at("latest_commit_hash"), head);
}

// Runs one live recording for each state a working folder can be in. Both commit columns are
// expected to be equal because every session here is new.
TEST_F(RecordSession, RepositoryShapes) {
    struct Case {
        const char* name;
        std::string cwd;
        std::string branch;
        std::string commit;
    };
    TestRepository normal(root() / "normal");
    const std::string normal_head = normal.commit("a.txt", "1");
    // A session may run deep inside a repository, so the repository has to be found from a folder
    // below its root.
    fs::create_directories(root() / "normal/src/deep");

    // HEAD is put back on the first commit while "main" stays at the second, so expecting
    // old_commit shows that HEAD is followed and not the branch. With no branch to name, the
    // stored branch is the word "HEAD".
    TestRepository detached(root() / "detached");
    const std::string old_commit = detached.commit("a.txt", "1");
    detached.commit("a.txt", "2");
    detached.detach_at(old_commit);

    // HEAD names "main" here, but no commit exists, and then the branch is left NULL along with
    // the commits.
    TestRepository empty(root() / "empty");
    // The Subfolder case shows that parents are searched, so this case relies on no folder above
    // the temporary home being a repository.
    fs::create_directories(root() / "plain");

    const Case cases[] = {
        {"Root", (root() / "normal").string(), "main", normal_head},
        {"Subfolder", (root() / "normal/src/deep").string(), "main", normal_head},
        {"Detached", (root() / "detached").string(), "HEAD", old_commit},
        {"NoCommits", (root() / "empty").string(), "NULL", "NULL"},
        {"NoRepository", (root() / "plain").string(), "NULL", "NULL"},
    };
    for (const auto& c : cases) {
        const fs::path file = transcript(c.name, c.cwd, {"2025-01-02T10:00:00Z"});
        ASSERT_TRUE(record(c.name, file).has_value()) << c.name;
        const Row r = row(c.name);
        EXPECT_EQ(r.at("git_branch"), c.branch) << c.name;
        EXPECT_EQ(r.at("first_commit_hash"), c.commit) << c.name;
        EXPECT_EQ(r.at("latest_commit_hash"), c.commit) << c.name;
        EXPECT_EQ(r.at("cwd"), c.cwd) << c.name;
        EXPECT_NE(r.at("project_id"), "NULL") << c.name;
    }
}

// A scan finds sessions long after they ran, when HEAD may have nothing to do with them. A known
// row keeps the git values it has, and a new one gets none from the folder.
TEST_F(RecordSession, HistoricalDetectionNeverReadsTheRepository) {
    const fs::path work = root() / "repo";
    TestRepository repository(work);
    const std::string first = repository.commit("a.txt", "1");
    const fs::path file = transcript("known", work.string(), {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("known", file).has_value());
    // Moves HEAD on, so that a scan which did read the repository would store a different commit
    // and fail the check below.
    repository.commit("b.txt", "2");

    ASSERT_TRUE(record("known", file, true).has_value());
    Row r = row("known");
    EXPECT_EQ(r.at("git_branch"), "main");
    EXPECT_EQ(r.at("latest_commit_hash"), first);  // the stored value, not today's HEAD
    EXPECT_NE(log_of("claude-code").find("Preserving existing git data for historical session known"),
              std::string::npos);

    // The same working folder as before, but no row yet. The NULLs show that the repository is
    // left unread even though it is there and has commits.
    const fs::path fresh = transcript("fresh", work.string(), {"2025-01-02T10:00:00Z"});
    ASSERT_TRUE(record("fresh", fresh, true).has_value());
    r = row("fresh");
    EXPECT_EQ(r.at("git_branch"), "NULL");
    EXPECT_EQ(r.at("first_commit_hash"), "NULL");
    EXPECT_EQ(r.at("latest_commit_hash"), "NULL");
    EXPECT_NE(log_of("claude-code").find("New historical session fresh, not capturing git state"), std::string::npos);
}

// A historical session takes the branch its transcript records, unless its row already has one.
TEST_F(RecordSession, HistoricalDetectionStoresTheRecordedBranch) {
    struct Case {
        const char* session_id;
        std::optional<std::string> stored;  // the branch a first recording left, when any
        std::optional<std::string> recorded;
        const char* branch;
    };
    const Case cases[] = {
        {"new-with", std::nullopt, "feature/x", "feature/x"},
        {"new-without", std::nullopt, std::nullopt, "NULL"},
        {"stored-wins", "main", "feature/x", "main"},
        {"stored-none", std::nullopt, "dev", "dev"},
    };
    for (const auto& c : cases) {
        const fs::path file = transcript(c.session_id, std::nullopt, {"2025-01-02T10:00:00Z"});
        const std::string_view id = c.session_id;
        // An empty `stored` can mean two things: no first recording, or one that left no branch.
        // The id "stored-none" marks the second, so it gets a first recording without a branch,
        // and "dev" must then fill the gap.
        if (c.stored || std::string_view(c.session_id) == "stored-none") {
            ASSERT_TRUE(insert_session_immediately({.provider = "claude-code", .project_name = "p", .session_id = id,
                                                    .file_path = file, .is_historical = true, .git_branch = c.stored})
                            .has_value());
        }
        // This recording is the one under test. For "stored-wins" it offers "feature/x" to a row
        // that holds "main", and "main" stays.
        ASSERT_TRUE(insert_session_immediately({.provider = "claude-code", .project_name = "p", .session_id = id,
                                                .file_path = file, .is_historical = true, .git_branch = c.recorded})
                        .has_value());
        EXPECT_EQ(row(c.session_id).at("git_branch"), c.branch) << c.session_id;
    }
}

// The commit the transcript records is the one the session started from: its first commit. Its
// latest is the working folder's HEAD where a live detection reads one, else that same commit.
TEST_F(RecordSession, TheCommitTheTranscriptRecordsIsTheSessionsFirst) {
    const fs::path work = root() / "repo";
    TestRepository repository(work);
    const std::string head = repository.commit("a.txt", "1");
    fs::create_directories(root() / "plain");
    struct Recording {
        bool historical;
        std::optional<std::string> commit;
    };
    struct Case {
        const char* session_id;
        std::optional<std::string> cwd;
        std::vector<Recording> recordings;  // in order, of one session
        std::string first;
        std::string latest;
    };
    // "c0ffee" and "beef" are not commits of the repository, so an expected "c0ffee" shows that
    // the recorded value is stored as given. In "live-repo" the first commit is "c0ffee" and the
    // latest is head. "scan-new" has the same folder but is historical, so both are "c0ffee". In
    // "scan-fills-none" the live call finds no repository and leaves both NULL, then the scan
    // fills both with "beef".
    const Case cases[] = {
        {"live-repo", work.string(), {{false, "c0ffee"}}, "c0ffee", head},
        {"live-plain", (root() / "plain").string(), {{false, "c0ffee"}}, "c0ffee", "c0ffee"},
        {"live-no-cwd", std::nullopt, {{false, "c0ffee"}}, "c0ffee", "c0ffee"},
        {"live-none", work.string(), {{false, std::nullopt}}, head, head},
        {"scan-new", work.string(), {{true, "c0ffee"}}, "c0ffee", "c0ffee"},
        {"scan-keeps-stored", work.string(), {{true, "c0ffee"}, {true, "beef"}}, "c0ffee", "c0ffee"},
        {"scan-fills-none", (root() / "plain").string(), {{false, std::nullopt}, {true, "beef"}}, "beef", "beef"},
        // A row that has no first commit yet takes the recorded one, not HEAD.
        {"live-fills-first", (root() / "plain").string(), {{false, std::nullopt}, {false, "c0ffee"}}, "c0ffee",
         "c0ffee"},
    };
    for (const auto& c : cases) {
        const fs::path file = transcript(c.session_id, c.cwd, {"2025-01-02T10:00:00Z"});
        // The recordings run in order on one unchanged file, so a difference in the row can come
        // only from the arguments and from what the previous recording stored.
        for (const auto& recording : c.recordings) {
            ASSERT_TRUE(insert_session_immediately({.provider = "codex", .project_name = "p",
                                                    .session_id = c.session_id, .file_path = file,
                                                    .is_historical = recording.historical,
                                                    .git_commit = recording.commit})
                            .has_value())
                << c.session_id;
        }
        const Row r = row(c.session_id);
        EXPECT_EQ(r.at("first_commit_hash"), c.first) << c.session_id;
        EXPECT_EQ(r.at("latest_commit_hash"), c.latest) << c.session_id;
    }
}

// The working folder of old history is often gone: the session is still linked to a project.
TEST_F(RecordSession, GoneWorkingFolderLinksAGenericProject) {
    // The folder is never created. Its last component alone gives the project name, "worktree-9",
    // and the path is still stored as the session's cwd.
    const std::string gone = (root() / "deleted" / "worktree-9").string();
    const fs::path file = transcript("orphan", gone, {"2025-01-02T10:00:00Z", "9999-12-31T23:59:59.999Z"});
    ASSERT_TRUE(record("orphan", file, true).has_value());
    const Row r = row("orphan");
    EXPECT_EQ(r.at("project_name"), "worktree-9");
    EXPECT_EQ(r.at("cwd"), gone);
    EXPECT_EQ(r.at("git_branch"), "NULL");
    EXPECT_EQ(query("SELECT name || ' ' || type || ' ' || IFNULL(github_repo, '-') FROM projects"),
              std::vector<std::string>{"worktree-9 generic -"});
    // The far-future last line is no end: the end is the start, not a wrapped year.
    EXPECT_EQ(r.at("duration_ms"), "0");
    EXPECT_EQ(r.at("session_end_time"), r.at("session_start_time"));
    EXPECT_NE(log_of("database").find("⚠ Ignored timestamp 9999-12-31T23:59:59.999Z"), std::string::npos);
}

// Missing timing must never stop a session from being recorded. Three causes are covered: a file
// without lines, lines whose timestamps cannot be read, and a file that does not exist.
TEST_F(RecordSession, FilesWithoutTiming) {
    const fs::path empty = root() / ".tessaroke/sessions/claude-code/p/empty.jsonl";
    write_file(empty, "");
    ASSERT_TRUE(record("empty", empty).has_value());
    EXPECT_EQ(row("empty").at("session_start_time"), "NULL");
    EXPECT_NE(log_of("database").find("⚠ No lines found in file for timing extraction"), std::string::npos);

    // Neither value is a full date and time, so both lines count as untimed and the duration stays
    // NULL instead of becoming 0.
    const fs::path untimed = transcript("untimed", std::nullopt, {"yesterday", "10:00"});
    ASSERT_TRUE(record("untimed", untimed).has_value());
    EXPECT_EQ(row("untimed").at("duration_ms"), "NULL");
    EXPECT_NE(log_of("claude-code").find("💾 Session untimed saved to local database | No timing data extracted"),
              std::string::npos);

    // An unreadable file is still recorded, with both warnings.
    ASSERT_TRUE(record("gone", root() / "gone.jsonl").has_value());
    EXPECT_EQ(row("gone").at("file_name"), "gone.jsonl");
    EXPECT_NE(log_of("database").find("⚠ Failed to read file for timing extraction: "), std::string::npos);
    EXPECT_NE(log_of("claude-code").find("will save session without timing data"), std::string::npos);
}

// Recording reads a canonical file from its two ends; where the deciding lines lie far from
// them, or a line crosses the first read, the row must still be what the whole content gives.
TEST_F(RecordSession, LongFilesAreRecordedAsTheirWholeContentSays) {
    const std::string padding(300 * 1024, 'x');
    const auto line = [](const std::string& fields) { return "{" + fields + "}"; };
    // A line of valid JSON, a little over 300 KiB long, with neither a cwd nor a timestamp. It
    // pushes the lines that matter away from the ends of the file without deciding anything
    // itself.
    const auto pad = [&](int n) { return line(R"("uuid":")" + std::to_string(n) + R"(","pad":")" + padding + "\""); };
    const std::string cwd = R"("cwd":"/work/far")";
    const std::string first = R"("timestamp":"2025-06-01T10:00:00Z")";
    const std::string last = R"("timestamp":"2025-06-01T11:30:00.250Z")";
    // Sixty lines put the line with the cwd at position 61, past the fifty that are searched for a
    // working folder. Timing has no such limit, so that line still gives the start.
    std::string many_short;
    for (int i = 0; i < 60; ++i) {
        many_short += line(R"("uuid":")" + std::to_string(i) + "\"") + "\n";
    }
    // In the first case the start lies behind one long line and the end behind another: 10:00:00
    // to 11:30:00.250, which is 5400250 ms. With a single timestamp in the file, start and end are
    // the same moment and the duration is 0.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"working folder and start after a long first line",
         pad(0) + "\n" + line(cwd + "," + first) + "\n" + pad(1) + "\n" + line(last)},
        {"end before a long last line", line(cwd + "," + first) + "\n" + line(last) + "\n" + pad(2)},
        {"only one timestamp, at the head of a long file", line(cwd + "," + first) + "\n" + pad(3) + "\n" + pad(4)},
        {"working folder past the fiftieth line is not taken", many_short + line(cwd + "," + first) + "\n" + pad(5)},
        {"carriage returns before the line feeds", pad(6) + "\r\n" + line(cwd + "," + first) + "\r\n" + line(last)},
        {"no timestamp anywhere", pad(7) + "\n" + line(cwd) + "\n" + pad(8)},
    };
    for (const auto& c : cases) {
        // The position in the array gives each case its own id, long-0, long-1 and so on. This
        // needs `c` to be a reference, since the address of a copy would not lie in the array.
        const std::string id = std::string("long-") + std::to_string(&c - cases);
        const fs::path path = root() / ".tessaroke/sessions/claude-code/p" / (id + ".jsonl");
        write_file(path, c.content);
        // Recorded as historical, so no repository is looked for and /work/far need not exist.
        ASSERT_TRUE(record(id, path, true).has_value()) << c.name;
        const Row recorded = row(id);
        // The expected values come from the functions that take the whole content, not from
        // constants. What is checked is that reading from the ends agrees with them, and a change
        // to those functions moves both sides of the comparison.
        const auto cwd_expected = providers::common::canonical_path::extract_cwd_from_canonical_content(c.content);
        EXPECT_EQ(recorded.at("cwd"), cwd_expected.value_or("NULL")) << c.name;
        const auto timing = extract_session_timing(c.content);
        const auto millis = [](auto time) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
        };
        EXPECT_EQ(recorded.at("session_start_time"), timing ? millis(timing->start) : "NULL") << c.name;
        EXPECT_EQ(recorded.at("session_end_time"), timing ? millis(timing->end) : "NULL") << c.name;
        EXPECT_EQ(recorded.at("duration_ms"), timing ? std::to_string(timing->duration_ms) : "NULL") << c.name;
    }
}

// The facts a scan takes from the ends its writer kept are those a read of the written file
// gives, however the file was written in pieces, wherever the deciding lines lie.
TEST_F(RecordSession, FactsKeptWhileWritingAreThoseOfTheWrittenFile) {
    // Unlike the helper of the same name in the test before, this one ends each line with a line
    // feed.
    const auto line = [](const std::string& fields) { return "{" + fields + "}\n"; };
    // The line is `bytes` plus 11 long: eight characters before the filling, then the closing
    // quote, the brace and the line feed.
    const auto pad = [&](std::size_t bytes) { return line(R"("pad":")" + std::string(bytes, 'x') + "\""); };
    const std::string cwd = R"("cwd":"/work/kept")";
    const std::string first = R"("timestamp":"2025-06-01T10:00:00Z")";
    const std::string last = R"("timestamp":"2025-06-01T11:30:00.250Z")";
    // The paddings are sized from this constant, so the timed lines keep their places relative to
    // the kept ends if it is changed.
    constexpr std::size_t kept = canonical_sink::KeptEnds::kBytes;
    const std::string at_tail_cut = line(last);
    // For the line at the tail's cut, the filling is kept - size - 12 and its line adds 11, so the
    // timed line and the padding make kept - 1 bytes together. The last `kept` bytes of the
    // content thus begin with the line feed just before the timed line. Change the helper's fixed
    // text and the 12 has to change with it.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one timed line", line(cwd + "," + first)},
        {"a torn last line", line(cwd + "," + first) + line(last) + R"({"timestamp":"2025-06-01T12)"},
        {"no timestamp", line(cwd) + pad(100)},
        {"timed lines only far inside", pad(3 * kept) + line(cwd + "," + first) + line(last) + pad(3 * kept)},
        {"start at the head, end far inside", line(cwd + "," + first) + pad(kept) + line(last) + pad(2 * kept)},
        {"the last timed line starts at the tail's cut",
         line(cwd + "," + first) + pad(2 * kept) + at_tail_cut + pad(kept - at_tail_cut.size() - 12)},
        {"a bad byte in the head", line(cwd + "," + first) + "\xff\n" + line(last)},
        {"a bad byte only between the ends", line(cwd + "," + first) + pad(kept) + "\xff\n" + pad(kept) + line(last)},
        {"carriage returns", line(cwd + "," + first) + "\r\n" + line(last) + "\r\n"},
    };
    // Turns facts and errors alike into one string. A single comparison then covers emptiness,
    // folder and timing, and where one way fails the other must fail with the same message.
    const auto text = [](const Result<CanonicalFacts>& facts) {
        if (!facts) {
            return "error: " + facts.error();
        }
        const auto millis = [](auto time) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
        };
        return fmt::format("empty={} cwd={} timing={}", facts->empty, facts->cwd.value_or("none"),
                           facts->timing ? millis(facts->timing->start) + ".." + millis(facts->timing->end) + " " +
                                               std::to_string(facts->timing->duration_ms)
                                         : "none");
    };
    for (const auto& c : cases) {
        // Pieces of 7 bytes cut through keys, values and line ends, 4096 makes moderate cuts, and
        // 1 MiB hands over small contents in one write.
        for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
            // The session is the same each round, so every commit goes to the same canonical path,
            // and the file read below must be the one just written.
            auto writer = canonical_sink::open_canonical_transcript("claude-code", std::string("/work/kept"), "kept");
            ASSERT_TRUE(writer.has_value()) << writer.error();
            // The last piece may be shorter, since substr stops at the end. For the empty case
            // nothing is written at all, and the commit must still succeed.
            for (std::size_t at = 0; at < c.content.size(); at += piece) {
                ASSERT_TRUE(writer->write(std::string_view(c.content).substr(at, piece)).has_value());
            }
            auto written = writer->commit();
            ASSERT_TRUE(written.has_value()) << written.error();
            // Without this check a writer that kept no ends would pass unnoticed, because both
            // sides below would then read the file.
            ASSERT_TRUE(written->ends.has_value());
            // Leaving out the ends in the second call forces a read of the file, so facts from
            // memory are compared with facts from disk.
            EXPECT_EQ(text(canonical_facts(*written)), text(canonical_facts({written->path, written->size, std::nullopt})));
        }
    }
}

// The "saved" line stands for a row that is in the database: a batch that rolls back writes
// its failure instead.
TEST_F(RecordSession, HistoricalSessionsAreLoggedSavedOnlyOnceTheirBatchCommits) {
    // The batch that commits runs first, before the trigger exists, and the trigger fires only for
    // the id "doomed".
    for (const bool doomed : {false, true}) {
        SCOPED_TRACE(doomed ? "the batch rolls back" : "the batch commits");
        const std::string id = doomed ? "doomed" : "kept";
        if (doomed) {
            // A deferred foreign key is checked only at the commit, which then fails.
            ASSERT_TRUE(own_->execute_batch(
                "CREATE TABLE parents (id TEXT PRIMARY KEY);"
                "CREATE TABLE orphans (parent TEXT REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);"
                "CREATE TRIGGER doom AFTER INSERT ON agent_sessions WHEN NEW.session_id = 'doomed' "
                "BEGIN INSERT INTO orphans VALUES ('none'); END;"));
        }
        session_info::SessionInfo session;
        session.provider = "claude-code";
        session.project_name = "p";
        session.session_id = id;
        session.file_path = transcript(id, std::nullopt, {"2025-01-02T10:00:00Z"});
        std::vector<std::string> refusals;
        // The third argument is called to report progress, the fourth once for each session that
        // is not recorded, with the reason.
        const auto outcome = record_historical_sessions(
            "claude-code", {session}, [](std::uint64_t) {},
            [&](const session_info::SessionInfo&, const std::string& error) { refusals.push_back(error); });
        const bool saved = log_of("claude-code").find("💾 Session " + id + " saved to local database") !=
                           std::string::npos;
        EXPECT_EQ(saved, !doomed);
        // The count must follow the commit: the doomed row was inserted for a moment, yet it
        // counts as refused and not as inserted.
        EXPECT_EQ(outcome.inserted, doomed ? 0u : 1u);
        EXPECT_EQ(refusals.size(), doomed ? 1u : 0u);
        EXPECT_EQ(query("SELECT session_id FROM agent_sessions WHERE session_id = '" + id + "'").size(),
                  doomed ? 0u : 1u);
    }
}

// Another program holding the database's write lock is waited for once, not once per session:
// every session is refused with a reason that names the lock, and nothing is written.
TEST_F(RecordSession, ALockHeldElsewhereRefusesTheScanAtOnceNamingIt) {
    std::vector<session_info::SessionInfo> sessions;
    for (const char* id : {"l1", "l2", "l3", "l4"}) {
        session_info::SessionInfo session;
        session.provider = "claude-code";
        session.project_name = "p";
        session.session_id = id;
        session.file_path = transcript(id, std::nullopt, {"2025-01-02T10:00:00Z"});
        sessions.push_back(std::move(session));
    }
    // The transcripts are already written, so only the database stands in the way. own_ plays the
    // other program, because an exclusive transaction on one connection keeps the others out.
    ASSERT_TRUE(own_->execute_batch("BEGIN EXCLUSIVE"));
    std::vector<std::string> refusals;
    std::uint64_t looked_at = 0;
    const auto outcome = record_historical_sessions(
        "claude-code", sessions, [&](std::uint64_t) { ++looked_at; },
        [&](const session_info::SessionInfo&, const std::string& error) { refusals.push_back(error); });
    // Lets go of the lock before any check runs, so a failing check cannot leave it held.
    ASSERT_TRUE(own_->execute_batch("ROLLBACK"));

    EXPECT_EQ(outcome.inserted, 0u);
    EXPECT_EQ(outcome.unrecorded, sessions.size());
    EXPECT_EQ(looked_at, sessions.size()) << "the progress still reaches the last session";
    // All four sessions get the same text, although the lock is not tried anew for each of them.
    EXPECT_EQ(refusals, std::vector<std::string>(sessions.size(),
                                                 "The database is locked by another program: database is locked"));
    EXPECT_EQ(outcome.first_error, refusals.front());
    EXPECT_EQ(query("SELECT count(*) FROM agent_sessions"), std::vector<std::string>{"0"});
}

// Sessions of a folder whose project the batch has linked already go in linked; each ends up as
// linking it alone would leave it, and so does the project's row. The one already recorded in
// another project is updated and moved.
TEST_F(RecordSession, HistoricalSessionsOfOneFolderAreAllLinkedToItsProject) {
    const fs::path a = root() / "work" / "a";
    const fs::path b = root() / "work" / "b";
    const fs::path c = root() / "work" / "c";
    for (const auto& folder : {a, b, c}) {
        fs::create_directories(folder);
    }
    // Gives "moved" a row and a project in c. The transcript written for it further down has the
    // same path but names a, so the batch finds a known session with a new folder.
    ASSERT_TRUE(record("moved", transcript("moved", c.string(), {"2025-01-02T09:00:00Z"})).has_value());
    // The folders alternate, so a project linked earlier is needed again after another came
    // between: a2 and a3 come back to a after b1 and b2. "moved" joins a once a1 has already
    // linked it.
    const std::vector<std::pair<std::string, fs::path>> found = {
        {"a1", a}, {"b1", b}, {"a2", a}, {"moved", a}, {"b2", b}, {"a3", a}};
    std::vector<session_info::SessionInfo> sessions;
    for (const auto& [id, folder] : found) {
        session_info::SessionInfo session;
        session.provider = "claude-code";
        session.project_name = "given-name";
        session.session_id = id;
        session.file_path = transcript(id, folder.string(), {"2025-01-02T10:00:00Z"});
        sessions.push_back(std::move(session));
    }
    const auto outcome = record_historical_sessions(
        "claude-code", sessions, [](std::uint64_t) {},
        [](const session_info::SessionInfo& session, const std::string& error) {
            ADD_FAILURE() << session.session_id << ": " << error;
        });
    // All six are counted, including "moved", which already had a row and was only updated.
    EXPECT_EQ(outcome.inserted, found.size());
    const std::string log = log_of("claude-code");
    for (const auto& [id, folder] : found) {
        SCOPED_TRACE(id);
        const Row stored = row(id);
        // Exactly one project may exist for each folder, however many sessions share it.
        const auto project = query("SELECT id || ' ' || name FROM projects WHERE cwd = '" + folder.string() + "'");
        ASSERT_EQ(project.size(), 1u);
        EXPECT_EQ(stored.at("project_id") + " " + stored.at("project_name"), project[0]);
        EXPECT_NE(log.find("📁 Session " + id + " linked to project " + stored.at("project_name")), std::string::npos);
    }
    // Each project was refreshed no earlier than the last session linked to it was written.
    EXPECT_EQ(query("SELECT count(*) FROM projects p WHERE p.updated_at < "
                    "(SELECT max(uploaded_at) FROM agent_sessions s WHERE s.project_id = p.id)"),
              std::vector<std::string>{"0"});
}

// Attaching the project and naming the session are one statement: its failure is both steps'.
TEST_F(RecordSession, AFailedProjectLinkReportsTheNameAsNotSet) {
    const fs::path work = root() / "work" / "app";
    fs::create_directories(work);
    // The trigger fires on any update that sets project_id and aborts the whole statement.
    // Inserting the row is not affected, so only the linking step fails.
    ASSERT_TRUE(own_->execute_batch(
        "CREATE TRIGGER refuse_link BEFORE UPDATE OF project_id ON agent_sessions "
        "BEGIN SELECT RAISE(ABORT, 'links are refused'); END;"));
    // A failed link is a warning in the log and not an error: the session itself is recorded and
    // the call succeeds.
    ASSERT_TRUE(record("unlinked", transcript("unlinked", work.string(), {"2025-01-02T10:00:00Z"})).has_value());
    const std::string log = log_of("claude-code");
    EXPECT_NE(log.find("⚠ Failed to attach session to project: links are refused"), std::string::npos) << log;
    EXPECT_NE(log.find("⚠ Failed to update session project_name: links are refused"), std::string::npos) << log;
    // The row was inserted with the caller's name, and the project's name "app" would have come
    // with the link, so the name stays as given.
    EXPECT_EQ(row("unlinked").at("project_name"), "given-name");
}

TEST_F(RecordSession, FileNameThatIsNotUtf8) {
    // The byte 0xff never occurs in UTF-8. Such a name cannot be stored as text, so a fixed name
    // takes its place and the session is still recorded.
    const fs::path file = root() / "odd\xff.jsonl";
    write_file(file, "");
    ASSERT_TRUE(record("odd", file).has_value());
    EXPECT_EQ(row("odd").at("file_name"), "unknown.jsonl");
}

TEST_F(RecordSession, NoDatabaseIsTheCallersError) {
    // Takes away what SetUp prepared for the recording code; own_ is a separate connection and
    // stays open. The recording must then return an error to its caller and not report success.
    database::reset_for_tests();
    const fs::path file = transcript("s", std::nullopt, {"2025-01-02T10:00:00Z"});
    const auto recorded = record("s", file);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error(), "Query is not read-only");
}

// Needs no database or home, since extract_session_timing works on text alone.
TEST(SessionTiming, FirstAndLastTimestampedLines) {
    struct Case {
        const char* name;
        std::string content;
        // Empty when no line has a usable timestamp, which is different from 0, the result when a
        // single line is both first and last.
        std::optional<std::int64_t> duration;
    };
    // Position in the text decides, not the earlier time: 10:00:05 followed by 10:00:00 gives
    // -5000. Offsets are applied first, so 12:00:00+02:00 is 10:00:00Z and the next line,
    // 10:00:01Z, gives 1000. A signed 64-bit count of nanoseconds from 1970 reaches from 21
    // September 1677 to 11 April 2262: the two edge cases lie just inside, the years 1600 and 9999
    // outside. Skipping the line of 1600 leaves one usable line, hence 0.
    const Case cases[] = {
        {"Simple", "{\"timestamp\":\"2025-01-02T10:00:00Z\"}\n{\"timestamp\":\"2025-01-02T10:05:30.250Z\"}", 330250},
        {"OffsetsConverted", "{\"timestamp\":\"2025-01-02T12:00:00+02:00\"}\n{\"timestamp\":\"2025-01-02T10:00:01Z\"}", 1000},
        {"EndBeforeStart", "{\"timestamp\":\"2025-01-02T10:00:05Z\"}\r\n{\"timestamp\":\"2025-01-02T10:00:00Z\"}\r\n", -5000},
        {"UnusableLinesSkipped",
         "not json\n{\"timestamp\":5}\n{\"timestamp\":\"2025-01-02T10:00:00Z\"}\n{\"timestamp\":\"nope\"}\n[1]", 0},
        {"None", "{\"a\":1}\n", std::nullopt},
        // Times the clock cannot hold would wrap into another century: such lines count as untimed.
        {"YearBeyondTheClock",
         "{\"timestamp\":\"2025-01-02T10:00:00Z\"}\n{\"timestamp\":\"9999-12-31T23:59:59.999Z\"}", 0},
        {"YearBeforeTheClock",
         "{\"timestamp\":\"1600-01-01T00:00:00Z\"}\n{\"timestamp\":\"2025-01-02T10:00:01Z\"}", 0},
        {"OnlyTimesBeyondTheClock", "{\"timestamp\":\"9999-12-31T23:59:59.999Z\"}", std::nullopt},
        {"EarlyEdgeStillHeld",
         "{\"timestamp\":\"1677-09-22T00:00:00Z\"}\n{\"timestamp\":\"1677-09-22T00:00:01Z\"}", 1000},
        {"LateEdgeStillHeld",
         "{\"timestamp\":\"2262-04-11T00:00:00Z\"}\n{\"timestamp\":\"2262-04-11T00:00:01Z\"}", 1000},
    };
    for (const auto& c : cases) {
        const auto timing = extract_session_timing(c.content);
        // Must stop the test on a mismatch, because the checks below dereference both optionals.
        ASSERT_EQ(timing.has_value(), c.duration.has_value()) << c.name;
        if (timing) {
            EXPECT_EQ(timing->duration_ms, *c.duration) << c.name;
            // The duration is stored beside the two times, so it has to agree with their
            // difference, also when that is negative.
            EXPECT_EQ(timing->end - timing->start, std::chrono::milliseconds(*c.duration)) << c.name;
        }
    }
}

}  // namespace
}  // namespace tessaroke::providers::common::db_helpers
