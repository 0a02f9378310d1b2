/*
 * Follows a command from its name and JSON arguments to its reply. Lookup is tested on the command
 * table directly, argument reading on a `Call` built around a hand-made invocation, and two simple
 * commands by invoking them through an application whose handler is the dispatcher. The two routes
 * report errors differently: a `Call` gives plain text, while an invoked command answers with that
 * text as a JSON string.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "support/temp_home.h"
#include "support/test_app.h"

namespace tessaroke {
namespace {

using json = shell::Json;

// Installs the real dispatcher but manages no state, so it suits commands that take nothing but
// arguments.
shell::App make_app() {
    shell::Builder builder;
    builder.invoke_handler(commands::dispatch_command);
    return builder.build(testing::test_context());
}

TEST(CommandTable, MatchesNamesExactly) {
    EXPECT_NE(commands::find_command("check_directory_exists"), nullptr);
    // Near misses that a lookup ignoring case, trimming spaces or matching prefixes would accept,
    // then the empty name and one that is not in the table.
    for (const char* name : {"Check_directory_exists", "check_directory_exists ", "check_directory_exist", "",
                             "upload_session_to_queue"}) {
        EXPECT_EQ(commands::find_command(name), nullptr) << name;
    }
}

TEST(CommandTable, UnknownNamesAreAnsweredNotFound) {
    const auto app = make_app();
    for (const char* name : {"upload_session_to_queue", "CHECK_DIRECTORY_EXISTS"}) {
        auto reply = testing::invoke_and_wait(app.handle(), name, json::object());
        ASSERT_FALSE(reply.has_value());
        // The name is echoed as it was sent, upper case included.
        EXPECT_EQ(reply.error(), json(std::string("Command ") + name + " not found"));
    }
}

// Works on its own copy, so the shared `good` arguments stay unchanged from one case to the next.
json with(json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
}

struct ArgCase {
    const char* name;
    json args;
    bool bytes;
    const char* expected;  // error text, or nullptr for success
};

// Reads the arguments of a made-up command with several kinds, in order, as a body would.
Result<json> read_all(const commands::Call& call) {
    // `TRY` leaves the function at the first argument that cannot be read, so the order of these
    // lines decides which one an error names. Moving them changes the expected texts below.
    auto provider = TRY(call.text("provider"));
    auto max_lines = TRY(call.optional_count("maxLines"));
    auto projects = TRY(call.text_list("projects"));
    auto start = TRY(call.optional_i64("start"));
    auto details = TRY(call.optional_json("details"));
    auto active = TRY(call.boolean("isActive"));
    // Absent optionals are turned into JSON null, which lets a test tell them from a value that
    // was read.
    return json{{"provider", provider}, {"maxLines", max_lines ? json(*max_lines) : json()},
                {"projects", projects}, {"start", start ? json(*start) : json()},
                {"details", details.value_or(json())}, {"isActive", active}};
}

TEST(CommandArguments, ReadsKindsAndReportsTheFirstUnreadableOne) {
    // The smallest set that succeeds: the three required arguments and none of the optional ones.
    // `state` is the extra key that has to be ignored.
    const json good = {{"provider", "codex"}, {"projects", json::array()}, {"isActive", false}, {"state", 1}};
    // Each failing row has one fault at the point where reading stops. The out-of-range number is
    // 2^63, one more than a signed 64-bit integer can hold, which is why it is written as
    // unsigned. In the last row the optional arguments are missing too, yet the error names
    // `isActive`, since only a required key is reported.
    const ArgCase cases[] = {
        {"all present, extra keys ignored", good, false, nullptr},
        {"empty object reports the first argument", json::object(), false,
         "invalid args `provider` for command `test_cmd`: command test_cmd missing required key provider"},
        {"not an object", json::array(), false,
         "invalid args `provider` for command `test_cmd`: command test_cmd missing required key provider"},
        {"bytes payload", json(), true,
         "invalid args `provider` for command `test_cmd`: command test_cmd expected a value for key provider but the "
         "IPC call used a bytes payload"},
        {"wrong type", {{"provider", 7}}, false,
         "invalid args `provider` for command `test_cmd`: invalid type: integer `7`, expected a string"},
        {"null text", {{"provider", nullptr}}, false,
         "invalid args `provider` for command `test_cmd`: invalid type: null, expected a string"},
        {"negative count", with(good, "maxLines", -1), false,
         "invalid args `maxLines` for command `test_cmd`: invalid value: integer `-1`, expected a non-negative integer"},
        {"list given a string", with(good, "projects", "all"), false,
         "invalid args `projects` for command `test_cmd`: invalid type: string \"all\", expected a sequence"},
        {"list with a number", with(good, "projects", {"a", 2}), false,
         "invalid args `projects` for command `test_cmd`: invalid type: integer `2`, expected a string"},
        {"i64 out of range", with(good, "start", 9223372036854775808ULL), false,
         "invalid args `start` for command `test_cmd`: invalid value: integer `9223372036854775808`, expected a "
         "64-bit signed integer"},
        {"missing boolean", {{"provider", "x"}, {"projects", json::array()}}, false,
         "invalid args `isActive` for command `test_cmd`: command test_cmd missing required key isActive"},
    };
    const auto app = make_app();
    for (const auto& c : cases) {
        shell::Invocation call;
        call.command = "test_cmd";
        call.args = c.args;
        call.bytes_payload = c.bytes;
        auto result = read_all(commands::Call(app.handle(), call));
        if (c.expected == nullptr) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.expected) << c.name;
        }
    }
}

TEST(CommandArguments, NullOrMissingOptionalsAreAbsent) {
    const auto app = make_app();
    shell::Invocation call;
    call.command = "test_cmd";
    // Covers both forms of absence: `maxLines` is sent as null, `start` is not sent at all.
    call.args = {{"provider", "x"}, {"maxLines", nullptr}, {"projects", json::array()}, {"isActive", true}};
    auto result = read_all(commands::Call(app.handle(), call));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE((*result)["maxLines"].is_null());
    EXPECT_TRUE((*result)["start"].is_null());
}

TEST(CommandArguments, MissingInjectedStateNamesTheParameterAndCommand) {
    // A type local to this test, so nothing else can have registered a state for it.
    struct NeverRegistered {};
    const auto app = make_app();
    shell::Invocation call;
    call.command = "stop_claude_watcher";
    auto state = commands::Call(app.handle(), call).state<NeverRegistered>();
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().find("`state`"), std::string::npos);
    EXPECT_NE(state.error().find("stop_claude_watcher"), std::string::npos);
}

TEST(CheckDirectoryExists, AnswersWhetherAFolderIsThere) {
    // Gives `~` a known folder to resolve to for the rest of the test.
    const testing::TempHome temp_home;
    const auto& home = temp_home.root();
    std::filesystem::create_directories(home / "folder");
    std::ofstream(home / "file.txt") << "x";
    // The link's target is never created, so the link exists but leads nowhere. The one below
    // leads to a real folder, and links are followed in both cases.
    std::filesystem::create_symlink(home / "gone", home / "dangling");
    std::filesystem::create_symlink(home / "folder", home / "linked");

    const struct {
        std::string path;
        bool expected;
    } cases[] = {
        {"~", true},
        {"~/folder", true},
        {(home / "file.txt").string(), false},  // a file is no folder
        {(home / "linked").string(), true},
        {"~/missing", false},
        {(home / "dangling").string(), false},
        {"~folder", false},  // looked up literally, relative to the working folder
        {"", false},
    };
    const auto app = make_app();
    for (const auto& c : cases) {
        // Not finding a folder is a successful reply of false. Only the missing argument further
        // down is an error.
        auto reply = testing::invoke_and_wait(app.handle(), "check_directory_exists", {{"path", c.path}});
        ASSERT_TRUE(reply.has_value()) << c.path;
        EXPECT_EQ(*reply, json(c.expected)) << c.path;
    }
    auto missing = testing::invoke_and_wait(app.handle(), "check_directory_exists", json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), json("invalid args `path` for command `check_directory_exists`: command "
                                    "check_directory_exists missing required key path"));
}

}  // namespace
}  // namespace tessaroke

namespace tessaroke {
namespace {

TEST(SetupGuides, AnswersKnownNamesExactly) {
    shell::Builder builder;
    builder.invoke_handler(commands::dispatch_command);
    const auto app = builder.build(testing::test_context());
    for (const char* name :
         {"claude-code.md", "codex.md", "gemini-code.md", "opencode.md", "github-copilot.md", "cursor.md"}) {
        auto reply = testing::invoke_and_wait(app.handle(), "load_setup_instructions_command", {{"fileName", name}});
        ASSERT_TRUE(reply.has_value()) << name;
        // The conversion requires the reply to be a JSON string and throws otherwise.
        const std::string text = *reply;
        EXPECT_TRUE(text.starts_with("# ")) << name;
        // The title line ends in "Setup" and is followed by one blank line and the installation
        // heading.
        EXPECT_NE(text.find("Setup\n\n## Installation"), std::string::npos) << name;
        // Exactly one newline at the end: none fails the first half, two fail the second.
        EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << name;
        EXPECT_LT(text.size(), 1024u) << name;
    }
    // Dereferenced without a check because the loop above has already stopped the test if this
    // guide could not be loaded.
    const std::string gemini = *testing::invoke_and_wait(app.handle(), "load_setup_instructions_command",
                                                         {{"fileName", "gemini-code.md"}});
    EXPECT_NE(gemini.find("/settings"), std::string::npos);
    EXPECT_NE(gemini.find("~/.gemini/settings.json"), std::string::npos);
    // Wrong case, a missing extension and a trailing space are each refused, and the name is
    // repeated unchanged in the error.
    for (const char* name : {"Cursor.md", "Codex.md", "codex", "codex.md "}) {
        auto reply = testing::invoke_and_wait(app.handle(), "load_setup_instructions_command", {{"fileName", name}});
        ASSERT_FALSE(reply.has_value()) << name;
        EXPECT_EQ(reply.error(), shell::Json(std::string("Unknown setup instructions file: ") + name));
    }
}

}  // namespace
}  // namespace tessaroke
