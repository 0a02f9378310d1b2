/*
 * Checks how provider settings are read, written, deleted and turned into JSON. Each test that
 * uses the disk first makes a temporary home, calls the functions by provider id, and then
 * compares the results with the files found under that home. Table-driven tests make a new home
 * for each case, so a file left by one case cannot affect the next. Failures are judged by their
 * error text and by what stayed unchanged on disk.
 */
#include "config/provider_config.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/nested_json.h"
#include "support/temp_home.h"

namespace tessaroke::config {
namespace {

using testing::TempHome;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
using tessaroke::testing::Nesting;
using tessaroke::testing::nested_json;

// Builds the expected location by hand instead of asking get_provider_config_path, so a change to
// the real file layout makes these tests fail.
std::filesystem::path file_of(const TempHome& home, const char* id) {
    return home.data() / "providers" / (std::string(id) + ".json");
}

// Loading with no file present succeeds with the defaults. It may create the providers folder,
// open to the owner alone, but must not write a file as a side effect of reading.
TEST(ProviderConfig, MissingFileReadsDefaultsAndCreatesOnlyTheFolder) {
    TempHome home;
    auto loaded = load_provider_config("cursor");
    ASSERT_TRUE(loaded) << loaded.error();
    // The values follow the member order: enabled, homeDirectory, projectSelection,
    // selectedProjects, lastScanned, syncMode.
    EXPECT_EQ(*loaded, (ProviderConfig{false, "", "ALL", {}, std::nullopt, "Nothing"}));
    EXPECT_EQ(mode_of(home.data() / "providers"), 0700u);
    EXPECT_EQ(mode_of(home.data()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(file_of(home, "cursor")));
}

// Pins the file format byte for byte: two-space indent, fixed key order, an empty list on one
// line, null for an absent scan time, non-ASCII text left unescaped, and no newline at the end.
TEST(ProviderConfig, SavesExactBytesWithMode0600) {
    struct Case {
        const char* name;
        ProviderConfig config;
        std::string bytes;
    } cases[] = {
        {"defaults", ProviderConfig{},
         "{\n  \"enabled\": false,\n  \"homeDirectory\": \"\",\n  \"projectSelection\": \"ALL\",\n"
         "  \"selectedProjects\": [],\n  \"lastScanned\": null,\n  \"syncMode\": \"Nothing\"\n}"},
        {"two projects, no scan time", ProviderConfig{true, "~/.claude", "SELECTED", {"alpha", "béta"}, std::nullopt, "Metrics Only"},
         "{\n  \"enabled\": true,\n  \"homeDirectory\": \"~/.claude\",\n  \"projectSelection\": \"SELECTED\",\n"
         "  \"selectedProjects\": [\n    \"alpha\",\n    \"béta\"\n  ],\n  \"lastScanned\": null,\n"
         "  \"syncMode\": \"Metrics Only\"\n}"},
        {"scan time", ProviderConfig{true, "/h", "ALL", {}, "2025-03-07T10:00:00+00:00", "Transcript and Metrics"},
         "{\n  \"enabled\": true,\n  \"homeDirectory\": \"/h\",\n  \"projectSelection\": \"ALL\",\n"
         "  \"selectedProjects\": [],\n  \"lastScanned\": \"2025-03-07T10:00:00+00:00\",\n"
         "  \"syncMode\": \"Transcript and Metrics\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // An older file with mode 0644 is already in place, so the save has to replace its content
        // and also narrow its mode to 0600. Starting from an empty folder would not show the
        // second part.
        write_file(file_of(home, "codex"), "old");
        ::chmod(file_of(home, "codex").c_str(), 0644);
        ASSERT_TRUE(save_provider_config("codex", c.config));
        EXPECT_EQ(read_file(file_of(home, "codex")), c.bytes);
        EXPECT_EQ(mode_of(file_of(home, "codex")), 0600u);
        // Loading the saved file must give back an equal value, which ties the writer's format to
        // what the strict reader accepts.
        auto loaded = load_provider_config("codex");
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, c.config);
    }
}

// Separates what the reader tolerates from what it refuses. syncMode and lastScanned may be
// missing, unknown keys are skipped and any syncMode text is kept, while missing required fields,
// wrong types, duplicate keys and too deep nesting are errors.
TEST(ProviderConfig, ReadsFileTextsStrictly) {
    // The text ends in "[]", so cutting its last two characters lets a case put another list in
    // its place, as "number in list" does with [1].
    const std::string base = R"("enabled":true,"homeDirectory":"/h","projectSelection":"SELECTED","selectedProjects":[])";
    // Shared result for the accepted texts without a syncMode or a scan time: the first becomes
    // "Nothing", the second stays empty.
    const ProviderConfig selected{true, "/h", "SELECTED", {}, std::nullopt, "Nothing"};
    struct Case {
        const char* name;
        std::string text;
        std::optional<ProviderConfig> expected;
        std::string error_part;
    } cases[] = {
        {"no syncMode, no lastScanned", "{" + base + "}", selected, ""},
        {"null lastScanned, extra key", "{" + base + R"(,"lastScanned":null,"x":1})", selected, ""},
        {"other sync mode kept", "{" + base + R"(,"syncMode":"Sometimes"})",
         ProviderConfig{true, "/h", "SELECTED", {}, std::nullopt, "Sometimes"}, ""},
        {"no enabled", R"({"homeDirectory":"/h","projectSelection":"ALL","selectedProjects":[]})", std::nullopt,
         "missing field `enabled`"},
        {"no selectedProjects", R"({"enabled":true,"homeDirectory":"/h","projectSelection":"ALL"})", std::nullopt,
         "missing field `selectedProjects`"},
        {"number in list", "{" + base.substr(0, base.size() - 2) + "[1]}", std::nullopt, "selectedProjects"},
        {"enabled as text", R"({"enabled":"yes","homeDirectory":"/h","projectSelection":"ALL","selectedProjects":[]})",
         std::nullopt, "enabled"},
        {"null syncMode", "{" + base + R"(,"syncMode":null})", std::nullopt, "syncMode"},
        {"duplicate key", "{" + base + R"(,"enabled":false})", std::nullopt, "duplicate field `enabled` at line 1 column"},
        {"wrong type placed", "{\n\"enabled\": \"yes\"}", std::nullopt, "invalid type for field `enabled`: string \"yes\", expected a boolean at line 2 column 16"},
        {"empty file", "", std::nullopt, "line 1"},
        {"NUL in the home folder", R"({"enabled":true,"homeDirectory":"/h\u0000/x","projectSelection":"ALL","selectedProjects":[]})",
         std::nullopt, "invalid value for field `homeDirectory`: path contains a NUL byte"},
        {"nested to the bound", "{" + base + R"(,"x":)" + nested_json(511, Nesting::Objects) + "}", selected, ""},
        {"nested past the bound", "{" + base + R"(,"x":)" + nested_json(512, Nesting::Arrays) + "}", std::nullopt,
         "JSON nested deeper than 512 levels"},
        {"200 KB of nesting", nested_json(100'000, Nesting::Objects), std::nullopt, "JSON nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_file(file_of(home, "opencode"), c.text);
        auto loaded = load_provider_config("opencode");
        if (c.expected) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, *c.expected);
        } else {
            // ASSERT leaves the whole test, so the cases after a failing one do not run; the trace
            // names the case that stopped it.
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
            // A file that cannot be read must stay as it was, not be replaced by defaults, so that
            // the user's text is still there to repair.
            EXPECT_EQ(read_file(file_of(home, "opencode")), c.text);
        }
        // The same reader serves the command argument.
        auto parsed = nlohmann::json::parse(c.text, nullptr, false);
        // Only accepted texts are compared here. A parsed value no longer has line and column
        // positions, and of two equal keys it keeps only the last, so those errors can come only
        // from reading the text.
        if (c.expected) {
            EXPECT_EQ(*provider_config_from_json(parsed), *c.expected);
        }
    }
}

// An id becomes part of a file name, so the four functions must reject an unknown one before
// building a path from it. The list holds path tricks, empty and dot names, a near miss and a
// wrong letter case.
TEST(ProviderConfig, RefusesIdsOtherThanTheSixBeforeTouchingTheDisk) {
    for (const char* id : {"../../victim", "claude-code/../../victim", "a/b", "", ".", "..", "claude", "CODEX"}) {
        SCOPED_TRACE(id);
        TempHome home;
        // From the providers folder, "../../victim" would lead out of the data folder to this
        // file, so its unchanged content shows that nothing was written or deleted there.
        write_file(home.root() / "victim.json", R"({"enabled":true})");
        const std::string expected = std::string("Unsupported provider: ") + id;
        EXPECT_EQ(get_provider_config_path(id).error(), expected);
        EXPECT_EQ(load_provider_config(id).error(), expected);
        EXPECT_EQ(save_provider_config(id, ProviderConfig{}).error(), expected);
        EXPECT_EQ(delete_provider_config(id).error(), expected);
        // Even the data folder must not appear, which shows that the id is checked before any
        // folder is created.
        EXPECT_FALSE(std::filesystem::exists(home.data()));
        EXPECT_EQ(read_file(home.root() / "victim.json"), R"({"enabled":true})");
    }
}

// Deleting is repeatable: a missing file counts as success, and after a real delete the next load
// gives the defaults again.
TEST(ProviderConfig, Delete) {
    TempHome home;
    EXPECT_TRUE(delete_provider_config("gemini-code"));  // absent: success
    ASSERT_TRUE(save_provider_config("gemini-code", ProviderConfig{.enabled = true}));
    ASSERT_TRUE(delete_provider_config("gemini-code"));
    EXPECT_FALSE(std::filesystem::exists(file_of(home, "gemini-code")));
    EXPECT_EQ(*load_provider_config("gemini-code"), ProviderConfig{});

    // An empty folder sits where the file should be. std::filesystem::remove would delete an empty
    // folder without complaint, so this case requires the delete to refuse anything of that kind
    // and report failure.
    std::filesystem::create_directories(file_of(home, "github-copilot"));
    EXPECT_FALSE(delete_provider_config("github-copilot"));
    EXPECT_TRUE(std::filesystem::is_directory(file_of(home, "github-copilot")));
}

// Uses ordered_json because plain nlohmann::json sorts keys by name, which would hide a change in
// the order that the records write them.
TEST(ProviderConfig, RecordsAsCommandReplies) {
    EXPECT_EQ(nlohmann::ordered_json(ProviderConfig{}).dump(),
              R"({"enabled":false,"homeDirectory":"","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"})");
    // The second project has "x" as its time, which shows that lastModified is passed on as text
    // and not parsed.
    const std::vector<ProjectInfo> projects{{"p", "/w/p", "2025-01-02T03:04:05+00:00"}, {"q", "/w/q", "x"}};
    EXPECT_EQ(nlohmann::ordered_json(projects).dump(),
              R"([{"name":"p","path":"/w/p","lastModified":"2025-01-02T03:04:05+00:00"},{"name":"q","path":"/w/q","lastModified":"x"}])");
    // An empty list must come out as [] and not as null.
    EXPECT_EQ(nlohmann::ordered_json(std::vector<ProjectInfo>{}).dump(), "[]");
}

}  // namespace
}  // namespace tessaroke::config
