/*
 * Checks the short texts that stand in for media and files, the sizes worked out from base64 data,
 * and the metadata that marks a compaction. The cases are plain calls with exact results and share
 * no state.
 */
#include "providers/common/placeholders.h"

#include <gtest/gtest.h>

#include "providers/common/compaction.h"

namespace tessaroke::providers::common {
namespace {

TEST(Placeholders, NameWhatStoodThere) {
    using placeholders::file;
    using placeholders::media;
    // Sizes are divided by 1024 and kept to one decimal: 42189 / 1024 is 41.2, and 12390 / 1024
    // below rounds to 12.1.
    EXPECT_EQ(media("image/png", 42189), "[Image: image/png, 41.2 KB]");
    EXPECT_EQ(media("application/pdf", 12288), "[Document: application/pdf, 12.0 KB]");
    EXPECT_EQ(media("audio/wav", std::nullopt), "[Audio: audio/wav]");
    // With no media type the label passed in is used alone.
    EXPECT_EQ(media("", std::nullopt, "Image"), "[Image]");
    // A size of zero is still written; only an absent size is left out.
    EXPECT_EQ(media("application/zip", 0), "[File: application/zip, 0.0 KB]");
    EXPECT_EQ(file("drift.png", "image/png", 12390), "[File: drift.png (image/png), 12.1 KB]");
    EXPECT_EQ(file("notes.txt", "", std::nullopt), "[File: notes.txt]");

    // Eight characters stand for six bytes, less one for the padding sign, which gives 5.
    EXPECT_EQ(placeholders::base64_decoded_size("aGVsbG8="), 5u);
    // The line break is not counted, so eight characters remain and give 6.
    EXPECT_EQ(placeholders::base64_decoded_size("aGVs\nbG8h"), 6u);
    const auto url = placeholders::read_data_url("data:image/png;base64,aGVsbG8h");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->media_type, "image/png");
    EXPECT_EQ(url->bytes, 6u);
    EXPECT_FALSE(placeholders::read_data_url("https://example.test/a.png").has_value());
}

TEST(Compaction, MarksTheBoundaryAndTheSummary) {
    // The extra keys land beside trigger and preTokens, not in an object of their own.
    const auto metadata = compaction::boundary_metadata(
        {.trigger = "auto", .pre_tokens = 155000, .extra = nlohmann::json{{"checkpointNumber", 2}}});
    EXPECT_EQ(metadata, nlohmann::json::parse(R"({"compaction":{"trigger":"auto","preTokens":155000,"checkpointNumber":2}})"));

    std::optional<nlohmann::json> kept = nlohmann::json{{"messageId", "m1"}};
    compaction::mark_summary(kept);
    EXPECT_EQ(*kept, nlohmann::json::parse(R"({"messageId":"m1","isCompactSummary":true})"));
    // Absent metadata is created to hold the mark.
    std::optional<nlohmann::json> none;
    compaction::mark_summary(none);
    EXPECT_EQ(*none, nlohmann::json::parse(R"({"isCompactSummary":true})"));
}

}  // namespace
}  // namespace tessaroke::providers::common
