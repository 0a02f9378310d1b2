#include "commands/account_commands.h"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "commands/command_fixture.h"
#include "config/config.h"
#include "logging/logging.h"
#include "support/eventually.h"
#include "support/held_port.h"
#include "support/remote_service.h"

namespace tessaroke::commands::test {
namespace {

using namespace std::chrono_literals;
using tessaroke::testing::RemoteService;

constexpr const char* kKey = "sk-live-5e1f0c2a9b";
constexpr const char* kUser = R"({"username":"ada","name":"Ada L.","avatarUrl":"https://img.example/ada.png"})";

std::pair<std::string, std::string> split_url(const std::string& url) {
    const auto path = url.find('/', url.find("://") + 3);
    return {url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
}

httplib::Params query_of(const std::string& url) {
    httplib::Params params;
    if (const auto mark = url.find('?'); mark != std::string::npos) {
        httplib::detail::parse_query_text(url.substr(mark + 1), params);
    }
    return params;
}

Result<httplib::Response> fetch(const std::string& url) {
    const auto [base, target] = split_url(url);
    httplib::Client client(base);
    client.set_connection_timeout(5s);
    client.set_read_timeout(10s);
    client.set_url_encode(false);
    auto reply = client.Get(target.c_str());
    if (!reply) {
        return fail(httplib::to_string(reply.error()));
    }
    return *reply;
}

// What a browser does with the sign-in address: the service's page redirects it to the callback.
Result<void> browse(const std::string& address) {
    const httplib::Response page = TRY(fetch(address));
    if (page.status != 302) {
        return fail(fmt::format("the sign-in page answered {}", page.status));
    }
    const httplib::Response callback = TRY(fetch(page.get_header_value("Location")));
    if (callback.status != 200) {
        return fail(fmt::format("the callback answered {}", callback.status));
    }
    return {};
}

// A service that answers the callback itself with `query`, the attempt's state appended.
Result<void> call_back(const std::string& address, const std::string& query) {
    const auto params = query_of(address);
    const auto redirect = params.find("redirect_uri");
    const auto state = params.find("state");
    if (redirect == params.end() || state == params.end()) {
        return fail("the sign-in address lacks redirect_uri or state");
    }
    TRY(fetch(fmt::format("{}?{}&state={}", redirect->second, query, state->second)));
    return {};
}

class AccountCommandsTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        service_ = std::make_unique<RemoteService>();
        service_->sign_in_as({.key = kKey, .tenant_id = "t-42", .tenant_name = "Acme", .user_json = kUser});
    }
    void TearDown() override {
        service_.reset();
        CommandTest::TearDown();
    }

    std::optional<config::TessarokeConfig> queue_config() const {
        return queue_->shared()->config.with_lock([](const auto& config) { return config; });
    }
    bool config_file_exists() const { return std::filesystem::exists(home_ / ".tessaroke/config.json"); }

    // Every file under the logs folder, joined.
    std::string all_logs() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / ".tessaroke/logs", error)) {
            if (entry.is_regular_file()) {
                text += read_file(entry.path());
            }
        }
        return text;
    }

    std::unique_ptr<RemoteService> service_;
};

TEST_F(AccountCommandsTest, SignInStoresTheAccountHandsItToTheQueueAndStopsTheServer) {
    tessaroke::testing::ScopedEnv level("TESSAROKE_LOG", "debug");
    ASSERT_TRUE(logging::init_logging());
    std::vector<std::string> opened;
    SignInOptions options{.open_url = [&](const std::string& address) {
        opened.push_back(address);
        return browse(address);
    }};

    ::testing::internal::CaptureStdout();
    const auto signed_in = sign_in(service_->url(), queue_, options);
    logging::flush_app_log();
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();

    const config::TessarokeConfig expected{.api_key = kKey,
                                           .server_url = service_->url(),
                                           .username = "ada",
                                           .name = "Ada L.",
                                           .avatar_url = "https://img.example/ada.png",
                                           .tenant_id = "t-42",
                                           .tenant_name = "Acme"};
    EXPECT_EQ(config::load_config(), expected);
    struct stat info {};
    ASSERT_EQ(::stat((home_ / ".tessaroke/config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(queue_config(), expected);
    EXPECT_TRUE(tessaroke::testing::port_is_free(8765));

    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(service_->url() +
                                      "/auth/desktop?redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&state="))
        << opened[0];
    const auto verified = service_->requests_to("/auth/session");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].header("authorization"), std::string("Bearer ") + kKey);

    EXPECT_NE(output.find("Making request to: " + service_->url() + "/auth/session"), std::string::npos) << output;
    EXPECT_NE(output.find("Response status: 200 OK"), std::string::npos) << output;
    const std::string logs = all_logs();
    EXPECT_NE(logs.find("Session verification response"), std::string::npos);
    EXPECT_NE(logs.find("Authentication server started"), std::string::npos);
    // Neither the key nor the attempt's state (which would let a reader forge the callback).
    const std::string state = query_of(opened[0]).find("state")->second;
    for (const std::string& secret : {std::string(kKey), state}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
        EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
    }
}

TEST_F(AccountCommandsTest, NullNameAndMissingAvatarAreStoredAbsent) {
    service_->sign_in_as({.key = kKey, .tenant_id = "t", .tenant_name = "n", .user_json = R"({"username":"bo","name":null})"});
    const auto signed_in = sign_in(service_->url(), queue_, {.open_url = browse});
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    const std::string file = read_file(home_ / ".tessaroke/config.json");
    EXPECT_NE(file.find(R"("name": null)"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("avatarUrl": null)"), std::string::npos) << file;
    EXPECT_EQ(config::load_config()->username, "bo");
}

TEST_F(AccountCommandsTest, ATrailingSlashIsKeptInBothAddresses) {
    service_->set_reply("GET", "//auth/session", {.body = std::string(R"({"user":)") + kUser + "}"});
    std::string opened;
    const auto signed_in = sign_in(service_->url() + "/", queue_, {.open_url = [&](const std::string& address) {
        opened = address;
        return call_back(address, "key=k&tenant_id=t&tenant_name=n");
    }});
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_TRUE(opened.starts_with(service_->url() + "//auth/desktop?redirect_uri=")) << opened;
    const auto verified = service_->requests_to("//auth/session");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].header("authorization"), "Bearer k");
    EXPECT_EQ(config::load_config()->server_url, service_->url() + "/");
}

enum class Browser { Ignores, CannotOpen, BringsError, SignsIn };

struct FailureCase {
    std::string name;
    std::function<void(RemoteService&)> service;
    Browser browser;
    std::string expected;  // the whole error text, or its start when `prefix`
    bool prefix = false;
    std::string server_url;  // the double's when empty
};

class SignInFailure : public AccountCommandsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailure, AnswersTheTextAndLeavesNothingBehind) {
    const FailureCase& c = GetParam();
    if (c.service) {
        c.service(*service_);
    }
    bool opened = false;
    SignInOptions options{.open_url =
                              [&](const std::string& address) -> Result<void> {
                                  opened = true;
                                  switch (c.browser) {
                                  case Browser::Ignores: return {};
                                  case Browser::CannotOpen: return fail("no handler for http");
                                  case Browser::BringsError: return call_back(address, "error=access_denied");
                                  case Browser::SignsIn: return browse(address);
                                  }
                                  return {};
                              },
                          .wait_limit = c.browser == Browser::Ignores ? 50ms : 30s,
                          .verify_limits = {.connect = 2s, .total = 500ms}};

    ::testing::internal::CaptureStdout();
    const auto signed_in = sign_in(c.server_url.empty() ? service_->url() : c.server_url, queue_, options);
    const std::string output = ::testing::internal::GetCapturedStdout();
    service_->release_held();

    ASSERT_FALSE(signed_in.has_value());
    if (c.prefix) {
        EXPECT_TRUE(signed_in.error().starts_with(c.expected)) << signed_in.error();
    } else {
        EXPECT_EQ(signed_in.error(), c.expected);
    }
    EXPECT_EQ(opened, c.server_url.empty()) << "the browser opens only for an acceptable server URL";
    EXPECT_FALSE(config_file_exists());
    EXPECT_EQ(queue_config(), std::nullopt);
    EXPECT_TRUE(tessaroke::testing::port_is_free(8765));
    EXPECT_EQ(output.find(kKey), std::string::npos) << output;
    if (c.name == "refused_key") {
        EXPECT_NE(output.find(R"(Error response body: {"error":"expired"})"), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailure,
    ::testing::Values(
        FailureCase{"browser_never_returns", nullptr, Browser::Ignores,
                    "Authentication timed out after 5 minutes. Please try again."},
        FailureCase{"browser_cannot_open", nullptr, Browser::CannotOpen, "Failed to open browser: no handler for http"},
        FailureCase{"service_sends_error", nullptr, Browser::BringsError, "Authentication failed: access_denied"},
        FailureCase{"reply_without_username",
                    [](RemoteService& s) {
                        s.sign_in_as({.key = kKey, .tenant_id = "t", .tenant_name = "n", .user_json = R"({"name":"x"})"});
                    },
                    Browser::SignsIn, "Failed to verify credentials: missing field `username`"},
        FailureCase{"refused_key",
                    [](RemoteService& s) {
                        s.set_reply("GET", "/auth/session", {.status = 401, .body = R"({"error":"expired"})"});
                    },
                    Browser::SignsIn,
                    R"(Failed to verify credentials: Session verification failed with status: 401 Unauthorized - {"error":"expired"})"},
        FailureCase{"silent_service",
                    [](RemoteService& s) { s.set_reply("GET", "/auth/session", {.held = true}); }, Browser::SignsIn,
                    "Failed to verify credentials: ", true},
        FailureCase{"plain_http_to_another_host", nullptr, Browser::SignsIn, "Refusing to send the API key to http://",
                    true, "http://example.com"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AccountCommandsTest, ASeventhConcurrentSignInFindsNoPort) {
    std::mutex mutex;
    std::vector<std::string> addresses;
    const SignInOptions waiting{.open_url = [&](const std::string& address) -> Result<void> {
                                    std::lock_guard lock(mutex);
                                    addresses.push_back(address);
                                    return {};
                                },
                                .wait_limit = 30s};
    std::vector<std::string> results(6);
    std::vector<std::thread> attempts;
    for (std::size_t i = 0; i < 6; ++i) {
        attempts.emplace_back([&, i] {
            const auto done = sign_in(service_->url(), queue_, waiting);
            results[i] = done ? "ok" : done.error();
        });
    }
    ASSERT_TRUE(tessaroke::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return addresses.size() == 6;
    }));

    bool seventh_opened = false;
    const auto seventh = sign_in(service_->url(), queue_, {.open_url = [&](const std::string&) -> Result<void> {
        seventh_opened = true;
        return {};
    }});
    ASSERT_FALSE(seventh.has_value());
    EXPECT_EQ(seventh.error(), "Failed to start authentication server: Unable to find available port");
    EXPECT_FALSE(seventh_opened);

    for (const auto& address : addresses) {
        EXPECT_TRUE(call_back(address, "error=closed").has_value());
    }
    for (auto& attempt : attempts) {
        attempt.join();
    }
    EXPECT_EQ(results, std::vector<std::string>(6, "Authentication failed: closed"));
}

TEST_F(AccountCommandsTest, SignOutTwiceWritesTheEmptyRecordAndClearsTheQueue) {
    queue_->set_config({.api_key = kKey, .server_url = service_->url(), .tenant_id = "t"});
    for (int round = 0; round < 2; ++round) {
        const auto reply = run(logout_command, "logout_command");
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(*reply, nullptr);
        EXPECT_EQ(read_file(home_ / ".tessaroke/config.json"),
                  "{\n  \"apiKey\": null,\n  \"serverUrl\": null,\n  \"username\": null,\n  \"name\": null,\n"
                  "  \"avatarUrl\": null,\n  \"tenantId\": null,\n  \"tenantName\": null\n}");
        EXPECT_EQ(queue_config(), config::TessarokeConfig{});
    }
}

TEST_F(AccountCommandsTest, LoginCommandRefusesAnUnsafeServerBeforeStartingAnything) {
    const auto reply = run(login_command, "login_command", {{"serverUrl", "http://example.com"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("Refusing to send the API key to http://example.com")) << reply.error();
    const auto missing = run(login_command, "login_command");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("serverUrl"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tessaroke::commands::test
