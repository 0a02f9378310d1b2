/*
 * Tests how embedded, Brotli-compressed files are looked up, decoded and served, and how the
 * page's script hashes and the window icon are built. Most tests fill an AssetFixture with
 * compressed files or raw bytes, call build() to get an Assets over them, then ask it for exact
 * paths through get or for browser requests through serve. The fixture owns the strings its
 * records point into, so it must outlive the Assets built from it. The last test runs the same
 * checks on the real embedded set, recomputing each script's hash from the decoded bytes.
 */
#include "shell/assets.h"

#include <algorithm>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace tessaroke::shell {
namespace {

std::string compress(std::string_view input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    std::string out(size, '\0');
    // `size` goes in as the buffer's capacity and comes back as the number of bytes written, which
    // is why the string is cut to it below. Empty input still yields a non-empty stream, so an
    // empty file differs from a record with no bytes.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, input.size(),
                                      reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string script_hash(std::string_view input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha256(), nullptr);
    // Base64 turns the 32-byte digest into 44 characters, and EVP_EncodeBlock adds a terminating
    // NUL, so 45 bytes must fit. The returned count leaves out the NUL, and the resize drops it
    // with the unused tail.
    std::string base64(64, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                  static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

// The explicit length of 16 keeps the zero bytes inside the literal; without it the string would
// end at the first one. Tests that serve this therefore also show that bodies are not cut at a
// NUL.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\0');
const std::string kDamaged = "\xff\xfe not a brotli stream";

// Owns the bytes an AssetSet points at; records are added as plain files or raw streams.
class AssetFixture {
public:
    AssetFixture& file(std::string path, std::string_view content) {
        return stream(std::move(path), compress(content));
    }
    // Stores the bytes exactly as given, so tests can add truncated, damaged or empty streams.
    // Each call pushes one path and one stream, which keeps the two deques matched by index for
    // build().
    AssetFixture& stream(std::string path, std::string stored) {
        paths_.push_back(std::move(path));
        streams_.push_back(std::move(stored));
        return *this;
    }
    AssetFixture& hash(std::string value) {
        hashes_.push_back(std::move(value));
        return *this;
    }
    // Rebuilds both record lists from the owned strings. Clearing first keeps a second call from
    // listing each file twice.
    Assets build() {
        records_.clear();
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            const std::string& bytes = streams_[i];
            records_.push_back({paths_[i], {reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size()}});
        }
        hash_records_.clear();
        for (const std::string& h : hashes_) {
            hash_records_.push_back({HashKind::Script, h});
        }
        return Assets(AssetSet{records_, hash_records_});
    }

    // Overwrites every stored stream in place, as if the bytes were no longer a stream.
    void damage_streams() {
        // The fill keeps each string's length and buffer, so pointers already handed out in
        // records stay valid and now see the overwritten bytes.
        for (std::string& bytes : streams_) {
            std::fill(bytes.begin(), bytes.end(), '\xff');
        }
    }

private:
    // Deques keep element addresses stable while records point into them.
    std::deque<std::string> paths_;
    std::deque<std::string> streams_;
    std::deque<std::string> hashes_;
    std::vector<EmbeddedAsset> records_;
    std::vector<ScriptHash> hash_records_;
};

// Adds one file for each lookup step and content type, and returns the same fixture so that
// build() can be chained. The damaged /docs.html sits beside a good /docs/index.html to show that
// lookup moves on. The bytes EF BF BD in one name are U+FFFD, the character that replaces the
// invalid byte in a request for /bad%FFname.txt.
AssetFixture& front_end(AssetFixture& fixture) {
    return fixture.file("/index.html", "<!doctype html><title>entry</title>")
        .file("/assets/index-abc.js", "console.log('app');")
        .file("/assets/index-abc.css", "body{margin:0}")
        .file("/logo-128.png", kPng)
        .file("/about.html", "about page")
        .stream("/docs.html", kDamaged)
        .file("/docs/index.html", "docs index")
        .stream("/broken.js", kDamaged)
        .file("/bad\xEF\xBF\xBDname.txt", "replaced")
        .file("/odd%zz.txt", "odd")
        .file("/data.bin", "raw")
        .file("/icon.svg", "<svg/>")
        .file("/manifest.json", "{}")
        .file("/favicon.ico", "ico")
        .file("/font.woff2", "font")
        .file("/module.wasm", "wasm");
}

TEST(AssetsServe, FollowsTheLookupChain) {
    AssetFixture fixture;
    Assets assets = front_end(fixture).build();
    const std::string entry = "<!doctype html><title>entry</title>";
    struct Case {
        const char* name;
        std::string request;
        std::string body;
        std::string content_type;
    };
    const Case cases[] = {
        {"root", "/", entry, "text/html"},
        {"empty path", "", entry, "text/html"},
        {"double slash", "//", entry, "text/html"},
        {"entry page by name", "/index.html", entry, "text/html"},
        {"front-end route", "/settings", entry, "text/html"},
        {"entry page through the .html step", "/index", entry, "text/html"},
        {"page through the .html step", "/about", "about page", "text/html"},
        {"trailing slash dropped", "/about/", "about page", "text/html"},
        {"damaged .html step falls through to /index.html step", "/docs", "docs index",
         "text/html"},
        {"folder without index", "/assets/", entry, "text/html"},
        {"percent escape decoded", "/logo%2D128.png", kPng, "image/png"},
        {"missing script gets the entry page", "/assets/index-missing.js", entry, "text/html"},
        {"damaged stream counts as absent", "/broken.js", entry, "text/html"},
        {"query ignored", "/logo-128.png?v=1", kPng, "image/png"},
        {"fragment ignored", "/about#top", "about page", "text/html"},
        {"invalid UTF-8 replaced", "/bad%FFname.txt", "replaced", "text/plain"},
        {"stray percent kept", "/odd%zz.txt", "odd", "text/plain"},
        {"script", "/assets/index-abc.js", "console.log('app');", "text/javascript"},
        {"style sheet", "/assets/index-abc.css", "body{margin:0}", "text/css"},
        {"svg", "/icon.svg", "<svg/>", "image/svg+xml"},
        {"json", "/manifest.json", "{}", "application/json"},
        {"ico", "/favicon.ico", "ico", "image/x-icon"},
        {"woff2", "/font.woff2", "font", "font/woff2"},
        {"wasm", "/module.wasm", "wasm", "application/wasm"},
        {"unknown kind", "/data.bin", "raw", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = assets.serve(c.request);
        // Stops the test at the first failed lookup, because the checks below dereference the
        // response.
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->content_type, c.content_type);
    }
}

TEST(AssetsServe, FailsOnlyWithoutAUsableEntryPage) {
    AssetFixture missing;
    missing.file("/about.html", "about page");
    Assets without_entry = missing.build();
    EXPECT_TRUE(without_entry.serve("/about").has_value());
    // The error must name the path but leave out the query, since a query can carry a token that
    // would otherwise end up in the message.
    auto error = without_entry.serve("/elsewhere?token=secret-token");
    ASSERT_FALSE(error.has_value());
    EXPECT_NE(error.error().find("/elsewhere"), std::string::npos);
    EXPECT_EQ(error.error().find("secret-token"), std::string::npos);

    AssetFixture damaged;
    damaged.stream("/index.html", kDamaged);
    EXPECT_FALSE(damaged.build().serve("/").has_value());
}

TEST(AssetsGet, GivesBytesOnlyForAWholeCleanStream) {
    const std::string content = "0123456789 abcdefghij 0123456789 abcdefghij";
    const std::string whole = compress(content);
    AssetFixture fixture;
    // get must reject a stream that ends early as well as one with a single byte left over after
    // its end, so decoding some output is not enough.
    fixture.stream("/whole.txt", whole)
        .stream("/truncated.txt", whole.substr(0, whole.size() - 2))
        .stream("/trailing.txt", whole + "x")
        .stream("/garbage.txt", kDamaged)
        .stream("/empty.txt", "")
        .file("/empty-file.txt", "");
    Assets assets = fixture.build();

    EXPECT_EQ(assets.get("/whole.txt"), content);
    // Compares against a present but empty value; /empty.txt below, stored as zero bytes, must
    // give nullopt instead.
    EXPECT_EQ(assets.get("/empty-file.txt"), "");
    // The last two have no record: get matches the path exactly, so whole.txt without its leading
    // slash is not found and nothing falls back to the entry page.
    for (const char* path : {"/truncated.txt", "/trailing.txt", "/garbage.txt", "/empty.txt",
                             "/absent.txt", "whole.txt"}) {
        EXPECT_EQ(assets.get(path), std::nullopt) << path;
    }
}

TEST(AssetsGet, DecompressesLargeFilesWhole) {
    std::string content;
    // The loop runs for roughly 275,500 lines, where i * 7919 reaches about 2.18 billion. That
    // exceeds a 32-bit int, hence the long long.
    for (long long i = 0; content.size() < 3'000'000; ++i) {
        content += "line " + std::to_string(i * 7919 % 100003) + "\n";
    }
    AssetFixture fixture;
    Assets assets = fixture.file("/assets/index-big.js", content).build();
    EXPECT_EQ(assets.get("/assets/index-big.js"), content);
}

// A file is decompressed on its first request and kept, by every copy, so many requests for a
// large script cost no decoder time: a later get no longer looks at the stored stream.
TEST(AssetsGet, DecompressesEachFileOnce) {
    AssetFixture fixture;
    const Assets assets = fixture.file("/assets/index-abc.js", "console.log('app');").build();
    // Copied before the first get, so the last check passes only if the copy shares what the
    // original decoded later.
    const Assets copy = assets;
    EXPECT_EQ(assets.get("/assets/index-abc.js"), "console.log('app');");
    fixture.damage_streams();
    EXPECT_EQ(assets.get("/assets/index-abc.js"), "console.log('app');");
    EXPECT_EQ(copy.get("/assets/index-abc.js"), "console.log('app');");
}

TEST(AssetsScriptHashes, EveryPageGetsTheWholeList) {
    AssetFixture fixture;
    Assets assets = fixture.file("/index.html", "x").hash("'sha256-a'").hash("'sha256-b'").build();
    // /other.html is not in the set, yet it gets the same hashes in the order they were added.
    for (const char* page : {"/index.html", "/other.html"}) {
        auto hashes = assets.script_hashes_for(page);
        ASSERT_EQ(hashes.size(), 2u);
        EXPECT_EQ(hashes[0].value, "'sha256-a'");
        EXPECT_EQ(hashes[1].value, "'sha256-b'");
    }
}

TEST(DefaultWindowIcon, IsAnOpaqueDarkSquareWithAMark) {
    auto icon = default_window_icon();
    ASSERT_EQ(icon.size(), 32u * 32u * 4u);
    std::set<std::vector<unsigned char>> colours;
    // Four bytes per pixel, with alpha last.
    for (std::size_t at = 0; at < icon.size(); at += 4) {
        EXPECT_EQ(icon[at + 3], 0xFF) << "pixel " << at / 4;
        colours.insert({icon[at], icon[at + 1], icon[at + 2]});
    }
    EXPECT_GE(colours.size(), 2u);
    // The corners are background, and dark.
    for (std::size_t pixel : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) {
        // The pixels are 0, 31, 992 and 1023, the corners of a 32 by 32 image stored row by row.
        // The three channels are added as int, so the sum cannot wrap, and it must stay below 288,
        // an average under 96.
        EXPECT_LT(icon[pixel * 4] + icon[pixel * 4 + 1] + icon[pixel * 4 + 2], 3 * 0x60);
    }
}

TEST(EmbeddedAssets, EveryScriptHashesToAnEntryAndNothingElseDoes) {
    // Standard Base64 of the digest of nothing, as the hash entries are written.
    ASSERT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

    const AssetSet& set = embedded_assets();
    Assets assets(set);
    // A multiset, because two scripts with identical content need two entries in the list; a plain
    // set would hide a missing or extra one.
    std::multiset<std::string> script_hashes;
    std::set<std::string> other_hashes;
    std::set<std::string_view> paths;
    for (const EmbeddedAsset& asset : set.assets) {
        SCOPED_TRACE(std::string(asset.path));
        EXPECT_TRUE(asset.path.starts_with('/'));
        EXPECT_TRUE(paths.insert(asset.path).second) << "duplicate path";
        auto body = assets.get(asset.path);
        // Ends the whole test, since the hashes below are taken from the decoded body.
        ASSERT_TRUE(body.has_value()) << "stream does not decompress";
        if (asset.path.ends_with(".js")) {
            script_hashes.insert(script_hash(*body));
        } else {
            other_hashes.insert(script_hash(*body));
        }
    }
    EXPECT_TRUE(paths.contains("/index.html"));

    ASSERT_EQ(set.script_hashes.size(), script_hashes.size());
    std::multiset<std::string> listed;
    for (const ScriptHash& hash : set.script_hashes) {
        EXPECT_EQ(hash.kind, HashKind::Script);
        // The opening quote and sha256- take 8 characters, the Base64 digest 44 and the closing
        // quote 1, which makes 53.
        EXPECT_EQ(hash.value.size(), 53u);
        // A listed hash that matched a page or style sheet would allow content that is not one of
        // the scripts.
        EXPECT_FALSE(other_hashes.contains(std::string(hash.value))) << hash.value;
        listed.insert(std::string(hash.value));
    }
    // Compares contents and repeat counts but not order, so the list may be written in a different
    // order from the files.
    EXPECT_EQ(listed, script_hashes);

    auto entry = assets.serve("/");
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->content_type, "text/html");
}

}  // namespace
}  // namespace tessaroke::shell
