/*
 * Exercises the secrets commands in three settings: argument and access checks that need no store,
 * a real keyring on a private session bus, and a bus address where nothing listens. The last two
 * run in child processes, because the bus is chosen once per process; a SecretStore test prepares
 * the surroundings and its SecretStoreIsolated partner makes the calls. They share the app from
 * store_app, and ok and failure to unwrap replies. The test key is also what gets searched for in
 * error texts and in files.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/plugins/isolated.h"
#include "shell/plugins/secrets/secrets.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

using json = shell::Json;
using testing::invoke_and_wait;

// The Unavailable child sends this value and its parent, being the same binary, searches the home
// for it, so it has to be a string that would not turn up by chance.
constexpr const char* kKey = "sk-test-not-a-real-key-4242";

// The app has one window, "main"; the label "other" used further down belongs to no window added
// here.
shell::App store_app() {
    shell::Builder builder;
    builder.plugin(shell::plugins::secrets::module());
    shell::App app = builder.build(testing::test_context());
    app.add_window(std::make_shared<testing::RecordingWindow>("main"));
    return app;
}

// Null is a proper reply of these commands, so a failed one becomes "<failed>" instead: the
// caller's comparison with null then fails too, and the test can go on. The streamed error() is
// evaluated just when the expectation fails, which is when there is an error to read.
json ok(const shell::InvokeResult& reply) {
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(json("<failed>"));
}

// The counterpart of ok: the reply is dumped only if the expectation fails, that is, when it holds
// a value.
std::string failure(const shell::InvokeResult& reply) {
    EXPECT_FALSE(reply.has_value()) << reply->dump();
    return reply.has_value() ? "" : reply.error().get<std::string>();
}

// Arguments are checked before the store is reached, so these hold with or without one.
TEST(SecretStore, RefusesBadArgumentsWithoutEchoingTheValue) {
    const shell::App app = store_app();
    const struct {
        const char* command;
        json args;
        const char* starts;
    } cases[] = {
        {"plugin:secrets|get", json::object(), "invalid args `name`"},
        {"plugin:secrets|get", {{"name", "anthropic"}}, "Unknown secret name: expected one of claude, gemini, openai"},
        {"plugin:secrets|get", {{"name", "../claude"}}, "Unknown secret name"},
        {"plugin:secrets|delete", {{"name", 7}}, "invalid args `name`"},
        {"plugin:secrets|set", {{"name", "claude"}}, "invalid args `value`"},
        {"plugin:secrets|set", {{"name", "claude"}, {"value", ""}}, "invalid args `value`"},
        {"plugin:secrets|set", {{"name", "claude"}, {"value", 12}}, "invalid args `value`"},
        {"plugin:secrets|set", {{"name", "claude"}, {"value", std::string(20000, 'k')}}, "A key may hold at most"},
        {"plugin:secrets|set", {{"name", "gpt"}, {"value", kKey}}, "Unknown secret name"},
    };
    // The 20000 letters pass the name and type checks and are stopped by the length limit. In the
    // last row the key is fine and the name is not.
    for (const auto& c : cases) {
        const std::string text = failure(invoke_and_wait(app.handle(), c.command, c.args));
        EXPECT_TRUE(text.starts_with(c.starts)) << c.command << " " << c.args.dump() << ": " << text;
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        // Covers the long row, whose value is a run of k; the message is cut to 80 characters so
        // that a failure does not print all of it.
        EXPECT_EQ(text.find("kkkk"), std::string::npos) << "the value is repeated in: " << text.substr(0, 80);
    }
}

TEST(SecretStore, OnlyWindowMainOfLocalContentReachesIt) {
    const shell::App app = store_app();
    // Each pair breaks one condition: the wrong window with local content, then the right window
    // with content that is not local. The arguments are valid, so the refusal cannot come from the
    // argument checks.
    for (const auto& [window, local] : {std::pair{"other", true}, std::pair{"main", false}}) {
        EXPECT_EQ(failure(invoke_and_wait(app.handle(), "plugin:secrets|get", {{"name", "claude"}}, window, local)),
                  "Command plugin:secrets|get not allowed by ACL");
    }
}

// ---- against a keyring daemon on a private session bus ----

TEST(SecretStore, KeysRoundTripThroughAKeyringOnAPrivateBus) {
    testing::TempHome home;
    // run_isolated puts the test binary and its filter after this script, so sh sees them as $0
    // and $@, and exec turns the shell into the test. The && starts it only if the daemon command
    // succeeded. The daemon's output is sent away so that it neither mixes with the test's output
    // nor holds open the pipe that run_isolated reads to its end.
    const std::string unlock =
        "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" \"$@\"";
    // With both display variables unset, no prompt can open on a desktop and wait for an answer.
    EXPECT_ISOLATED_PASSES(testing::run_isolated("SecretStoreIsolated.RoundTrip",
                                                 {"dbus-run-session", "--", "sh", "-c", unlock},
                                                 {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}}));
}

TEST(SecretStoreIsolated, RoundTrip) {
    // Without this guard a plain run would set and delete these names in whatever keyring the
    // user's session bus offers.
    if (!testing::isolated("SecretStoreIsolated.RoundTrip")) GTEST_SKIP() << "runs on its own bus";
    const shell::App app = store_app();
    const auto call = [&](const char* command, json args) { return invoke_and_wait(app.handle(), command, args); };

    // The keyring starts empty, and a name without an item is answered with null, not with an
    // error.
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "claude"}})), json(nullptr));
    EXPECT_EQ(ok(call("plugin:secrets|set", {{"name", "claude"}, {"value", kKey}})), json(nullptr));
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "claude"}})), json(kKey));
    // Items are per vendor.
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "openai"}})), json(nullptr));
    // A second set replaces the item rather than adding one beside it.
    EXPECT_EQ(ok(call("plugin:secrets|set", {{"name", "claude"}, {"value", "sk-second"}})), json(nullptr));
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "claude"}})), json("sk-second"));
    // The letters outside ASCII show that the text comes back unchanged.
    EXPECT_EQ(ok(call("plugin:secrets|set", {{"name", "gemini"}, {"value", "g-key ünïcode"}})), json(nullptr));
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "gemini"}})), json("g-key ünïcode"));

    EXPECT_EQ(ok(call("plugin:secrets|delete", {{"name", "claude"}})), json(nullptr));
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "claude"}})), json(nullptr));
    EXPECT_EQ(ok(call("plugin:secrets|delete", {{"name", "claude"}})), json(nullptr));  // already gone
    // Gemini's key outlives both deletes of claude, so a delete touches the named item alone.
    EXPECT_EQ(ok(call("plugin:secrets|get", {{"name", "gemini"}})), json("g-key ünïcode"));
}

// ---- where no Secret Service answers ----

TEST(SecretStore, WithoutASecretServiceEveryCommandSaysSoAndNothingIsWritten) {
    testing::TempHome home;
    // A socket path in the fresh home that nothing listens on, so connecting fails. The string
    // needs a name because the environment list holds a bare pointer into it.
    const std::string bus = "unix:path=" + (home.root() / "no-bus-here").string();
    EXPECT_ISOLATED_PASSES(testing::run_isolated("SecretStoreIsolated.Unavailable", {},
                                                 {{"DBUS_SESSION_BUS_ADDRESS", bus.c_str()},
                                                  {"DISPLAY", nullptr},
                                                  {"WAYLAND_DISPLAY", nullptr}}));
    // No file anywhere in the home holds the key: nothing fell back to disk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The `{}` is the end-of-stream iterator, so the whole file is read.
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content.find(kKey), std::string::npos) << entry.path();
    }
}

TEST(SecretStoreIsolated, Unavailable) {
    if (!testing::isolated("SecretStoreIsolated.Unavailable")) GTEST_SKIP() << "runs without a bus";
    const shell::App app = store_app();
    const struct {
        const char* command;
        json args;
    } cases[] = {
        {"plugin:secrets|get", {{"name", "claude"}}},
        {"plugin:secrets|set", {{"name", "claude"}, {"value", kKey}}},
        {"plugin:secrets|delete", {{"name", "openai"}}},
    };
    // The arguments are valid in each row, so each command gets past its argument checks and fails
    // at the store. The whole text is compared here, not just its start.
    for (const auto& c : cases) {
        EXPECT_EQ(failure(invoke_and_wait(app.handle(), c.command, c.args)),
                  "no keyring is running (for example GNOME Keyring or KeePassXC's Secret Service); start one "
                  "and try again")
            << c.command;
    }
}

}  // namespace
}  // namespace tessaroke
