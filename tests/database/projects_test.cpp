/*
 * Covers project rows: creating or updating one by its folder, listing them with session counts
 * and tying sessions to them. The tests write through the database layer and look at the result
 * through own_, a second connection to the same file, so what they see there is committed. They
 * also use own_ to plant fixed timestamps or a malformed value, and take_events to check what the
 * window was told since the last look.
 */
#include <gtest/gtest.h>

#include "database/database.h"
#include "fixture.h"

namespace tessaroke::database::test {
namespace {

using Lines = std::vector<std::string>;

class Projects : public DatabaseTest {
protected:
    // The project name starts as raw-name and no project is given, so a later link shows up in
    // both columns. A failed ASSERT leaves only this helper: the test is marked failed, but the
    // caller goes on.
    void add_session(const std::string& session_id) {
        ASSERT_TRUE(insert_session({.provider = "codex",
                                    .project_name = "raw-name",
                                    .session_id = session_id,
                                    .file_name = "f",
                                    .file_path = "/f",
                                    .file_size = 1})
                        .has_value());
    }
};

// The folder is the key: the second call repeats /work/web with another name, remote and type and
// must get the first id back, with no second event.
TEST_F(Projects, OneRowPerFolderAnnouncedWhenFirstInserted) {
    const auto first = insert_or_get_project("web", "https://example.com/web.git", "/work/web", "node");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(take_events(), Lines{"project-updated \"" + *first + "\""});

    // Puts updated_at far in the past, so that updated_at > 5 further down proves the second call
    // wrote a new time without the test having to wait for the clock.
    ASSERT_TRUE(own_->execute("UPDATE projects SET updated_at = 5").has_value());
    const auto again = insert_or_get_project("web-renamed", std::nullopt, "/work/web", "rust");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(take_events(), Lines{});
    // Name, remote (cleared) and type follow; id and created_at stay.
    EXPECT_EQ(query("SELECT name || '|' || COALESCE(github_repo, 'NULL') || '|' || type || '|' || (updated_at > 5) || '|' "
                    "|| (created_at <= updated_at) FROM projects"),
              Lines{"web-renamed|NULL|rust|1|1"});
}

TEST_F(Projects, AnnouncedProjectIsAlreadyCommitted) {
    // A reader on another connection, as the front end would be, finds the announced row.
    struct ReadingWindow final : shell::Window {
        explicit ReadingWindow(Connection* reader) : reader(reader) {}
        const std::string& label() const override { return name; }
        // The query runs inside the delivery itself and on a connection other than the writer's.
        // Were the event sent before the commit, that connection would not see the row yet and
        // seen would stay empty.
        void deliver(const std::string&, const std::string&) override {
            seen = column(*reader, "SELECT '\"' || id || '\"' FROM projects");
        }
        void set_theme(const std::optional<std::string>&) override {}
        std::string theme() const override { return "light"; }
        std::string name = "main";
        // Borrowed from the fixture, which keeps own_ until TearDown.
        Connection* reader;
        std::vector<std::string> seen;
    };
    auto window = std::make_shared<ReadingWindow>(own_.get());
    shell::Builder builder;
    shell::App app = builder.build(tessaroke::testing::test_context());
    app.add_window(window);
    // Takes the place of the handle set by the fixture, so the event reaches this window and not
    // the recording one.
    set_app_handle(app.handle());
    const auto id = insert_or_get_project("web", std::nullopt, "/work/web", "node");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(window->seen, Lines{"\"" + *id + "\""});
}

TEST_F(Projects, ListsWithSessionCountsNewestFirst) {
    const auto empty = get_all_projects();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const auto old_one = *insert_or_get_project("old", std::nullopt, "/old", "node");
    const auto new_one = *insert_or_get_project("new", "git@x:y.git", "/new", "python");
    // The two inserts may fall within the same clock tick, so fixed times make the order certain:
    // new at 2 comes before old at 1.
    ASSERT_TRUE(own_->execute("UPDATE projects SET updated_at = 1 WHERE id = ?", {old_one}).has_value());
    ASSERT_TRUE(own_->execute("UPDATE projects SET updated_at = 2 WHERE id = ?", {new_one}).has_value());
    // All three sessions go to one project. The other must still be listed, with a count of 0, and
    // not drop out for having none.
    for (const char* s : {"a", "b", "c"}) {
        add_session(s);
        ASSERT_TRUE(attach_session_to_project(s, new_one).has_value());
    }

    const auto all = get_all_projects();
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, new_one);
    EXPECT_EQ((*all)[0].name, "new");
    EXPECT_EQ((*all)[0].github_repo, "git@x:y.git");
    EXPECT_EQ((*all)[0].cwd, "/new");
    EXPECT_EQ((*all)[0].type, "python");
    EXPECT_EQ((*all)[0].session_count, 3);
    EXPECT_EQ((*all)[1].id, old_one);
    EXPECT_EQ((*all)[1].session_count, 0);

    const auto one = get_project_by_id(new_one);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->session_count, 3);
    // An unknown id is a success holding no project, not an error.
    EXPECT_EQ(get_project_by_id("missing").value(), std::nullopt);

    // A row of the wrong shape fails the list and reads as none alone.
    ASSERT_TRUE(own_->execute("UPDATE projects SET created_at = 'soon' WHERE id = ?", {old_one}).has_value());
    EXPECT_EQ(get_all_projects().error(), "Invalid column type Text at index: 5, name: created_at");
    EXPECT_EQ(get_project_by_id(old_one).value(), std::nullopt);
}

TEST_F(Projects, SessionLinkAndNameUpdatesNeedTheRow) {
    add_session("s1");
    const auto project = *insert_or_get_project("web", std::nullopt, "/web", "node");
    ASSERT_TRUE(attach_session_to_project("s1", project).has_value());
    ASSERT_TRUE(update_session_project_name("s1", "web").has_value());
    EXPECT_EQ(query("SELECT project_id || '|' || project_name FROM agent_sessions"), Lines{project + "|web"});

    // In SQL an UPDATE that matches no row succeeds, so this error depends on the layer noticing
    // that nothing matched. A session therefore has to be inserted before it can be linked or
    // renamed.
    EXPECT_EQ(attach_session_to_project("ghost", project).error(), "Query returned no rows");
    EXPECT_EQ(update_session_project_name("ghost", "web").error(), "Query returned no rows");

    // Both at once: the same row as the two updates give.
    add_session("s2");
    ASSERT_TRUE(link_session_to_project("s2", project, "web").has_value());
    // Filtered to s2, because s1 already holds the same link and would add a second, equal line.
    EXPECT_EQ(query("SELECT project_id || '|' || project_name FROM agent_sessions WHERE session_id = 's2'"),
              Lines{project + "|web"});
    EXPECT_EQ(link_session_to_project("ghost", project, "web").error(), "Query returned no rows");
}

}  // namespace
}  // namespace tessaroke::database::test
