/*
 * Builds small project folders in a temporary home and checks what is read from them: a name and
 * type from a manifest, the origin address from .git/config, and the path as passed. The fixture's
 * folder() makes the projects, and extract_project_metadata is then asked about them.
 * extract_project_metadata_or_name adds an answer for folders that are gone, and ScanCache with
 * UsingScanCache holds its answers for the length of a scope. convert_ssh_to_https is tested by
 * itself at the end, and its effect on origin addresses shows in OriginRemote.
 */
#include "project_metadata/project_metadata.h"

#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke::project_metadata {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

using Files = std::map<std::string, std::string>;

class ProjectMetadataTest : public ::testing::Test {
protected:
    // A fresh folder named `name` holding `files`.
    fs::path folder(const std::string& name, const Files& files) {
        // The running number keeps folders of the same name apart, while the last part of the path
        // stays exactly name. The tests need that, because a folder without a usable manifest is
        // named after it.
        const fs::path dir = home_.root() / std::to_string(count_++) / name;
        fs::create_directories(dir);
        for (const auto& [file, content] : files) {
            write_file(dir / file, content);
        }
        return dir;
    }

    TempHome home_;
    int count_ = 0;
};

// A manifest that does not parse, or gives no usable name, is passed over for the next one, and
// the folder name with type generic comes last. An empty name counts in package.json, giving ""
// and nodejs, but an empty one in Cargo.toml lets go.mod answer with y.
TEST_F(ProjectMetadataTest, NameSources) {
    struct Case {
        // Also names the folder, so a case that falls back expects its own name.
        const char* name;
        Files files;
        const char* project_name;
        const char* type;
    };
    const std::string cargo = "[package]\nname = \"crab\"\n";
    const Case cases[] = {
        {"JsonBeforeCargo", {{"package.json", R"({"name":"web-app"})"}, {"Cargo.toml", cargo}}, "web-app", "nodejs"},
        {"BadJsonPassedOver", {{"package.json", "{not json"}, {"Cargo.toml", cargo}}, "crab", "rust"},
        {"NumericJsonNamePassedOver", {{"package.json", R"({"name":5})"}, {"Cargo.toml", cargo}}, "crab", "rust"},
        {"DuplicateJsonKeysPassedOver", {{"package.json", R"({"name":"a","name":"b"})"}}, "DuplicateJsonKeysPassedOver",
         "generic"},
        {"EmptyJsonNameAccepted", {{"package.json", R"({"name":""})"}}, "", "nodejs"},
        {"JsonNameNotTrimmed", {{"package.json", R"({"name":" spaced "})"}}, " spaced ", "nodejs"},
        {"CargoPackageTableOnly",
         {{"Cargo.toml", "[[bin]]\nname = \"tool\"\n\n[dependencies]\nname = \"dep\"\n\n[package]\nname = \"crate-name\"\n"}},
         "crate-name", "rust"},
        {"CargoOnlyTheKeyName", {{"Cargo.toml", "[package]\nname_suffix = \"x\"\nversion = \"1\"\n"}}, "CargoOnlyTheKeyName",
         "generic"},
        {"CargoEmptyNamePassedOver", {{"Cargo.toml", "[package]\nname = \"\"\n"}, {"go.mod", "module x/y\n"}}, "y", "go"},
        {"CargoInvalidTomlPassedOver", {{"Cargo.toml", "[package\nname = \"x\"\n"}}, "CargoInvalidTomlPassedOver",
         "generic"},
        {"PoetryTable", {{"pyproject.toml", "[build-system]\nname = \"no\"\n\n[tool.poetry]\nname = \"poem\"\n"}}, "poem",
         "python"},
        {"ProjectTableQuotesStripped", {{"pyproject.toml", "[project]\nname = \"'snake'\"\n"}}, "snake", "python"},
        {"PyprojectEmptyThenLater", {{"pyproject.toml", "[project]\nname = \"\"\nname = \"later\"\n"}}, "later", "python"},
        {"PyprojectNameBeforeTables", {{"pyproject.toml", "name = \"top\"\n[tool.other]\nname = \"other\"\n"}},
         "PyprojectNameBeforeTables", "generic"},
        {"PyprojectOtherTableThenGo", {{"pyproject.toml", "[tool.black]\nname = \"x\"\n"}, {"go.mod", "module single\n"}},
         "single", "go"},
        {"GoLastSegment", {{"go.mod", "// comment\nmodule github.com/owner/repo\n\ngo 1.21\n"}}, "repo", "go"},
        {"GoModuleWithTab", {{"go.mod", "module\tgithub.com/owner/repo\n"}}, "GoModuleWithTab", "generic"},
        {"CrlfLines", {{"pyproject.toml", "[project]\r\nname = \"crlf\"\r\n"}}, "crlf", "python"},
        {"NoManifest", {}, "NoManifest", "generic"},
    };
    for (const auto& c : cases) {
        const fs::path dir = folder(c.name, c.files);
        const auto metadata = extract_project_metadata(dir.string());
        ASSERT_TRUE(metadata.has_value()) << c.name << ": " << metadata.error();
        EXPECT_EQ(metadata->name, c.project_name) << c.name;
        EXPECT_EQ(metadata->project_type, c.type) << c.name;
        EXPECT_EQ(metadata->path, dir.string()) << c.name;
        // These folders have no .git, which is no error but leaves the address empty.
        EXPECT_FALSE(metadata->git_remote_url.has_value()) << c.name;
    }
}

// The name skips a final slash or dot, but the path is returned untouched: "trailing/" and
// "trailing/." both give the name trailing, and the slash stays in path.
TEST_F(ProjectMetadataTest, FolderTextIsKeptAsPassed) {
    const fs::path dir = folder("trailing", {});
    const auto metadata = extract_project_metadata(dir.string() + "/");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->name, "trailing");
    EXPECT_EQ(metadata->path, dir.string() + "/");
    const auto dotted = extract_project_metadata(dir.string() + "/.");
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(dotted->name, "trailing");
}

TEST_F(ProjectMetadataTest, FolderFailures) {
    const fs::path file = folder("f", {{"plain.txt", "x"}}) / "plain.txt";
    const std::string missing = (home_.root() / "missing").string();
    EXPECT_EQ(extract_project_metadata(missing).error(), "Directory does not exist: " + missing);
    EXPECT_EQ(extract_project_metadata(file.string()).error(), "Path is not a directory: " + file.string());
    // This folder exists, but its path ends in .., which is no name for a project.
    EXPECT_EQ(extract_project_metadata((folder("up", {}) / "..").string()).error(), "Invalid directory name");
    // The folder before the NUL exists and would name a project.
    const fs::path named = folder("named", {{"package.json", R"({"name":"other"})"}});
    // The system reads a path only up to the NUL and would find the named folder, so the text
    // itself has to be refused.
    EXPECT_EQ(extract_project_metadata(named.string() + '\0' + "/x").error(), "path contains a NUL byte");
    // A manifest in the root folder could supply a name, so the failure is expected only where
    // there is none.
    if (!fs::exists("/package.json") && !fs::exists("/Cargo.toml") && !fs::exists("/pyproject.toml") &&
        !fs::exists("/go.mod")) {
        EXPECT_EQ(extract_project_metadata("/").error(), "Invalid directory name");
    }
}

// A folder that is gone (or is a file) still names a plain project from its text; one that
// exists is detected exactly as extract_project_metadata detects it.
TEST_F(ProjectMetadataTest, OrNameFallsBackOnlyForGoneFolders) {
    const fs::path repo = folder("shop", {{"package.json", R"({"name":"shop-web"})"}});
    // Gives the existing folder an address too, so that all four fields are seen to come from
    // detection and not from the fallback.
    write_file(repo / ".git" / "config", "[remote \"origin\"]\n\turl = https://example.com/o/shop.git\n");
    const fs::path file = repo / "package.json";
    struct Case {
        std::string cwd;
        std::optional<ProjectMetadata> expected;  // none: fails
    };
    // The fallback takes the last part of the text as the name, keeps the text as path and sets
    // type generic. A file is treated as gone, so package.json becomes the name although a project
    // lies around it. Text with no usable last part, empty text and text with a NUL still fail.
    const Case cases[] = {
        {repo.string(), ProjectMetadata{"shop-web", "https://example.com/o/shop.git", repo.string(), "nodejs"}},
        {"/gone/away/worktree-3", ProjectMetadata{"worktree-3", std::nullopt, "/gone/away/worktree-3", "generic"}},
        {"/gone/trailing/./", ProjectMetadata{"trailing", std::nullopt, "/gone/trailing/./", "generic"}},
        {file.string(), ProjectMetadata{"package.json", std::nullopt, file.string(), "generic"}},
        {"/gone/..", std::nullopt},
        {"", std::nullopt},
        {std::string("/gone\0/x", 9), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = extract_project_metadata_or_name(c.cwd);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.cwd;
        if (c.expected) {
            EXPECT_EQ(got->name, c.expected->name) << c.cwd;
            EXPECT_EQ(got->git_remote_url, c.expected->git_remote_url) << c.cwd;
            EXPECT_EQ(got->path, c.expected->path) << c.cwd;
            EXPECT_EQ(got->project_type, c.expected->project_type) << c.cwd;
        }
    }
}

// A scan's cache gives each folder text the answer it had when first asked, on every thread
// that uses it; outside its scope (or on a thread without one) folders are probed afresh.
TEST_F(ProjectMetadataTest, ScanCacheAnswersAsFirstProbed) {
    const fs::path repo = folder("shop", {{"package.json", R"({"name":"shop-web"})"}});
    const std::string slash = repo.string() + "/";
    ScanCache cache;
    {
        const UsingScanCache using_cache(cache);
        EXPECT_EQ(extract_project_metadata_or_name(repo.string())->name, "shop-web");
        // Changes the disk after the first answer, so that a cached answer and a fresh one can be
        // told apart: shop-web against renamed.
        write_file(repo / "package.json", R"({"name":"renamed"})");
        EXPECT_EQ(extract_project_metadata_or_name(repo.string())->name, "shop-web");
        // Another text of the same folder is its own entry, and keeps its own text.
        const auto other = extract_project_metadata_or_name(slash);
        // The text with the slash was first asked about after the change, so its entry has the new
        // name.
        EXPECT_EQ(other->name, "renamed");
        EXPECT_EQ(other->path, slash);
        EXPECT_FALSE(extract_project_metadata_or_name("/gone/.."));
        // A UsingScanCache covers only the thread that made it: the new thread first probes for
        // itself and gets renamed, then joins the same cache and gets shop-web.
        std::thread([&] {
            EXPECT_EQ(extract_project_metadata_or_name(repo.string())->name, "renamed");
            const UsingScanCache shared(cache);
            EXPECT_EQ(extract_project_metadata_or_name(repo.string())->name, "shop-web");
        }).join();
    }
    // The cache object is still alive, but with the scope over it is no longer asked.
    EXPECT_EQ(extract_project_metadata_or_name(repo.string())->name, "renamed");
}

// Only url lines inside the origin section count. The section ends at the next header, so a url
// under branch main is not taken; pushurl is a different key, and an empty url gives way to a
// later one. The value is cut at the first equals sign, which keeps r?a=b=c whole.
TEST_F(ProjectMetadataTest, OriginRemote) {
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"ScpLikeGithub", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@github.com:owner/repo.git\n",
         "https://github.com/owner/repo.git"},
        {"SshGithub", "[remote \"origin\"]\n\turl = ssh://git@github.com/owner/repo\n", "https://github.com/owner/repo"},
        {"HttpsUnchanged", "[remote \"origin\"]\n\turl = https://example.com/a/b.git\n", "https://example.com/a/b.git"},
        {"OtherHostUnchanged", "[remote \"origin\"]\n\turl = git@gitlab.com:o/r.git\n", "git@gitlab.com:o/r.git"},
        {"EqualsSignsKept", "[remote \"origin\"]\n\turl = https://h.example/r?a=b=c\n", "https://h.example/r?a=b=c"},
        {"ApostropheSection", "[remote 'origin']\nurl=https://h.example/q\n", "https://h.example/q"},
        {"PushUrlAndEmptyUrlSkipped", "[remote \"origin\"]\n\tpushurl = https://push\n\turl =\n\turl = https://second\n",
         "https://second"},
        {"OnlyUpstream", "[remote \"upstream\"]\n\turl = https://up\n", std::nullopt},
        {"SectionEnds", "[remote \"origin\"]\n\tfetch = x\n[branch \"main\"]\n\turl = https://not-origin\n", std::nullopt},
        {"OriginAfterUpstream", "[remote \"upstream\"]\n\turl = https://up\n[remote \"origin\"]\n\turl = https://o\n",
         "https://o"},
        {"NotUtf8", "[remote \"origin\"]\n\turl = https://\xff\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path dir = folder(c.name, {{".git/config", c.config}});
        const auto metadata = extract_project_metadata(dir.string());
        ASSERT_TRUE(metadata.has_value()) << c.name;
        // No address is an ordinary result, also for a config that is not UTF-8; the call itself
        // succeeds.
        EXPECT_EQ(metadata->git_remote_url, c.url) << c.name;
    }
}

TEST_F(ProjectMetadataTest, RepositoryConfigSizeLimitAndShape) {
    const std::string head = "[remote \"origin\"]\n\turl = https://h/r\n";
    // Fills up with # on a line of its own, a comment to git, so only the size differs. size must
    // be at least the length of head, or the subtraction wraps.
    const auto padded = [&](std::size_t size) { return head + std::string(size - head.size(), '#'); };
    const auto url_of = [&](const fs::path& dir) { return extract_project_metadata(dir.string())->git_remote_url; };
    // 1048576 bytes, 1 MiB, is still read. With one byte more the file is ignored as a whole, even
    // though the address stands in its first lines.
    EXPECT_EQ(url_of(folder("limit", {{".git/config", padded(1048576)}})), "https://h/r");
    EXPECT_EQ(url_of(folder("over", {{".git/config", padded(1048577)}})), std::nullopt);
    // Here .git is a file pointing elsewhere, and the pointer is not followed.
    EXPECT_EQ(url_of(folder("gitfile", {{".git", "gitdir: /elsewhere\n"}})), std::nullopt);
}

TEST(ConvertSshToHttps, OnlyGithubSshForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"git@github.com:o/r.git", "https://github.com/o/r.git"},
        {"ssh://git@github.com/o/r.git", "https://github.com/o/r.git"},
        {"ssh://git@github.com:22/o/r", "ssh://git@github.com:22/o/r"},
        {"git@GitHub.com:o/r", "git@GitHub.com:o/r"},
        {"https://github.com/o/r", "https://github.com/o/r"},
        {"git@github.com", "git@github.com"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(convert_ssh_to_https(in), out) << in;
    }
}

}  // namespace
}  // namespace tessaroke::project_metadata
