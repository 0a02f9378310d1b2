/*
 * Pins down how the user's configuration is kept on disk: the folders and modes it gets, the exact
 * bytes saved, how links are followed, and which texts load, fail or read as defaults. A test
 * first makes a TempHome, then lets the load and save functions work below it and inspects the
 * files directly. Tables make a new TempHome for each case, so no case sees another's files.
 * Errors are compared by their text, since that is what the functions return.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <iterator>

#include <fmt/format.h>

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

TEST(UserConfig, FreshLoadCreatesOnlyTheDataFolderAndReadsDefaults) {
    TempHome home;
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, TessarokeConfig{});
    EXPECT_EQ(mode_of(home.data()), 0700u);
    // A missing file reads as defaults, and loading must not write those defaults out.
    EXPECT_FALSE(std::filesystem::exists(home.data() / "config.json"));
}

TEST(UserConfig, FreshLogsFolderMakesBothFolders0700) {
    TempHome home;  // file-creation mask 022
    // Under mask 022 a folder made with the usual 0777 would come out 0755, so 0700 on both shows
    // that the mode is asked for, for the parent as well as for the logs folder.
    ASSERT_TRUE(ensure_logs_dir());
    EXPECT_EQ(mode_of(home.data()), 0700u);
    EXPECT_EQ(mode_of(home.logs()), 0700u);
    // Found present later: left as it is.
    ASSERT_TRUE(ensure_config_dir());
    EXPECT_EQ(mode_of(home.data()), 0700u);
}

TEST(UserConfig, ExistingFolderKeepsItsMode) {
    TempHome home;
    std::filesystem::create_directory(home.data());
    ::chmod(home.data().c_str(), 0755);
    // Both calls meet a folder that is already there; 0700 is for folders they create, and a mode
    // the user chose stays.
    ASSERT_TRUE(load_config());
    ASSERT_TRUE(save_config(TessarokeConfig{}));
    EXPECT_EQ(mode_of(home.data()), 0755u);
}

TEST(UserConfig, SavesExactBytesWithMode0600) {
    TessarokeConfig full{"key", "https://example.test", "ada", "Ada \"A\" \\ L\x01", "https://a.test/p.png", "t1",
                         "Ümlaut Org"};
    struct Case {
        const char* name;
        TessarokeConfig config;
        // The whole file: fixed key order, two-space indent, null for an absent field, and no
        // newline after the closing brace.
        std::string bytes;
    } cases[] = {
        {"all absent", TessarokeConfig{},
         "{\n  \"apiKey\": null,\n  \"serverUrl\": null,\n  \"username\": null,\n  \"name\": null,\n"
         "  \"avatarUrl\": null,\n  \"tenantId\": null,\n  \"tenantName\": null\n}"},
        {"full, escapes and UTF-8", full,
         "{\n  \"apiKey\": \"key\",\n  \"serverUrl\": \"https://example.test\",\n  \"username\": \"ada\",\n"
         "  \"name\": \"Ada \\\"A\\\" \\\\ L\\u0001\",\n  \"avatarUrl\": \"https://a.test/p.png\",\n"
         "  \"tenantId\": \"t1\",\n  \"tenantName\": \"Ümlaut Org\"\n}"},
        {"some absent", TessarokeConfig{.server_url = "https://s.test", .tenant_id = "t"},
         "{\n  \"apiKey\": null,\n  \"serverUrl\": \"https://s.test\",\n  \"username\": null,\n  \"name\": null,\n"
         "  \"avatarUrl\": null,\n  \"tenantId\": \"t\",\n  \"tenantName\": null\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // Starting from a file with mode 0644 shows that a save narrows the mode to 0600 and does
        // not carry the old one over.
        write_file(home.data() / "config.json", "old");
        ::chmod((home.data() / "config.json").c_str(), 0644);
        ASSERT_TRUE(save_config(c.config));
        EXPECT_EQ(read_file(home.data() / "config.json"), c.bytes);
        EXPECT_EQ(mode_of(home.data() / "config.json"), 0600u);
        auto loaded = load_config();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, c.config);
    }
}

// A configuration file the user keeps elsewhere behind a link is written where the link leads.
TEST(UserConfig, SavingWritesThroughALinkedFile) {
    const struct {
        const char* name;
        bool provider_file;
        const char* link;  // what the link in the data folder holds; "{kept}" is the kept copy
        bool chained;      // the kept copy is itself a link to the real file
    } cases[] = {
        {"config.json by absolute link", false, "{kept}", false},
        {"config.json by relative link", false, "../dotfiles/kept.json", false},
        {"config.json by a chain of links", false, "{kept}", true},
        {"a provider file by absolute link", true, "{kept}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_TRUE(ensure_config_dir());
        // A sibling of the data folder, so that "../dotfiles/kept.json" leads here: a relative
        // link is resolved from the folder that holds the link.
        const auto kept_folder = home.data().parent_path() / "dotfiles";
        std::filesystem::create_directories(kept_folder);
        const auto kept = kept_folder / "kept.json";
        // In the chained case the bytes live in real.json and kept.json only points to it, so a
        // save has two links to follow.
        const auto real = c.chained ? kept_folder / "real.json" : kept;
        write_file(real, "old");
        ::chmod(real.c_str(), 0644);
        if (c.chained) {
            std::filesystem::create_symlink(real, kept);
        }
        if (c.provider_file) {
            std::filesystem::create_directories(home.data() / "providers");
        }
        const auto linked = c.provider_file ? home.data() / "providers" / "codex.json" : home.data() / "config.json";
        // The string_view makes `==` compare the characters; two `const char*` would be compared
        // by address.
        const std::string link = c.link == std::string_view("{kept}") ? kept.string() : c.link;
        std::filesystem::create_symlink(link, linked);
        if (c.provider_file) {
            ProviderConfig saved;
            saved.enabled = true;
            ASSERT_TRUE(save_provider_config("codex", saved));
            auto loaded = load_provider_config("codex");
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, saved);
        } else {
            ASSERT_TRUE(save_config(TessarokeConfig{.tenant_id = "t1"}));
            auto loaded = load_config();
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->tenant_id, "t1");
        }
        // Replacing a link by renaming a file over it would pass the load checks above, so the
        // links themselves are examined, the middle one of a chain too.
        EXPECT_TRUE(std::filesystem::is_symlink(linked));
        EXPECT_EQ(c.chained, std::filesystem::is_symlink(kept));
        EXPECT_NE(read_file(real), "old");
        // The real file began as 0644, so the mode is set where the link leads.
        EXPECT_EQ(mode_of(real), 0600u);
        // Nothing is left beside either file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept_folder), {}), c.chained ? 2 : 1);
    }
}

// A link to a device, a FIFO or a folder is never replaced by a file: the save is refused and
// what the link names stays as it was.
TEST(UserConfig, SavingThroughALinkToWhatIsNotAFileIsRefused) {
    const struct {
        const char* name;
        // Returns void because ASSERT_EQ needs that. A failed assertion in the FIFO case leaves
        // only the lambda, not the test.
        void (*make)(const std::filesystem::path&);
    } cases[] = {
        {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_TRUE(ensure_config_dir());
        const auto target = home.data().parent_path() / "target";
        c.make(target);
        const auto linked = home.data() / "config.json";
        std::filesystem::create_symlink(target, linked);
        // Opening a FIFO for writing in the usual way blocks until someone reads from it, so a
        // save that simply opened the target would hang here and not fail.
        const auto saved = save_config(TessarokeConfig{.tenant_id = "t1"});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(),
                  fmt::format("Failed to write {}: {} is not a regular file", linked.string(), target.string()));
        EXPECT_TRUE(std::filesystem::is_symlink(linked));
        EXPECT_FALSE(std::filesystem::is_regular_file(target));
        // `symlink_status` does not follow links, so this looks at the target entry itself.
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    }
}

TEST(UserConfig, ClearWritesSevenNulls) {
    TempHome home;
    ASSERT_TRUE(save_config(TessarokeConfig{.api_key = "secret"}));
    ASSERT_TRUE(clear_config());
    EXPECT_EQ(*load_config(), TessarokeConfig{});
    // Loading defaults would not prove that the old key is gone, so the bytes are searched for it
    // too.
    EXPECT_EQ(read_file(home.data() / "config.json").find("secret"), std::string::npos);
}

TEST(UserConfig, ReadsFileTextsStrictly) {
    struct Case {
        const char* name;
        // The nesting cases count the outer object: 511 arrays inside it make 512 levels and load,
        // 512 objects inside it make 513 and are refused, even though the deep part sits under a
        // key that is otherwise ignored.
        std::string text;
        std::optional<TessarokeConfig> expected;  // none: the load fails
        // Columns count from 1 and point at the end of the offending piece. In
        // `{"apiKey":"a","apiKey":"b"}` the second name fills columns 15 to 22, giving 22; the
        // array `[1, 2]` after `apiKey` closes at column 18. The name "a" in two sibling objects
        // is no duplicate, so the report goes to the repeated `name` on the next line.
        std::string error_part;
    } cases[] = {
        {"empty object", "{}", TessarokeConfig{}, ""},
        {"extra key ignored", R"({"apiKey":"k","theme":"dark"})", TessarokeConfig{.api_key = "k"}, ""},
        {"nulls", R"({"apiKey":null,"name":null})", TessarokeConfig{}, ""},
        {"surrounding white space", " \n{\"name\":\"n\"}\n\t", TessarokeConfig{.name = "n"}, ""},
        {"empty file", "", std::nullopt, "line 1"},
        {"broken JSON", "{\n  \"apiKey\": \"k\",\n}", std::nullopt, "line 3"},
        {"wrong type", R"({"apiKey":5})", std::nullopt, "apiKey"},
        {"wrong type placed", "{\n  \"name\": \"n\",\n  \"apiKey\": [1, 2]\n}", std::nullopt, "at line 3 column 18"},
        {"duplicate key", R"({"apiKey":"a","apiKey":"b"})", std::nullopt, "duplicate field `apiKey` at line 1 column 22"},
        {"duplicate key placed past a nested one", "{\"x\": [{\"a\": 1}, {\"a\": 2}],\n\"name\": null, \"name\": \"n\"}",
         std::nullopt, "duplicate field `name` at line 2 column 20"},
        {"trailing text", R"({"apiKey":"a"} x)", std::nullopt, "line 1"},
        {"not an object", R"(["a"])", std::nullopt, "expected an object"},
        {"nested to the bound", R"({"apiKey":"k","x":)" + nested_json(511, Nesting::Arrays) + "}",
         TessarokeConfig{.api_key = "k"}, ""},
        {"nested past the bound", R"({"apiKey":"k","x":)" + nested_json(512, Nesting::Objects) + "}", std::nullopt,
         "JSON nested deeper than 512 levels"},
        {"200 KB of nesting", nested_json(100'000, Nesting::Arrays), std::nullopt, "JSON nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_file(home.data() / "config.json", c.text);
        auto loaded = load_config();
        if (c.expected) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, *c.expected);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
        }
        // A load never rewrites the file, good or bad.
        EXPECT_EQ(read_file(home.data() / "config.json"), c.text);
    }
}

TEST(UserConfig, ParseErrorDoesNotQuoteTheKey) {
    TempHome home;
    // The string never closes, so the key is the last token read. nlohmann::json's own error text
    // quotes that token, which would carry the key into messages and logs.
    write_file(home.data() / "config.json", "{\"apiKey\": \"sk-live-123");
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().find("sk-live"), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find("line 1"), std::string::npos) << loaded.error();
}

TEST(UserConfig, UnreadableFileIsAnErrorNotDefaults) {
    TempHome home;
    // A folder named config.json exists but cannot be read as a file. Only a missing file may
    // stand for defaults.
    std::filesystem::create_directories(home.data() / "config.json");
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("Is a directory"), std::string::npos) << loaded.error();
}

TEST(UserConfig, PlainFileInPlaceOfTheDataFolder) {
    TempHome home;
    write_file(home.data(), "not a folder");
    // Something exists at the path, which is enough for this call; the trouble shows in the load
    // and the save, which need a file below it.
    EXPECT_TRUE(ensure_config_dir());
    EXPECT_FALSE(load_config());
    EXPECT_FALSE(save_config(TessarokeConfig{}));
    EXPECT_EQ(read_file(home.data()), "not a folder");
}

TEST(UserConfig, ReadsCommandArguments) {
    auto read = [](const char* text) { return tessaroke_config_from_json(nlohmann::json::parse(text)); };
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // inside the braces.
    EXPECT_EQ(*read(R"({"serverUrl":"u","tenantName":"t"})"), (TessarokeConfig{.server_url = "u", .tenant_name = "t"}));
    EXPECT_EQ(*read("{}"), TessarokeConfig{});
    // A value already parsed has no line or column, so the message names the field and the value
    // found.
    EXPECT_EQ(read(R"({"tenantId":true})").error(), "invalid type for field `tenantId`: boolean `true`, expected a string");
    // Null is fine for a field, where it means absent, but not in place of the whole object.
    EXPECT_FALSE(read("null"));
    // ordered_json keeps the order in which keys are added; plain nlohmann::json sorts them, which
    // would put `avatarUrl` second.
    EXPECT_EQ(nlohmann::ordered_json(TessarokeConfig{.username = "u"}).dump(),
              R"({"apiKey":null,"serverUrl":null,"username":"u","name":null,"avatarUrl":null,"tenantId":null,"tenantName":null})");
}

}  // namespace
}  // namespace tessaroke::config
