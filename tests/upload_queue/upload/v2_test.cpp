#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "database/ratings.h"
#include "upload_queue/gzip_util.h"
#include "upload_queue/hashing.h"
#include "upload_queue/upload/retry.h"
#include "upload_queue/upload/transcript.h"
#include "upload_queue/upload/v2.h"
#include "upload_queue/upload_fixture.h"

namespace tessaroke::upload_queue {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tessaroke::testing::CannedReply;

constexpr const char* kCheckHash = "/api/agent-sessions/check-hash";
constexpr const char* kUploadV2 = "/api/agent-sessions/upload-v2";
// Two JSON lines with no line break at the end, so a byte lost or added in packing shows up in the
// comparison. The 2025 timestamp differs from the start time in the session row, which tells the
// two sources apart.
const std::string kTranscript = "{\"timestamp\":\"2025-01-01T00:00:00Z\",\"type\":\"user\"}\n{\"b\":1}";

// Members in ascending byte order at every level.
bool sorted_everywhere(const ordered_json& value) {
    // Elements may stand in any order; only objects nested inside them are checked.
    if (value.is_array()) {
        return std::all_of(value.begin(), value.end(), sorted_everywhere);
    }
    if (!value.is_object()) {
        return true;
    }
    // ordered_json keeps members as they stood in the text, whereas plain json would sort them
    // again and hide a wrong order. std::string compares its bytes as unsigned values, so
    // is_sorted tests true byte order. An empty object passes.
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) {
        keys.push_back(key);
        if (!sorted_everywhere(member)) {
            return false;
        }
    }
    return std::is_sorted(keys.begin(), keys.end());
}

class V2Upload : public test::UploadTest {
protected:
    // Takes the size from the disk and the id from the fixture, so add_session must already have
    // run for the session whose file is passed.
    types::UploadItem item_for(const std::string& session_id, const std::filesystem::path& path) {
        types::UploadItem item;
        item.id = row_id(session_id);
        item.provider = "claude-code";
        item.project_name = "demo";
        item.file_path = path;
        item.file_name = session_id + ".jsonl";
        item.queued_at = std::chrono::system_clock::now();
        item.file_size = std::filesystem::file_size(path);
        item.session_id = session_id;
        return item;
    }

    // The transcript as the upload task reads it.
    static upload::Transcript read(const types::UploadItem& item) {
        // A failed read is reported but does not stop the test, because a method that returns a
        // value cannot use a fatal assertion. The caller then goes on with an empty transcript.
        auto transcript = upload::read_transcript(item);
        EXPECT_TRUE(transcript.has_value()) << transcript.error();
        return transcript.value_or(upload::Transcript{});
    }

    void answer_hash_check(bool needs_upload) {
        // The extra member shows that unknown members in the reply are tolerated.
        service_->set_reply("GET", kCheckHash, {200, json{{"needsUpload", needs_upload}, {"other", 1}}.dump()});
    }
};

TEST_F(V2Upload, HashCheckEncodesItsQueryAndSendsOnlyTheBearerHeader) {
    answer_hash_check(false);
    const std::string hash = hashing::calculate_content_hash_sha256(kTranscript);
    // The id holds characters that would upset a query: a space, a slash, a two-byte UTF-8 letter,
    // an ampersand and an equals sign. Left as it is, the & would end sessionId early and start a
    // parameter named x.
    auto needs = upload::v2::check_file_hash(service_->url(), test::kApiKey, "sess 1/\xc3\xa4&x=y", hash);
    ASSERT_TRUE(needs.has_value()) << needs.error().message;
    EXPECT_FALSE(*needs);
    const auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    // Each UTF-8 byte is encoded by itself, so c3 a4 becomes %C3%A4, and the space becomes %20
    // rather than a plus sign. Comparing the exact text also fixes the order of the two
    // parameters.
    EXPECT_EQ(request.target, std::string(kCheckHash) + "?sessionId=sess%201%2F%C3%A4%26x%3Dy&fileHash=" + hash);
    EXPECT_EQ(request.param("sessionId"), "sess 1/\xc3\xa4&x=y");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + test::kApiKey);
    // The request has no body, so it must not state a content type.
    EXPECT_FALSE(request.header("Content-Type").has_value());
    EXPECT_TRUE(request.body.empty());
}

TEST_F(V2Upload, BodyIsSortedCompactWithTheGzippedTranscript) {
    const auto project = home_ / "work/my-app";
    std::filesystem::create_directories(project);
    std::ofstream(project / "package.json") << R"({"name":"my-app"})";
    const auto path = add_session("s1", kTranscript, project.string());
    // The list 'a,,b ,' splits into "a", "", "b " and ""; trimming and dropping the empty parts
    // leaves a and b. custom_metrics and compact_event_steps are stored as text but must be sent
    // as real JSON values, not as strings.
    execute(R"(INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, error_types,
               custom_metrics, compact_event_steps, used_plan_mode, read_write_ratio, total_input_tokens)
               VALUES ('m1', 's1', 'claude-code', 1, 1, 'a,,b ,', '{"z":1,"a":2}', '[3,5]', 1, 1.5, 42))");
    // Rated before the upload, so the rating in the body can only have been read from the
    // database.
    ASSERT_TRUE(database::quick_rate_session("s1", "thumbs_up").has_value());
    answer_hash_check(true);
    // A 201 with an empty body counts as success; other tests here rely on the same for 200 and
    // 204.
    service_->set_reply("POST", kUploadV2, {201, ""});

    const std::string hash = hashing::calculate_content_hash_sha256(kTranscript);
    auto item = item_for("s1", path);
    item.cwd = project.string();
    auto uploaded = upload::v2::upload_v2(signed_in(), item, "s1", read(item));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;

    const auto posts = service_->requests_to(kUploadV2);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + test::kApiKey);
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // Dumping the parsed text gives the same bytes only if it had no spare whitespace. The member
    // order survives the parse, so the sort check sees the order that was sent.
    const auto ordered = ordered_json::parse(posts[0].body);
    EXPECT_EQ(ordered.dump(), posts[0].body) << "not compact";
    EXPECT_TRUE(sorted_everywhere(ordered)) << posts[0].body;

    const json body = json::parse(posts[0].body);
    // The bare body has 25 members, as the known-hash test shows; content, contentEncoding,
    // metrics and projectMetadata bring it to 29.
    EXPECT_EQ(body.size(), 29u);
    for (const char* member : {"content", "metrics", "projectMetadata"}) {
        ASSERT_TRUE(body.contains(member)) << member;
    }
    // Undoes the packing in reverse order: base64 first, then gzip, whose streams start with the
    // bytes 1f 8b. The size is asserted before those two bytes are read.
    const std::string packed = test::base64_decode(body["content"].get<std::string>());
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_EQ(test::gunzip(packed), kTranscript);
    EXPECT_EQ(body["contentEncoding"], "gzip");
    EXPECT_EQ(body["fileHash"], hash);
    EXPECT_EQ(body["fileSize"], kTranscript.size());
    EXPECT_EQ(body["filePath"], path.string());
    EXPECT_EQ(body["sessionId"], "s1");
    EXPECT_EQ(body["provider"], "claude-code");
    // add_session stores a start of 1700000000 seconds after the epoch, which is this time in UTC;
    // five minutes later gives the end and a duration of 300000 milliseconds. The timestamp inside
    // the transcript plays no part.
    EXPECT_EQ(body["sessionStartTime"], "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(body["sessionEndTime"], "2023-11-14T22:18:20+00:00");
    EXPECT_EQ(body["durationMs"], 300000);
    EXPECT_EQ(body["gitBranch"], "main");
    EXPECT_EQ(body["firstCommitHash"], "abc123");
    EXPECT_EQ(body["latestCommitHash"], "def456");
    EXPECT_EQ(body["assessmentRating"], "thumbs_up");
    EXPECT_EQ(body["assessmentStatus"], "rating_only");
    EXPECT_EQ(body["aiModelMetadata"], nullptr);
    EXPECT_EQ(body["projectName"], "my-app");
    // The folder has a package.json but no git repository, so the type is known while the remote
    // is sent as null.
    EXPECT_EQ(body["projectMetadata"],
              (json{{"cwd", project.string()}, {"detectedProjectType", "nodejs"}, {"gitRemoteUrl", nullptr}}));

    const json& metrics = body["metrics"];
    // The full upload sends 54 metrics members, totalInputTokens among them; the metrics-only
    // upload sends 42 and leaves that one out.
    EXPECT_EQ(metrics.size(), 54u);
    // json iterates in key order, so this is the smallest member name, not the first one in the
    // sent text; the order as sent was checked above.
    EXPECT_EQ(metrics.begin().key(), "avgTokensPerMessage");
    EXPECT_EQ(metrics["errorTypes"], (json{"a", "b"}));
    EXPECT_EQ(metrics["customMetrics"], (json{{"a", 2}, {"z", 1}}));
    EXPECT_EQ(metrics["compactEventSteps"], (json{3, 5}));
    EXPECT_EQ(metrics["usedPlanMode"], true);
    EXPECT_EQ(metrics["usedTodoTracking"], nullptr);
    EXPECT_EQ(metrics["readWriteRatio"], 1.5);
    EXPECT_EQ(metrics["totalInputTokens"], 42);
    EXPECT_EQ(metrics["sessionId"], "s1");
    EXPECT_EQ(metrics["improvementTips"], nullptr);
    // The key belongs in the Authorization header, so the body must not repeat it.
    EXPECT_EQ(posts[0].body.find(test::kApiKey), std::string::npos);
}

TEST_F(V2Upload, AnUnreadableMetricsRowDoesNotHoldTheSessionBack) {
    const auto path = add_session("s5", kTranscript);
    // A fraction where an integer belongs: the row exists but cannot be read.
    execute("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, read_operations) "
            "VALUES ('x5', 's5', 'claude-code', 1, 1, 1.5)");
    answer_hash_check(true);
    service_->set_reply("POST", kUploadV2, {200, ""});
    const auto item = item_for("s5", path);
    // The metrics-only upload would wait here with nothing sent. The full upload goes out without
    // the metrics member and logs a warning, so one bad row does not hold up the transcript.
    auto uploaded = upload::v2::upload_v2(signed_in(), item, "s5", read(item));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;
    const auto posts = service_->requests_to(kUploadV2);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(json::parse(posts[0].body).contains("metrics"));
    EXPECT_NE(upload_log().find("⚠ Failed to read session metrics: "), std::string::npos);
}

TEST_F(V2Upload, KnownHashSendsNoContentAndInMemoryTextWinsOverTheFile) {
    const auto path = add_session("s2", kTranscript);
    answer_hash_check(false);
    service_->set_reply("POST", kUploadV2, {204, ""});
    auto item = item_for("s2", path);
    ASSERT_TRUE(upload::v2::upload_v2(signed_in(), item, "s2", read(item)).has_value());
    json body = json::parse(service_->requests_to(kUploadV2).at(0).body);
    // The service already has this hash, so content and its encoding are left out together while
    // the rest is still posted. There is no metrics row and no cwd, so those two members are
    // absent as well, not null.
    EXPECT_FALSE(body.contains("content"));
    EXPECT_FALSE(body.contains("contentEncoding"));
    EXPECT_FALSE(body.contains("metrics"));
    EXPECT_FALSE(body.contains("projectMetadata"));
    EXPECT_EQ(body["projectName"], "demo");
    EXPECT_EQ(body.size(), 25u);
    const std::string log = upload_log();
    EXPECT_NE(log.find(R"("level":"INFO","provider":"upload-queue","message":"⚡ File hash matches, skipping content upload for s2")"),
              std::string::npos)
        << log;

    answer_hash_check(true);
    // The file on disk still holds kTranscript, so finding this text in the body proves that
    // item.content takes precedence.
    item.content = "{\"timestamp\":1,\"from\":\"memory\"}";
    // A folder that does not exist is no error: the project name falls back to demo and
    // projectMetadata is left out.
    item.cwd = (home_ / "no/such/folder").string();
    ASSERT_TRUE(upload::v2::upload_v2(signed_in(), item, "s2", read(item)).has_value());
    // Index 1, because the POST of the first call is still on record.
    body = json::parse(service_->requests_to(kUploadV2).at(1).body);
    EXPECT_EQ(test::gunzip(test::base64_decode(body["content"].get<std::string>())), *item.content);
    EXPECT_EQ(body["projectName"], "demo");
    EXPECT_FALSE(body.contains("projectMetadata"));
}

TEST_F(V2Upload, RefusalsAndBrokenRepliesGiveTheirTexts) {
    const auto path = add_session("s3", kTranscript);
    // Five times the 1000 characters of a reply that an error text may quote. With the 55
    // characters before them and the 15 of the truncation mark, the message comes to 1070, within
    // the 1200 allowed below.
    const std::string long_body(5000, 'z');
    // One entry for each way to fail. The expected uploads tell a failure before the POST (0) from
    // a refusal of the POST itself (1), and upload_reply is left empty where no POST is expected.
    // status is filled only where an HTTP error status caused the failure, so a 200 that reports
    // no success has none.
    const struct {
        const char* name;
        // A reply must hold exactly one boolean needsUpload. Giving it twice, true and then false,
        // is a failure too, since taking either value would be a guess.
        CannedReply hash_reply;
        CannedReply upload_reply;
        std::string session_id;
        std::string error;  // a prefix of the error text
        std::optional<long> status;
        std::size_t uploads;
    } cases[] = {
        {"hash 404", {404, "nope", "text/plain"}, {}, "s3", "Hash check failed with status 404 Not Found: nope", 404, 0},
        {"hash 503 empty", {503, "", "text/plain"}, {}, "s3", "Hash check failed with status 503 Service Unavailable: ", 503, 0},
        {"empty object", {200, "{}"}, {}, "s3", "Failed to parse hash check response: ", std::nullopt, 0},
        {"not boolean", {200, R"({"needsUpload":"yes"})"}, {}, "s3", "Failed to parse hash check response: ", std::nullopt, 0},
        {"duplicate member", {200, R"({"needsUpload":true,"needsUpload":false})"}, {}, "s3",
         "Failed to parse hash check response: ", std::nullopt, 0},
        {"not json", {200, "<html>"}, {}, "s3", "Failed to parse hash check response: ", std::nullopt, 0},
        {"upload 500", {200, R"({"needsUpload":false})"}, {500, "boom", "text/plain"}, "s3",
         "Upload v2 failed with status 500 Internal Server Error: boom", 500, 1},
        {"long body cut", {200, R"({"needsUpload":false})"}, {422, long_body, "text/plain"}, "s3",
         "Upload v2 failed with status 422 Unprocessable Entity: " + std::string(1000, 'z') + "... (truncated)",
         422, 1},
        {"upload says no success", {200, R"({"needsUpload":false})"}, {200, R"({"success":false,"error":"quota"})"}, "s3",
         "Upload v2 failed: the service answered 200 OK but reported no success: ", std::nullopt, 1},
        {"no row", {200, R"({"needsUpload":true})"}, {}, "ghost", "Session ghost not found in database", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Both replies are replaced for each case, but the request record keeps growing, hence the
        // count taken before the call.
        service_->set_reply("GET", kCheckHash, c.hash_reply);
        service_->set_reply("POST", kUploadV2, c.upload_reply);
        const auto before = service_->requests_to(kUploadV2).size();
        // Built from s3 because item_for needs a file on disk. The id is replaced afterwards, so
        // the ghost case has a readable transcript but no session row.
        auto item = item_for("s3", path);
        item.session_id = c.session_id;
        auto result = upload::v2::upload_v2(signed_in(), item, c.session_id, read(item));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << c.name << ": " << result.error().message;
        EXPECT_LE(result.error().message.size(), 1200u) << c.name;
        EXPECT_EQ(result.error().http_status, c.status) << c.name;
        EXPECT_EQ(service_->requests_to(kUploadV2).size() - before, c.uploads) << c.name;
        EXPECT_EQ(result.error().message.find(test::kApiKey), std::string::npos) << c.name;
    }
}

TEST_F(V2Upload, NothingIsSentWithoutKeyAddressOrSafeScheme) {
    const auto path = add_session("s4", kTranscript);
    const auto item = item_for("s4", path);
    // The config is built anew for each case, so one setting is wrong at a time.
    auto config = signed_in();
    config.api_key.reset();
    EXPECT_EQ(upload::v2::upload_v2(config, item, "s4", read(item)).error().message, "No API key configured");
    config = signed_in();
    config.server_url.reset();
    EXPECT_EQ(upload::v2::upload_v2(config, item, "s4", read(item)).error().message, "No server URL configured");
    // Plain http to a public name, plain http to a private network address, and another scheme on
    // loopback. Neither a private address nor loopback is enough by itself.
    for (const char* url : {"http://example.com", "http://192.168.1.10:8080", "ftp://127.0.0.1"}) {
        config = signed_in();
        config.server_url = url;
        auto refused = upload::v2::upload_v2(config, item, "s4", read(item));
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_TRUE(refused.error().message.starts_with("Refusing to send the API key to ")) << refused.error().message;
        // The same address would be refused again, so another attempt is pointless.
        EXPECT_EQ(upload::retry::classify_error(refused.error()), upload::retry::ErrorClass::NoRetry);
    }
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(V2Upload, TrailingSlashIsKeptAndTimeLimitsEndSilentService) {
    const auto path = add_session("s5", kTranscript);
    const auto item = item_for("s5", path);
    auto config = signed_in();
    // Address and path are joined as they stand, so a slash at the end of the address gives a
    // target that starts with two. The result of the upload is discarded, as only the target
    // matters.
    config.server_url = service_->url() + "/";
    answer_hash_check(false);
    (void)upload::v2::upload_v2(config, item, "s5", read(item));
    ASSERT_FALSE(service_->requests().empty());
    EXPECT_TRUE(service_->requests()[0].target.starts_with("//api/agent-sessions/check-hash?")) << service_->requests()[0].target;

    // Both limits are far below the five-second wait in the replies, so it is the limits that end
    // the calls.
    const upload::http::Limits short_limits{std::chrono::milliseconds(500), std::chrono::milliseconds(300)};
    service_->set_reply("GET", kCheckHash, {200, R"({"needsUpload":false})", "application/json", std::chrono::seconds(5)});
    auto timed_out = upload::v2::upload_v2(signed_in(), item, "s5", read(item), short_limits);
    ASSERT_FALSE(timed_out.has_value());
    // The two steps word a timeout differently: this prefix belongs to the hash check, the one at
    // the end of the test to the POST.
    EXPECT_TRUE(timed_out.error().message.starts_with("Failed to check hash: ")) << timed_out.error().message;
    EXPECT_EQ(upload::retry::classify_error(timed_out.error()), upload::retry::ErrorClass::Other);

    // A prompt hash reply lets the run reach the POST, so the second timeout happens there.
    answer_hash_check(false);
    service_->set_reply("POST", kUploadV2, {200, "", "text/plain", std::chrono::seconds(5)});
    timed_out = upload::v2::upload_v2(signed_in(), item, "s5", read(item), short_limits);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().message.starts_with("HTTP request failed: ")) << timed_out.error().message;
}

}  // namespace
}  // namespace tessaroke::upload_queue
