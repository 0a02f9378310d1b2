/*
 * Lays out chat folders in a temporary home and checks how they are found, tied to a working
 * folder, grouped into projects and reported when they cannot be read. A chat lies under the MD5
 * of its working folder, which cannot be turned back into a path, so the tests plant hints
 * elsewhere and see which are accepted. StoreWriter fills the stores, and the scans run over the
 * whole chats folder. Stores that cannot be read must not stop a scan, and the log is searched for
 * the lines about them.
 */
#include "providers/cursor/discovery.h"

#include <algorithm>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/provider_config.h"
#include "providers/cursor/cursor_fixture.h"
#include "providers/providers.h"
#include "providers/cursor/scanner.h"
#include "support/log_lines.h"

namespace tessaroke::providers::cursor {
namespace {

using test::meta_json;
using test::projects_folder_name;
using test::StoreWriter;

// The chats are read where the user's home directory says, else where the tool itself keeps
// them; a missing folder is named as the one tried.
TEST(DiscoveryTest, ChatsFolderIsTheConfiguredHomeElseTheTools) {
    struct Case {
        const char* name;
        std::optional<std::string> own;         // CURSOR_CONFIG_DIR, below the home
        std::optional<std::string> xdg;         // XDG_CONFIG_HOME, below the home
        std::string configured;                 // the saved home directory
        std::string expected;                   // the chats folder, below the home
    };
    // Rows run from the strongest source of the tool's own to its default, then cover the saved
    // setting. The last two show that a saved home beats both variables, while the text
    // "~/.cursor" counts as nothing chosen. The last row spells out that same folder as an
    // absolute path, and this does count: ".cursor/chats" is expected although "own" is set.
    const Case cases[] = {
        {"the tool's variable first", "own", "xdg", "", "own/chats"},
        {"then the configuration home", std::nullopt, "xdg", "", "xdg/cursor/chats"},
        {"then ~/.cursor", std::nullopt, std::nullopt, "", ".cursor/chats"},
        {"the default text is no choice", "own", std::nullopt, "~/.cursor", "own/chats"},
        {"a home the user set wins", "own", "xdg", "~/elsewhere", "elsewhere/chats"},
        {"even one spelled out as ~/.cursor is", "own", "xdg", "{home}/.cursor", ".cursor/chats"},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        // Keeps nullopt as nullopt, so a row can tell a variable that is absent from one that
        // holds a path.
        const auto below = [&](const std::optional<std::string>& path) -> std::optional<std::string> {
            return path ? std::optional<std::string>((home.root() / *path).string()) : std::nullopt;
        };
        tessaroke::testing::ScopedEnv own("CURSOR_CONFIG_DIR", below(c.own));
        tessaroke::testing::ScopedEnv xdg("XDG_CONFIG_HOME", below(c.xdg));
        config::ProviderConfig config;
        // The temporary home's path is known only at run time, so the table writes {home} and it
        // is filled in here. A leading "~" is left alone for the code under test to resolve.
        config.home_directory = test::replace_all(c.configured, "{home}", home.root().string());
        ASSERT_TRUE(config::save_provider_config("cursor", config).has_value()) << c.name;
        const std::string expected = "Cursor chats directory not found: " + (home.root() / c.expected).string();
        // None of the rows creates the chats folder, so each lookup fails, and its message reveals
        // which folder was tried. Three entry points are asked, to show that they agree on it.
        EXPECT_EQ(discover_sessions().error(), expected) << c.name;
        EXPECT_EQ(providers::scan_projects("cursor", config.home_directory).error(), expected) << c.name;
        EXPECT_EQ(scanner::scan_sessions_filtered(std::nullopt).error(), expected) << c.name;
    }
}

TEST(DiscoveryTest, WorkingFolderFromEachSource) {
    test::CursorHome home;
    // The folder name has a hyphen of its own. In the projects tree "/" also becomes "-", so
    // "src-my-app" could mean src/my-app or src/my/app, and the right reading has to be picked
    // out.
    const std::string hyphenated = (home.root() / "src" / "my-app").string();
    const std::string from_uri = (home.root() / "src" / "shop").string();
    const std::string from_info = (home.root() / "work" / "web-ui").string();
    std::filesystem::create_directories(home.root() / ".cursor" / "projects" / projects_folder_name(hyphenated));

    // Has neither blobs nor a root, so the projects entry made above is its one hint.
    StoreWriter a(home.db(hyphenated, "aaaaaaaa-0000-0000-0000-000000000001"));
    a.set_meta(meta_json("a", "", "A", 1));
    StoreWriter b(home.db(from_uri, "bbbbbbbb-0000-0000-0000-000000000002"));
    // add_root runs first because the metadata must carry the root's id; the workspace URI is
    // reached through that link.
    b.set_meta(meta_json("b", b.add_root({}, {"file://" + from_uri}), "B", 2));
    StoreWriter c(home.db(from_info, "cccccccc-0000-0000-0000-000000000003"));
    // In the raw string \n stays a backslash and an n, which the JSON parser then turns into a
    // line break. Here the root id is empty, so the message text is the source.
    c.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: )" + from_info + R"(\n</user_info>"})");
    c.set_meta(meta_json("c", "", "C", 3));
    // The preamble names a folder other than the one whose MD5 this chat lies under. Such a hint
    // must be turned down, leaving the working folder unknown.
    StoreWriter unknown(home.db("/not/here", "dddddddd-0000-0000-0000-000000000004"));
    unknown.add_blob(R"({"role":"user","content":"<user_info>\nWorkspace Path: /somewhere/else\n</user_info>"})");
    unknown.set_meta(meta_json("d", "", "Named D", 4));
    // The preamble in a later text part of a content array names the folder too.
    const std::string from_part = (home.root() / "work" / "api").string();
    StoreWriter e(home.db(from_part, "eeeeeeee-0000-0000-0000-000000000006"));
    e.add_blob(R"({"role":"user","content":[{"type":"text","text":"first"},{"type":"text","text":"<user_info>\nWorkspace Path: )" +
               from_part + R"(\n</user_info>"}]})");
    e.set_meta(meta_json("e", "", "E", 5));

    const std::vector<std::pair<std::string, std::optional<std::string>>> expected{
        {"aaaaaaaa-0000-0000-0000-000000000001", hyphenated},
        {"bbbbbbbb-0000-0000-0000-000000000002", from_uri},
        {"cccccccc-0000-0000-0000-000000000003", from_info},
        {"dddddddd-0000-0000-0000-000000000004", std::nullopt},
        {"eeeeeeee-0000-0000-0000-000000000006", from_part},
    };
    for (const auto& [session_id, cwd] : expected) {
        // Looks up by session id alone, without the working folder, so the search has to cross the
        // MD5 folders.
        auto path = get_db_path_for_session(session_id);
        ASSERT_TRUE(path.has_value()) << path.error();
        auto chat = read_chat_folder(path->parent_path());
        ASSERT_TRUE(chat.has_value()) << chat.error();
        EXPECT_EQ(chat->session.cwd, cwd) << session_id;
    }
    EXPECT_EQ(get_db_path_for_session("eeeeeeee-0000-0000-0000-000000000005").error(),
              "Session not found: eeeeeeee-0000-0000-0000-000000000005");

    auto projects = scan_projects();
    ASSERT_TRUE(projects.has_value()) << projects.error();
    std::vector<std::string> names;
    for (const auto& project : *projects) {
        names.push_back(project.name);
    }
    // The order follows createdAt from 5 down to 1. A project takes the last part of its working
    // folder as name; the chat without one goes by its own name, "Named D".
    EXPECT_EQ(names, (std::vector<std::string>{"api", "Named D", "web-ui", "shop", "my-app"}));
}

TEST(DiscoveryTest, ProjectsKeepTheNewestChatAndNameUnreadableOnes) {
    test::CursorHome home;
    StoreWriter older(home.db("/a/shop", "11111111-0000-0000-0000-000000000001"));
    older.add_root({}, {"file:///a/shop"});
    // Builds the same root bytes as the call before, so it gets the same id and replaces that row,
    // leaving one root in the store.
    older.set_meta(meta_json("1", older.add_root({}, {"file:///a/shop"}), "x", 1000));
    StoreWriter newer(home.db("/b/shop", "22222222-0000-0000-0000-000000000002"));
    newer.set_meta(meta_json("2", newer.add_root({}, {"file:///b/shop"}), "y", 2000));
    StoreWriter broken(home.db("/c", "3333"));
    // "zz" is not hex, so the metadata row exists but cannot be decoded.
    broken.run("INSERT INTO meta (key, value) VALUES ('0', 'zz')");

    auto projects = scan_projects();
    ASSERT_TRUE(projects.has_value()) << projects.error();
    // Three chats make two projects: both working folders end in "shop" and share one entry, and
    // the unreadable chat gets its own.
    ASSERT_EQ(projects->size(), 2u);
    const auto shop = std::find_if(projects->begin(), projects->end(), [](const auto& p) { return p.name == "shop"; });
    ASSERT_NE(shop, projects->end());
    // The project's path holds the id of its newest chat, not a folder. That chat's createdAt of
    // 2000 is in milliseconds, hence two seconds past the epoch below.
    EXPECT_EQ(shop->path, "22222222-0000-0000-0000-000000000002");
    EXPECT_EQ(shop->last_modified, "1970-01-01T00:00:02+00:00");
    const auto named = std::find_if(projects->begin(), projects->end(),
                                    [](const auto& p) { return p.name == "Cursor Session (3333)"; });
    EXPECT_NE(named, projects->end());

    auto sessions = discover_sessions();
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ(sessions->size(), 2u);  // the broken one is left out
    const auto lines = tessaroke::testing::log_messages(tessaroke::testing::log_file(home.root(), "cursor"));
    // The unreadable chat must leave a line giving both its session id and the path of its store,
    // so that a user can find the file.
    const auto said = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Failed to read metadata for session 3333: ") &&
               line.find(home.db("/c", "3333").string()) != std::string::npos;
    });
    EXPECT_NE(said, lines.end());
}

TEST(DiscoveryTest, UnreadableNamesAreCutAtCharactersNotBytes) {
    test::CursorHome home;
    StoreWriter broken(home.db("/c", "ééééééééé-0000"));
    broken.run("INSERT INTO meta (key, value) VALUES ('0', 'zz')");
    auto projects = scan_projects();
    ASSERT_TRUE(projects.has_value()) << projects.error();
    ASSERT_EQ(projects->size(), 1u);
    // The id is shortened to eight characters. An "é" takes two bytes in UTF-8, so a cut at eight
    // bytes would keep just four of them, and a cut at an odd byte would split one.
    EXPECT_EQ(projects->front().name, "Cursor Session (éééééééé)");
}

// Any program of the user can leave a FIFO named store.db: opening it would block start-up.
TEST(DiscoveryTest, SpecialStoresAreSkippedWithALineNamingThem) {
    test::CursorHome home;
    const std::string shop = (home.root() / "a" / "shop").string();
    std::filesystem::create_directories(shop);
    // One sound chat among the bad ones: finding it shows that the scans go on past them.
    StoreWriter good(home.db(shop, "11111111-0000-0000-0000-000000000001"));
    good.add_blob(R"({"role":"user","content":"hi"})");
    good.set_meta(meta_json("1", good.add_root({}, {"file://" + shop}), "x", 1000));
    const auto fifo = home.db("/b/fifo", "22222222-0000-0000-0000-000000000002");
    const auto folder_store = home.db("/c/dir", "33333333-0000-0000-0000-000000000003");
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The second kind of special store: a directory that bears the name store.db.
    std::filesystem::create_directories(folder_store);

    auto projects = scan_projects();
    ASSERT_TRUE(projects.has_value()) << projects.error();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ(projects->front().name, "shop");
    auto sessions = discover_sessions();
    ASSERT_TRUE(sessions.has_value()) << sessions.error();
    EXPECT_EQ(sessions->size(), 1u);
    auto scanned = scanner::scan_sessions_filtered(std::nullopt);
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    EXPECT_EQ(scanned->size(), 1u);
    // The id's folder exists, but with a FIFO as its store it is answered as though there were no
    // such session.
    EXPECT_EQ(get_db_path_for_session("22222222-0000-0000-0000-000000000002").error(),
              "Session not found: 22222222-0000-0000-0000-000000000002");

    const auto lines = tessaroke::testing::log_messages(tessaroke::testing::log_file(home.root(), "cursor"));
    // Skipping must not be silent: the log has to mention both paths.
    for (const auto& path : {fifo, folder_store}) {
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(path.string()) != std::string::npos; }),
                  lines.end())
            << path;
    }
}

}  // namespace
}  // namespace tessaroke::providers::cursor
