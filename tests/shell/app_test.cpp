/*
 * Drives a built shell::App through invoke_and_wait and compares the replies: routing and refusal,
 * the nesting bound on arguments, events and the theme. make_app registers the command handler,
 * builds the app from test_context and adds a recording window, whose events() shows what was sent
 * to the page. Further tests cover the Responder, the set-up hook, the configured context and the
 * version syntax, the Responder and version tests without building an app.
 */
#include <functional>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "main/app_context.h"
#include "main/setup.h"
#include "support/nested_json.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

using json = shell::Json;

// The window is shared with the app, so a test can read its recorded events after the calls. With
// make_app(false) it exists here but is never added to the app.
struct Fixture {
    shell::App app;
    std::shared_ptr<testing::RecordingWindow> window;
};

Fixture make_app(bool with_window = true) {
    shell::Builder builder;
    builder.invoke_handler(commands::dispatch_command);
    Fixture f{builder.build(testing::test_context()), std::make_shared<testing::RecordingWindow>("main")};
    if (with_window) {
        f.app.add_window(f.window);
    }
    return f;
}

TEST(ShellInvoke, RoutesByKindAndAccess) {
    const auto f = make_app();
    // Each row sets either ok or error. There are three outcomes: a value, "not allowed by ACL"
    // for a known command the caller has no grant for, and "not found". "plugin:window|no_such"
    // from window "other" is not found rather than refused, so an unknown name is reported as such
    // even to a caller without grants.
    const struct {
        const char* command;
        json args;
        std::string window;
        bool local;
        std::optional<json> ok;
        std::optional<json> error;
    } cases[] = {
        {"plugin:app|version", json::object(), "main", true, json("0.1.45"), {}},
        {"plugin:app|name", json::object(), "main", true, json("Tessaroke Desktop"), {}},
        {"plugin:app|identifier", json::object(), "main", true, json("com.tessaroke.desktop"), {}},
        {"check_directory_exists", {{"path", "/"}}, "main", true, json(true), {}},
        {"plugin:window|close", json::object(), "main", true, {}, json("Command plugin:window|close not allowed by ACL")},
        {"plugin:app|version", json::object(), "other", true, {}, json("Command plugin:app|version not allowed by ACL")},
        {"plugin:app|version", json::object(), "main", false, {}, json("Command plugin:app|version not allowed by ACL")},
        // Granted by the list but not provided by any module here.
        {"plugin:tray|new", json::object(), "main", true, {}, json("Command plugin:tray|new not found")},
        {"no_such_command", json::object(), "main", true, {}, json("Command no_such_command not found")},
        // Known to a module but not granted is refused; known nowhere is not found.
        {"plugin:window|set_size", json::object(), "main", true, {}, json("Command plugin:window|set_size not allowed by ACL")},
        {"plugin:nosuch|thing", json::object(), "main", true, {}, json("Command plugin:nosuch|thing not found")},
        {"plugin:window|no_such", json::object(), "other", true, {}, json("Command plugin:window|no_such not found")},
        {"plugin:sql", json::object(), "main", true, {}, json("Command plugin:sql not found")},
    };
    for (const auto& c : cases) {
        auto reply = testing::invoke_and_wait(f.app.handle(), c.command, c.args, c.window, c.local);
        // A row without ok must have error set, as the other branch dereferences it unchecked.
        if (c.ok) {
            ASSERT_TRUE(reply.has_value()) << c.command << ": " << reply.error();
            EXPECT_EQ(*reply, *c.ok) << c.command;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.command;
            EXPECT_EQ(reply.error(), *c.error) << c.command << " from " << c.window;
        }
    }
}

// Arguments nested past the readers' bound are refused before any command sees them, whichever
// transport built them; the process answers the next call as usual.
TEST(ShellInvoke, RefusesArgumentsNestedPastTheBound) {
    using testing::Nesting;
    const auto f = make_app();
    const std::string too_deep = "invalid args for command `check_directory_exists`: JSON nested deeper than 512 levels";
    // Built by moving: copying a deep value, even in a test's initializer list, recurses.
    const auto with = [](const char* key, json value) {
        // Starts from valid arguments, so a row with an added "extra" value differs from a good
        // call just in its depth.
        json args = {{"path", "/"}};
        args[key] = std::move(value);
        return args;
    };
    // 511 arrays inside the argument object make 512 levels, the deepest that passes; 512 objects
    // make 513 and are refused. In "far past" the deep value replaces the path itself, yet the
    // reply is still the nesting error and not one about the path.
    const struct {
        const char* name;
        // A function and not a value: the rows sit in an initializer list, which would copy a
        // stored value, so each one is built when its case runs.
        std::function<json()> args;
        bool ok;
    } cases[] = {
        // The argument object is the first level.
        {"at the bound", [&] { return with("extra", testing::nested_value(511, Nesting::Arrays)); }, true},
        {"one past", [&] { return with("extra", testing::nested_value(512, Nesting::Objects)); }, false},
        {"far past", [&] { return with("path", testing::nested_value(100'000, Nesting::Arrays)); }, false},
        {"bare deep value", [] { return testing::nested_value(100'000, Nesting::Objects); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = testing::invoke_and_wait(f.app.handle(), "check_directory_exists", c.args());
        if (c.ok) {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(*reply, json(true));
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), json(too_deep));
        }
    }
    EXPECT_EQ(testing::invoke_and_wait(f.app.handle(), "plugin:app|version", json::object()), json("0.1.45"));
}

TEST(ShellEvents, EmitReachesThePageAndThemeIsKept) {
    const auto f = make_app();
    auto listened = testing::invoke_and_wait(f.app.handle(), "plugin:event|listen", {{"event", "session-updated"}});
    ASSERT_TRUE(listened.has_value());
    EXPECT_TRUE(listened->is_number_unsigned());
    // An event name with a space in it is turned down.
    auto bad = testing::invoke_and_wait(f.app.handle(), "plugin:event|listen", {{"event", "no spaces"}});
    EXPECT_FALSE(bad.has_value());

    ASSERT_TRUE(testing::invoke_and_wait(f.app.handle(), "plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}));
    ASSERT_TRUE(testing::invoke_and_wait(f.app.handle(), "plugin:event|emit", {{"event", "bare"}}));
    f.app.handle().emit("config-changed", nullptr);
    // The window recorded these events although the one listener was for "session-updated", and
    // the listen calls added none. Payloads arrive as compact JSON text, in the order they were
    // emitted; a missing payload and nullptr both become "null".
    const auto events = f.window->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], std::make_pair(std::string("ping"), std::string(R"({"n":1})")));
    EXPECT_EQ(events[1], std::make_pair(std::string("bare"), std::string("null")));
    EXPECT_EQ(events[2], std::make_pair(std::string("config-changed"), std::string("null")));

    ASSERT_TRUE(testing::invoke_and_wait(f.app.handle(), "plugin:window|set_theme", {{"value", "dark"}}));
    EXPECT_EQ(testing::invoke_and_wait(f.app.handle(), "plugin:window|theme", json::object()), json("dark"));
    // The call fails for a value that is no theme name; "dark" was read back before this.
    EXPECT_FALSE(testing::invoke_and_wait(f.app.handle(), "plugin:window|set_theme", {{"value", "blue"}}));
}

TEST(ShellResponder, RepliesExactlyOnceEvenWhenDropped) {
    int replies = 0;
    json last;
    {
        shell::Responder reply([&](shell::InvokeResult r) {
            ++replies;
            // Stores the value or the error in the same variable, so the checks below see the
            // content of a reply but not which kind it was.
            last = r ? *r : r.error();
        });
        reply(json(1));
        reply(json(2));
    }
    // Checked after the block has ended, so the count shows that neither the second call nor the
    // destructor sent another reply; the value stays at 1.
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(last, json(1));
    {
        shell::Responder dropped([&](shell::InvokeResult r) {
            ++replies;
            last = r ? *r : r.error();
        });
    }
    // Nothing called this one, so its single reply came from its destruction. A caller waiting for
    // an answer therefore gets one even if a command drops its responder.
    EXPECT_EQ(replies, 2);
    EXPECT_TRUE(last.is_string());
}

TEST(SetupHook, FailsWithoutTheMainWindow) {
    // The app is built the same way both times; the added window is the one difference between
    // failure and success.
    const auto without = make_app(false);
    auto failed = main::setup(without.app.handle());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Main window not found");

    const auto with = make_app(true);
    EXPECT_TRUE(main::setup(with.app.handle()).has_value());
}

TEST(ApplicationContext, HoldsTheMainWindowAndModuleSettings) {
    const auto context = testing::test_context();
    // Stops here unless there is exactly one window, since the next line indexes the list.
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& window = context->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Tessaroke");
    EXPECT_EQ(window.width, 1024);
    EXPECT_EQ(window.height, 768);
    EXPECT_TRUE(window.center && window.resizable && window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.focus && window.visible && !window.incognito);
    EXPECT_EQ(context->plugins["sql"]["preload"], json({"sqlite:tessaroke.db"}));
    // The endpoint keeps its {{target}} and {{arch}} placeholders unreplaced in the context, so
    // just its scheme and its ending are compared.
    const std::string endpoint = context->plugins["updater"]["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/desktop/{{target}}-{{arch}}/latest.json")) << endpoint;
    EXPECT_EQ(context->window_icon.size(), 4096u);
}

TEST(ApplicationContext, VersionsAreCheckedAsSemanticVersions) {
    for (const char* good : {"0.1.45", "1.0.0-rc.1", "2.3.4+build.7"}) {
        EXPECT_TRUE(main::is_semantic_version(good)) << good;
    }
    // Each text breaks one rule of semantic versioning: "0.1" lacks a part, "01.1.1" has a leading
    // zero, "1.2.x" a part that is no number, "1.2.3-" an empty pre-release and "1..2" an empty
    // middle part.
    for (const char* bad : {"0.1", "01.1.1", "1.2.x", "1.2.3-", "", "1..2"}) {
        EXPECT_FALSE(main::is_semantic_version(bad)) << bad;
    }
}

}  // namespace
}  // namespace tessaroke
