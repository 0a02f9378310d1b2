/*
 * Checks how Gemini sessions are tied to the folders they ran in, how project folders are listed
 * and named, and how a session file gets its id. The inference tests build a session as JSON text,
 * parse it and ask for the folder whose hash they computed themselves, so those folders need not
 * exist. The project tests write a .gemini tree under a temporary home and scan it; a scan also
 * leaves what it resolved in a registry file, so the order of writing, scanning and loading
 * matters there. The id tests read single files and need no scan before them.
 */
#include "providers/gemini/utils.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/gemini/registry.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::providers::gemini::utils {
namespace {

using Path = std::filesystem::path;
using tessaroke::testing::read_file;
using tessaroke::testing::TempHome;
using tessaroke::testing::write_file;

// Both arguments are spliced in as raw JSON: messages is a comma-separated list of objects or
// empty, and extra_header must begin with its own comma. The projectHash stays a fixed "h",
// because the tests pass the hash to look for as a separate argument.
parser::GeminiSession session_with(const std::string& messages, const std::string& extra_header = "") {
    auto session = parser::parse_session(R"({"sessionId":"s","projectHash":"h","startTime":"a","lastUpdated":"b")" +
                                         extra_header + R"(,"messages":[)" + messages + "]}");
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // session that parsed.
    EXPECT_TRUE(session.has_value()) << session.error();
    // After a failed parse an empty session is returned, so the caller goes on without reading a
    // value that is not there.
    return session ? *session : parser::GeminiSession{};
}

// dump() adds the quotes and the escapes, so a case can hold backslashes and quotes as plain text:
// C:\work goes in as "C:\\work" and parsing gives back C:\work.
std::string text_message(const std::string& content) {
    return R"({"id":"m","timestamp":"t","type":"user","content":)" + nlohmann::json(content).dump() + "}";
}

TEST(GeminiInference, FindsTheWorkingFolderByItsHash) {
    struct Case {
        const char* name;
        std::string messages;
        std::string folder;  // whose hash the session holds
        std::optional<std::string> expected;
    };
    const std::string app = "/Users/me/app";
    // A word of the text is hashed as it stands, then its parent folders in turn:
    // /Users/me/app/src/main.rs, then /Users/me/app/src, then /Users/me/app, which matches. With a
    // comma stuck to the word, the tries are "/Users/me/app," and then /Users/me, and neither has
    // the wanted hash. A line needs a marking path before its other words count: /tmp/scratch is
    // tried when /home/u/app stands beside it, and not when it stands alone.
    const std::vector<Case> cases{
        {"an ancestor of a path in the text", text_message("edited /Users/me/app/src/main.rs today"), app, app},
        {"a trailing slash is hashed with it, then the parent", text_message("at /Users/me/app/ now"), app,
         std::nullopt},
        {"a quote in front is no candidate", text_message("at \"/Users/me/app"), app, std::nullopt},
        {"a backtick in front is no candidate", text_message("at `/Users/me/app"), app, std::nullopt},
        {"a trailing comma is tried with it first", text_message("at /Users/me/app, then"), app, std::nullopt},
        {"only the text after ---", text_message("read /home/u/app --- done"), "/home/u/app", std::nullopt},
        {"--- at the start", text_message("--- /home/u/app/x.py"), "/home/u/app", "/home/u/app"},
        {"any slash word on a marked line", text_message("see /tmp/scratch and /home/u/app"), "/tmp/scratch",
         "/tmp/scratch"},
        {"an unmarked line gives nothing", text_message("see /tmp/scratch"), "/tmp/scratch", std::nullopt},
        {"a drive path is hashed whole", text_message("in C:\\work\\app"), "C:\\work\\app", "C:\\work\\app"},
        {"tool arguments before the text",
         R"({"id":"m","timestamp":"t","type":"gemini","content":"/home/u/other","toolCalls":[{"id":"c","name":"n","args":{"path":"/e","paths":["/c",5,"/d"],"absolute_path":"/a/b"}}]})",
         "/a", "/a"},
        {"arguments named as today's tools name them",
         R"({"id":"m","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","args":{"dir_path":"/home/u/app/src"}}]})",
         "/home/u/app", "/home/u/app"},
        {"arguments that are a string give nothing",
         R"({"id":"m","timestamp":"t","type":"gemini","content":"","toolCalls":[{"id":"c","name":"n","args":"/home/u/app"}]})",
         "/home/u/app", std::nullopt},
        {"a thought's description is searched",
         R"({"id":"m","timestamp":"t","type":"gemini","content":"","thoughts":[{"subject":"s","description":"open /home/u/app/a","timestamp":"t"}]})",
         "/home/u/app", "/home/u/app"},
        {"a thought's subject is not",
         R"({"id":"m","timestamp":"t","type":"gemini","content":"","thoughts":[{"subject":"/home/u/app/a","description":"","timestamp":"t"}]})",
         "/home/u/app", std::nullopt},
        {"no messages", "", "/home/u/app", std::nullopt},
    };
    for (const auto& c : cases) {
        // The folder to find is given by the hash passed here, and the answer is the spelling of
        // the candidate that matched. When no candidate leads to it the result is nullopt, not an
        // error.
        EXPECT_EQ(infer_cwd_from_session(session_with(c.messages), project_hash_of(c.folder)), c.expected) << c.name;
    }
    // Upper-case digits never match.
    std::string upper = project_hash_of("/home/u/app");
    for (auto& ch : upper) {
        // toupper is undefined for a negative char, hence the step through unsigned char. Decimal
        // digits stay as they are; the letters of the hash change.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The text names the folder itself, so the case of the letters is what keeps the hash from
    // matching.
    EXPECT_EQ(infer_cwd_from_session(session_with(text_message("/home/u/app")), upper), std::nullopt);
}

TEST(GeminiInference, RecordedRootAndWorkspaceFoldersComeFirst) {
    // The message leads to /home/u/other and its parents, none of which is /home/u/app. The match
    // has to come from the directories entry /home/u/app/pkg, whose parent is tried just as for a
    // path in the text.
    const auto session = session_with(text_message("/home/u/other/x"), R"(,"directories":["/home/u/app/pkg"])");
    const std::string hash = project_hash_of("/home/u/app");
    EXPECT_EQ(infer_cwd_from_session(session, hash), "/home/u/app");
    EXPECT_EQ(infer_cwd_from_session(session, hash, std::string("/home/u/app")), "/home/u/app");
    // A recorded root whose hash is another is not taken.
    EXPECT_EQ(infer_cwd_from_session(session_with(""), hash, std::string("/home/v/app")), std::nullopt);
}

TEST(GeminiInference, CandidatesKeepTheirOrderAndSpelling) {
    EXPECT_EQ(extract_candidate_paths_from_content("a /home/u/x, `/home/u/y\r\nC:\\ and C:\\w\nC:\\w --- /Users/q\n"),
              (std::vector<std::string>{"/home/u/x,", "C:\\w", "/Users/q"}));
    // A no-break space splits words as a plain space does. The rest, /z, is taken too because
    // /Users/ has marked the line.
    EXPECT_EQ(extract_candidate_paths_from_content("--- /Users/q\u00a0/z\n"),
              (std::vector<std::string>{"/Users/q", "/z"}));
    // The drive rule counts characters: a letter of two bytes still makes a candidate, and
    // "C:\\" alone is too short.
    EXPECT_EQ(extract_candidate_paths_from_content("C:\\ \u00e9:\\work\\app \u00e9:\\\n"),
              (std::vector<std::string>{"\u00e9:\\work\\app"}));
}

TEST(GeminiProjectName, IsTheLastComponent) {
    // A trailing slash or a final dot does not hide the name. A path ending in .. is not resolved
    // to the folder it means: it has no name and gives the same error as the root and the empty
    // path.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/home/u/app", "app"}, {"/home/u/app/", "app"},    {"/home/u/app/.", "app"},
        {"/", std::nullopt},    {"/home/..", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        const auto name = get_project_name_from_path(path);
        // The result carries an error on failure, so it is turned into an optional to compare with
        // the table, and the error text is checked apart.
        EXPECT_EQ(name ? std::optional(*name) : std::nullopt, expected) << path;
        if (!name) {
            EXPECT_EQ(name.error(), "Could not extract project name from path");
        }
    }
    // The fallback keeps the first eight characters, so 2bf7c3a66bb6 loses its last four. A
    // shorter name stays whole, as äpp does below.
    EXPECT_EQ(fallback_project_name("2bf7c3a66bb6"), "gemini-2bf7c3a6");
    EXPECT_EQ(fallback_project_name("äpp"), "gemini-äpp");
}

// GoogleTest builds a new fixture object for every test, so each has its own temporary home, and a
// registry saved by one test cannot name a project in another.
class GeminiProjects : public ::testing::Test {
protected:
    Path gemini() const { return home_.root() / ".gemini"; }
    Path registry_file() const { return home_.data() / "providers" / "gemini-code-projects.json"; }
    // The hash goes in as it is, so a test may pass a word that is no hash; the content is escaped
    // by text_message.
    static std::string session_json(const std::string& hash, const std::string& content) {
        return R"({"sessionId":"s","projectHash":")" + hash + R"(","startTime":"a","lastUpdated":"b","messages":[)" +
               text_message(content) + "]}";
    }
    TempHome home_;
};

TEST_F(GeminiProjects, ListsSlugAndHashFoldersWithTheirNames) {
    const std::string hash = project_hash_of("/home/u/app");
    // The folder is named by the hash of /home/u/app and the session's text holds a path below
    // that folder, which is how this project gets the name app.
    write_file(gemini() / "tmp" / hash / "chats" / "session-1.json", session_json(hash, "in /home/u/app/x"));
    write_file(gemini() / "tmp" / "app" / ".project_root", "/home/u/app");
    // This log is empty and offers no path; the slug folder gets its working folder from
    // .project_root alone.
    write_file(gemini() / "tmp" / "app" / "chats" / "session-2.jsonl", "");
    write_file(gemini() / "tmp" / "nochats" / "x", "");
    // No path in this session has the hash "elsewhere", so the folder is still listed, but under
    // its fallback name.
    write_file(gemini() / "tmp" / "other" / "chats" / "session-3.json", session_json("elsewhere", "/home/u/q"));
    // A folder named bin is left out although it holds a chats folder, and so is the plain file
    // below. The folder nochats, which has no chats, is listed.
    std::filesystem::create_directories(gemini() / "tmp" / "bin" / "chats");
    write_file(gemini() / "tmp" / "plain-file", "");

    const auto projects = scan_projects((gemini()).string());
    ASSERT_TRUE(projects.has_value()) << projects.error();
    // Keyed by path because names repeat: the hash folder and the slug folder are both called app.
    // The map also frees the check from the order of the listing.
    std::map<std::string, std::string> by_path;
    for (const auto& project : *projects) {
        by_path[project.path] = project.name;
        EXPECT_TRUE(project.last_modified.ends_with("+00:00")) << project.last_modified;
    }
    EXPECT_EQ(by_path, (std::map<std::string, std::string>{
                           {hash, "app"}, {"app", "app"}, {"nochats", "gemini-nochats"}, {"other", "gemini-other"}}));

    // What was resolved is cached; the fallbacks are not.
    auto registry = registry::GeminiProjectRegistry::load();
    ASSERT_TRUE(registry.has_value()) << registry.error();
    EXPECT_EQ(registry->projects.size(), 2u);
    EXPECT_EQ(registry->projects.at("app").cwd, "/home/u/app");
    EXPECT_EQ(registry->projects.at(hash).name, "app");
    EXPECT_EQ(tessaroke::testing::mode_of(registry_file()), 0600u);

    // The next listing takes the name from the registry, sessions gone or not.
    std::filesystem::remove_all(gemini() / "tmp" / hash / "chats");
    const auto again = scan_projects(gemini().string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 4u);
}

// A home folder that does not exist is an error, while a home without tmp simply has no projects:
// the result is an empty list, and no registry is written.
TEST_F(GeminiProjects, MissingHomeAndMissingTmp) {
    const auto missing = scan_projects((home_.root() / "nowhere").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Gemini home directory not found: " + (home_.root() / "nowhere").string());
    std::filesystem::create_directories(gemini());
    const auto empty = scan_projects("~/.gemini");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(std::filesystem::exists(registry_file()));
}

TEST_F(GeminiProjects, AnUnreadableRegistryIsRebuilt) {
    // The file is this program's own: a repeated key makes it as unreadable as a missing one.
    for (const char* text : {R"({"projects":{"app":{"cwd":"/x","name":"x"}}})",
                             R"({"projects":{"app":{"cwd":"/x","cwd":"/y","name":"x","lastSeen":"t"}}})"}) {
        write_file(registry_file(), text);
        // The first text lacks lastSeen and the second gives cwd twice. Both fail to load instead
        // of being read in part.
        EXPECT_FALSE(registry::GeminiProjectRegistry::load().has_value()) << text;
    }
    // The second broken text is still in place when the scan runs. The scan has to go on past the
    // failed load, read the root again and write a new file, so neither /x nor /y survives.
    write_file(gemini() / "tmp" / "app" / ".project_root", "/home/u/app");
    const auto projects = scan_projects(gemini().string());
    ASSERT_TRUE(projects.has_value()) << projects.error();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ(projects->front().name, "app");
    auto registry = registry::GeminiProjectRegistry::load();
    ASSERT_TRUE(registry.has_value()) << registry.error();
    EXPECT_EQ(registry->projects.at("app").cwd, "/home/u/app");
}

TEST_F(GeminiProjects, RegistryFileFormat) {
    write_file(registry_file(),
               R"({"projects":{"h1":{"cwd":"/a","name":"a","lastSeen":"2026-01-01T00:00:00+00:00","x":1}},"y":2})");
    // Opened to everyone first, so that 0600 afterwards shows the mode is set by save() and not
    // kept from the old file.
    std::filesystem::permissions(registry_file(), std::filesystem::perms::all);
    auto registry = registry::GeminiProjectRegistry::load();
    ASSERT_TRUE(registry.has_value()) << registry.error();
    ASSERT_TRUE(registry->save().has_value());
    // The unknown members x and y are gone, the known ones stand in the order cwd, name, lastSeen,
    // and no line break ends the file. A change in layout fails this byte comparison.
    EXPECT_EQ(
        read_file(registry_file()),
        "{\n  \"projects\": {\n    \"h1\": {\n      \"cwd\": \"/a\",\n      \"name\": \"a\",\n      \"lastSeen\": "
        "\"2026-01-01T00:00:00+00:00\"\n    }\n  }\n}");
    EXPECT_EQ(tessaroke::testing::mode_of(registry_file()), 0600u);

    registry->update_project("h1", "/b", "b");
    EXPECT_EQ(registry->projects.at("h1").cwd, "/b");
    // The update stamps the entry with a new time besides replacing its folder and name.
    EXPECT_NE(registry->projects.at("h1").last_seen, "2026-01-01T00:00:00+00:00");

    // Saving replaces the file: h1 is not merged in. An empty registry still writes its projects
    // object, because load() refuses a file without one.
    ASSERT_TRUE(registry::GeminiProjectRegistry{}.save().has_value());
    EXPECT_EQ(read_file(registry_file()), "{\n  \"projects\": {}\n}");
    for (const auto* bad : {R"({"projects":{"h":{"cwd":"/a","name":"a"}}})", R"({"other":{}})", R"({"projects":[]})"}) {
        write_file(registry_file(), bad);
        EXPECT_FALSE(registry::GeminiProjectRegistry::load().has_value()) << bad;
    }
}

// A session's id is the one its header records, when that can name a file; else the file's stem.
TEST_F(GeminiProjects, SessionIdComesFromTheHeader) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string expected;
    };
    // There is no comma on either side; a case adds those it needs and so decides what stands
    // before and after.
    const std::string hash = R"("projectHash":"h","startTime":"a","lastUpdated":"b")";
    // An id with a slash, such as ../x or a/b, cannot be a single file name, so the stem is used.
    // A log is judged by its first line, while a document may hold its id behind other members,
    // even behind a summary of 70000 characters. A text that ends before its id falls back on the
    // stem as well.
    const std::vector<Case> cases{
        {"legacy document with an id", "session-2025-10-02T09-30-3f2a9c1b.json",
         "{\n  \"sessionId\": \"3f2a9c1b-7d4e\",\n  " + hash + R"(,"messages": []})", "3f2a9c1b-7d4e"},
        {"legacy document without one", "session-2025-10-02T09-30-aaaaaaaa.json", "{" + hash + R"(,"messages":[]})",
         "session-2025-10-02T09-30-aaaaaaaa"},
        {"log with an id", "session-2026-06-01T08-00-3f2a9c1b.jsonl",
         R"({"sessionId":"3f2a9c1b-7d4e",)" + hash + "}\n" + R"({"id":"u","timestamp":"t","type":"user","content":"x"})",
         "3f2a9c1b-7d4e"},
        {"log whose first line is no header", "session-2026-06-01T08-00-bbbbbbbb.jsonl",
         R"({"id":"u","timestamp":"t","type":"user","content":"x"})" "\n",
         "session-2026-06-01T08-00-bbbbbbbb"},
        {"log with a torn header", "session-2026-06-01T08-00-cccccccc.jsonl", R"({"sessionId":"3f2a)",
         "session-2026-06-01T08-00-cccccccc"},
        {"hostile id in a log", "session-2026-06-01T08-00-dddddddd.jsonl", R"({"sessionId":"../x",)" + hash + "}\n",
         "session-2026-06-01T08-00-dddddddd"},
        {"hostile id in a document", "session-2026-06-01T08-00-eeeeeeee.json", R"({"sessionId":"a/b",)" + hash + "}",
         "session-2026-06-01T08-00-eeeeeeee"},
        {"id that is not text", "session-2026-06-01T08-00-ffffffff.jsonl", R"({"sessionId":7,)" + hash + "}\n",
         "session-2026-06-01T08-00-ffffffff"},
        // A document's head is read as far as its id; what comes before it is passed over.
        {"document whose id follows other members", "session-2025-10-02T09-30-11111111.json",
         R"({"summary":"a \"}\" b","extra":{"x":[1,"]}",{"y":null}],"z":-1.5e3},"n":true,"sessionId":"after",)" + hash +
             R"(,"messages":[]})",
         "after"},
        {"document whose id lies past its head", "session-2025-10-02T09-30-22222222.json",
         R"({"summary":")" + std::string(70000, 's') + R"(","sessionId":"far",)" + hash + R"(,"messages":[]})", "far"},
        {"document whose id holds an escape", "session-2025-10-02T09-30-33333333.json",
         R"({"sessionId":"esc\u0061ped",)" + hash + R"(,"messages":[]})", "escaped"},
        {"document cut short before its id", "session-2025-10-02T09-30-44444444.json", R"({"summary":"x",)",
         "session-2025-10-02T09-30-44444444"},
    };
    for (const auto& c : cases) {
        const Path file = gemini() / "tmp/app/chats" / c.file;
        write_file(file, c.content);
        EXPECT_EQ(session_id_of_file(file), c.expected) << c.name;
    }
}

// Today's tool names its files after the session, but only the header holds the whole id.
TEST(GeminiSessionId, RecordedSessionsKeepTheirHeaderIds) {
    const Path chats = Path(TESSAROKE_FIXTURES) / "recorded" / "gemini" / ".gemini/tmp/app/chats";
    EXPECT_EQ(session_id_of_file(chats / "session-2026-12-17T22-41-c086beee.jsonl"),
              "c086beee-12f0-4322-b846-78c01970f1fb");
}

}  // namespace
}  // namespace tessaroke::providers::gemini::utils
