/*
 * Checks what happens to a transcript between the disk and the request: hashing, reading, gzip and
 * base64 packing, and the check for timestamps. Hash and encoding results are compared with fixed
 * values or decoded again by independent helpers, so an encoder cannot confirm its own mistake.
 * The timestamp tests need the upload fixture because they also read the log.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "upload_queue/compression.h"
#include "upload_queue/hashing.h"
#include "upload_queue/transcript_validation.h"
#include "upload_queue/upload/transcript.h"
#include "upload_queue/gzip_util.h"
#include "upload_queue/upload_fixture.h"

namespace tessaroke::upload_queue {
namespace {

using test::base64_decode;
using test::gunzip;

TEST(Hashing, FileAndTextOfTheSameBytesAgree) {
    const auto path = std::filesystem::temp_directory_path() / "tessaroke-hash-test.jsonl";
    // The text mixes a two-byte character, a bare line feed and a CR LF pair, so any newline
    // translation or re-encoding on the file path would change the hash.
    const std::string text = "{\"timestamp\":\"2025-01-01T00:00:00Z\"}\n\xc3\xa9\r\n";
    std::ofstream(path, std::ios::binary) << text;
    auto from_file = hashing::calculate_file_hash_sha256(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(from_file.has_value()) << from_file.error();
    EXPECT_EQ(*from_file, hashing::calculate_content_hash_sha256(text));
    EXPECT_EQ(hashing::calculate_content_hash_sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A fixed digest pins the algorithm itself; comparing the two functions with each other would
    // not notice if both were wrong in the same way.
    EXPECT_EQ(hashing::calculate_content_hash_sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashing, MissingFileIsAnOpenError) {
    auto hash = hashing::calculate_file_hash_sha256("/nonexistent/tessaroke/file.jsonl");
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().starts_with("Failed to open file for hashing: ")) << hash.error();
}

TEST(Transcript, OneReadGivesTheBytesSentAndTheirHash) {
    const auto path = std::filesystem::temp_directory_path() / "tessaroke-transcript-test.jsonl";
    // The third case queues the hash of the first line while the file holds two, and expects the
    // hash of both. The two missing-file cases differ in the queued hash alone, and that moves the
    // error from the hashing step to the read.
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> content;
        std::optional<std::string> queued_hash;
        std::string bytes;  // empty with `error` set
        std::string error;  // a prefix
    } cases[] = {
        {"a complete last line has no line feed and is kept", "{\"a\":1}\n{\"b\":2}", {}, {}, "{\"a\":1}\n{\"b\":2}", ""},
        {"text in memory wins over the file", "{\"old\":1}", "{\"new\":1}", {}, "{\"new\":1}", ""},
        {"a hash taken when queued is not the hash sent", "{\"a\":1}\n{\"b\":2}",
         {}, hashing::calculate_content_hash_sha256("{\"a\":1}"), "{\"a\":1}\n{\"b\":2}", ""},
        {"a missing file is an error of its hashing", {}, {}, {}, "",
         "Failed to open file for hashing: No such file or directory"},
        {"a missing file already hashed is an error of its read", {}, {}, std::string(64, 'a'), "",
         "Failed to read file: No such file or directory"},
        {"bytes that are not UTF-8", std::string("{\"a\":\"\xff\"}"), {}, {}, "",
         "Failed to read file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // Clears the file of the previous case; otherwise the cases without a file would find one
        // and succeed.
        std::filesystem::remove(path);
        if (c.file) {
            std::ofstream(path, std::ios::binary) << *c.file;
        }
        types::UploadItem item;
        item.file_path = path;
        item.content = c.content;
        item.file_hash = c.queued_hash;
        auto transcript = upload::read_transcript(item);
        if (!c.error.empty()) {
            ASSERT_FALSE(transcript.has_value()) << c.name;
            EXPECT_TRUE(transcript.error().starts_with(c.error)) << c.name << ": " << transcript.error();
            continue;
        }
        ASSERT_TRUE(transcript.has_value()) << c.name << ": " << transcript.error();
        EXPECT_EQ(transcript->bytes, c.bytes) << c.name;
        // The expected hash is computed from the expected bytes, not from the returned ones, so
        // the two fields are checked independently.
        EXPECT_EQ(transcript->hash, hashing::calculate_content_hash_sha256(c.bytes)) << c.name;
    }
    std::filesystem::remove(path);
}

TEST(Compression, GzipMemberIsDeterministicAndRoundTrips) {
    // The last input is 200003 bytes long, so decoding takes many rounds of the 4096-byte buffer.
    // Its tail needs the explicit length 3, since a plain literal would end at the zero byte.
    for (const std::string& input : {std::string(), std::string("{\"a\":1}\n"), std::string(200000, 'x') + std::string("\xff\0z", 3)}) {
        auto packed = compression::compress_file_content(input);
        ASSERT_TRUE(packed.has_value()) << packed.error();
        // A gzip member has a 10-byte header and an 8-byte trailer, so 18 is the least possible
        // size. The assertion is fatal because the checks below index into the header.
        ASSERT_GE(packed->size(), 18u);
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*packed)[i]); };
        EXPECT_EQ(byte(0), 0x1f);
        EXPECT_EQ(byte(1), 0x8b);
        EXPECT_EQ(byte(2), 8);  // deflate
        EXPECT_EQ(byte(3), 0);  // no name, comment or extra field
        EXPECT_EQ(byte(4) | byte(5) | byte(6) | byte(7), 0);  // modification time 0
        // In the gzip format 255 means an unknown operating system, so the output does not depend
        // on the platform that packed it.
        EXPECT_EQ(byte(9), 255);
        EXPECT_EQ(gunzip(*packed), input);
        EXPECT_EQ(*compression::compress_file_content(input), *packed);
    }
}

TEST(Compression, Base64RoundTripsEveryPaddingLength) {
    EXPECT_EQ(compression::base64_encode(""), "");
    // One, two and three input bytes leave two, one and no padding characters.
    EXPECT_EQ(compression::base64_encode("f"), "Zg==");
    EXPECT_EQ(compression::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(compression::base64_encode("foo"), "Zm9v");
    // These bytes need the last two characters of the alphabet, which tells the standard form with
    // + and / from the URL form with - and _.
    EXPECT_EQ(compression::base64_encode("\xfb\xff"), "+/8=");
    // The length is 3145735 bytes, one more than a multiple of three, so padding may appear at the
    // very end but not where blocks meet.
    const std::string large(3 * (1 << 20) + 7, '\xfe');  // crosses the encoder's block size
    const std::string text = compression::base64_encode(large);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64_decode(text), large);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own and access to the
// upload log.
class TranscriptCheck : public test::UploadTest {};

TEST_F(TranscriptCheck, DecidesByTheFirstTimestampedObject) {
    // A timestamp counts by its presence, so null passes, but it must sit in an object at the top
    // level of a line. Arrays and plain strings still count as valid JSON: the case ending in
    // "text" reports three valid entries out of three lines.
    const struct {
        const char* name;
        std::string text;
        bool valid;
        std::string reason;
    } cases[] = {
        {"empty", "", false, "File is empty or contains only whitespace"},
        {"blank lines", "\n  \n\r\n\t\n\r", false, "File is empty or contains only whitespace"},
        {"bad then stamped", "not json\n{\"timestamp\":1}\n", true, ""},
        {"null timestamp", "{\"timestamp\":null}", true, ""},
        {"array is not an object", "[{\"timestamp\":1}]", false,
         "No timestamp field found in any of 1 lines (1 valid JSON entries)"},
        {"objects without timestamp", "{\"a\":1}\n{\"b\":2}\r\n\"text\"", false,
         "No timestamp field found in any of 3 lines (3 valid JSON entries)"},
        {"mixed", "{\"a\":1}\nbroken", false, "No timestamp field found in any of 2 lines (1 valid JSON entries)"},
        {"five bad lines", "a\nb\nc\nd\ne", false, "No valid JSON lines found (5 parse errors)"},
        {"trailing text after value", "{\"timestamp\":1} x", false, "No valid JSON lines found (1 parse errors)"},
    };
    for (const auto& c : cases) {
        const auto check = validation::validate_jsonl_timestamps(c.text);
        EXPECT_EQ(check.valid, c.valid) << c.name;
        EXPECT_EQ(check.reason.value_or(""), c.reason) << c.name;
        // A reason must be present exactly when the check fails; the comparison above cannot tell
        // a missing reason from an empty one.
        EXPECT_EQ(check.reason.has_value(), !c.valid) << c.name;
    }
}

TEST_F(TranscriptCheck, LogsOnlyTheFirstThreeBadLinesCutAtACharacter) {
    // The 100th byte is the first of "é" (bytes 100 and 101): the logged start stops before it.
    const std::string long_line = std::string(99, 'a') + "\xc3\xa9" + std::string(200, 'b');
    const std::string text = "\n" + long_line + "\nsecond\nthird\nfourth\nfifth\n";
    EXPECT_FALSE(validation::validate_jsonl_timestamps(text).valid);
    const std::string log = upload_log();
    // The closing quote in the searched text proves that the message ends after the 99 letters,
    // with no half character behind them.
    EXPECT_NE(log.find("  Line 1 failed to parse as JSON: " + std::string(99, 'a') + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("Line 3 failed to parse as JSON: third"), std::string::npos);
    EXPECT_EQ(log.find("Line 4"), std::string::npos);
    EXPECT_NE(log.find("\"level\":\"WARN\""), std::string::npos);
}

}  // namespace
}  // namespace tessaroke::upload_queue
