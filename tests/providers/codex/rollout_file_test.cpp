#include "providers/codex/rollout_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "common/files.h"
#include "providers/common/source_signature.h"
#include "support/files.h"
#include "support/pieces_read.h"
#include "support/temp_home.h"

namespace tessaroke::providers::codex::rollout_file {
namespace {

void write_compressed(const std::filesystem::path& path, const std::string& text) {
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 1));
    ASSERT_FALSE(ZSTD_isError(packed.size()));
    testing::write_file(path, packed);
}

// A compressed rollout read from a small first read gives the same lines and tail as one read
// in whole pieces, and a reader of its first line only decodes little of it.
TEST(CodexRolloutFile, ACompressedRolloutReadFromASmallFirstReadGivesTheSameLines) {
    const std::string text = testing::lines_of_many_lengths(
        3 * providers::common::line_pieces::kPieceBytes,
        [](const std::string& body) { return "{\"n\":\"" + body + "\"}"; }, "{\"unfinished\"");
    const testing::TempHome home;
    const auto path = home.root() / "rollout-2025-01-01T10-00-00-x.jsonl.zst";
    write_compressed(path, text);
    const auto opened = tessaroke::common::open_regular_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    for (const std::size_t first_read :
         {std::size_t{1}, std::size_t{4096}, kHeadRead, providers::common::line_pieces::kPieceBytes}) {
        SCOPED_TRACE("first read of " + std::to_string(first_read));
        const auto read = testing::read_in_pieces(
            [&](const Pieces& pieces) { return read_pieces(opened->fd, true, 0, pieces); }, first_read);
        EXPECT_TRUE(read.text == text);
        EXPECT_GT(read.first_lines, 0U);
        EXPECT_LE(read.first_lines, std::max(first_read, text.find('\n') + 1));
    }
}

// A compressed rollout read to its end tells a row the digest of its bytes as stored, the one a
// whole read of the file gives.
TEST(CodexRolloutFile, ACompressedRolloutReadToItsEndGivesItsContentDigest) {
    const std::string text = "{\"n\":1}\n{\"n\":2}\n";
    const testing::TempHome home;
    const auto path = home.root() / "rollout-2025-01-01T10-00-00-x.jsonl.zst";
    write_compressed(path, text);
    const std::string source = providers::common::source_signature::of_file(path);
    std::string whole;
    {
        const providers::common::source_signature::ContentWatch watch(source);
        ASSERT_TRUE(tessaroke::common::read_regular_file(path));
        whole = watch.digest();
    }
    ASSERT_NE(whole, "-");
    const providers::common::source_signature::ContentWatch watch(source);
    const auto opened = tessaroke::common::open_regular_file(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_EQ(testing::read_in_pieces(
                  [&](const Pieces& pieces) { return read_pieces(opened->fd, true, 0, pieces); }, 1)
                  .text,
              text);
    EXPECT_EQ(watch.digest(), whole);
}

}  // namespace
}  // namespace tessaroke::providers::codex::rollout_file
