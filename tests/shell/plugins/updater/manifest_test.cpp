/*
 * Checks how the updater finds its release: the endpoint template is filled with the system and
 * architecture, and the JSON read from there is reduced to one version, URL and signature.
 * read_manifest takes the platform key as an argument, so these cases give the same result on any
 * machine.
 */
#include <gtest/gtest.h>

#include "shell/plugins/updater/manifest.h"

namespace tessaroke::shell::plugins::updater {
namespace {

TEST(Manifest, EndpointTemplateIsFilledForThisBuild) {
    EXPECT_EQ(fill_endpoint("https://h/desktop/{{target}}-{{arch}}/latest.json", build_os(), build_arch()),
              "https://h/desktop/" + platform_key() + "/latest.json");
    EXPECT_EQ(build_os(), "linux");
#if defined(__x86_64__)
    EXPECT_EQ(platform_key(), "linux-x86_64");
#endif
}

TEST(Manifest, PlatformEntryOrTopLevelPackage) {
    // The entry for another platform comes first, so taking simply the first one would give the
    // wrong URL.
    const auto from_entry = read_manifest(
        R"({"version":"0.2.0","notes":"n","pub_date":"2024-05-01T10:00:00Z",
            "platforms":{"darwin-x86_64":{"url":"https://h/mac","signature":"m"},
                         "linux-x86_64":{"url":"https://h/linux","signature":"s"}}})",
        "linux-x86_64");
    ASSERT_TRUE(from_entry) << from_entry.error();
    EXPECT_EQ(from_entry->version, "0.2.0");
    EXPECT_EQ(from_entry->url, "https://h/linux");
    EXPECT_EQ(from_entry->signature, "s");
    EXPECT_EQ(from_entry->notes, "n");
    EXPECT_EQ(from_entry->pub_date, "2024-05-01T10:00:00Z");

    // Without "platforms" the url and signature at the top level apply, whatever the platform.
    // notes is optional and stays empty when absent.
    const auto top = read_manifest(R"({"version":"0.2.0","url":"https://h/any","signature":"t"})", "linux-x86_64");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->url, "https://h/any");
    EXPECT_FALSE(top->notes);
}

TEST(Manifest, UnusableManifestsFailTheCheck) {
    // An entry that lacks its signature gives the same error as no entry at all, so an unsigned
    // package is never offered.
    const struct {
        const char* name;
        const char* body;
        const char* error;
    } cases[] = {
        {"no entry for this platform",
         R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://h/mac","signature":"m"}}})",
         "the release manifest has no url and signature for platform linux-x86_64"},
        {"entry without signature", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
         "the release manifest has no url and signature for platform linux-x86_64"},
        {"plain http package", R"({"version":"0.2.0","url":"http://h/p","signature":"s"})",
         "the update package URL must be an https address"},
        {"no version", R"({"url":"https://h/p","signature":"s"})", "the release manifest has no version"},
        {"not an object", R"(["0.2.0"])", "the release manifest is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_manifest(c.body, "linux-x86_64");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    // Many JSON parsers quietly keep one of two equal keys. Here the repeated key makes the whole
    // text invalid, so it cannot be unclear which version was meant.
    const auto duplicate = read_manifest(R"({"version":"0.2.0","version":"9.0.0"})", "linux-x86_64");
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().starts_with("the release manifest is not valid JSON: ")) << duplicate.error();
}

TEST(Manifest, HttpsAddressesOnly) {
    for (const char* url : {"https://h/p", "https://127.0.0.1:8443/x?y=1"}) EXPECT_TRUE(is_https_url(url)) << url;
    for (const char* url : {"http://h/p", "file:///etc/passwd", "ftp://h/p", "https://", "h/p", ""}) {
        EXPECT_FALSE(is_https_url(url)) << url;
    }
}

}  // namespace
}  // namespace tessaroke::shell::plugins::updater
