/*
 * Tests signing in, signing out and the login command over real local HTTP. A RemoteService plays
 * the account service, and the open_url callback plays the browser: it receives the sign-in
 * address and drives the requests that end at the callback server on localhost. Verifying the key
 * against /auth/session comes after the callback, and only then is the account stored. The tests
 * check the outcome in the returned error, the config file, the queue's shared config, the output
 * and logs, and whether port 8765 is free again.
 */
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

// Besides serving as the credential, this is the text searched for in output, logs and pages to
// show that the key does not leak, so it must not occur there by chance.
constexpr const char* kKey = "sk-live-5e1f0c2a9b";
constexpr const char* kUser = R"({"username":"ada","name":"Ada L.","avatarUrl":"https://img.example/ada.png"})";

std::pair<std::string, std::string> split_url(const std::string& url) {
    const auto path = url.find('/', url.find("://") + 3);
    return {url.substr(0, path), path == std::string::npos ? "/" : url.substr(path)};
}

// Values come back percent-decoded, so redirect_uri can be used directly as a URL. An address
// without a question mark gives an empty set.
httplib::Params query_of(const std::string& url) {
    httplib::Params params;
    if (const auto mark = url.find('?'); mark != std::string::npos) {
        httplib::detail::parse_query_text(url.substr(mark + 1), params);
    }
    return params;
}

// Any HTTP status counts as success here; only a transport failure is an error, so callers check
// the status themselves. Redirects are not followed, which is the client's default and lets
// callers read the Location header of a 302.
Result<httplib::Response> fetch(const std::string& url) {
    const auto [base, target] = split_url(url);
    httplib::Client client(base);
    client.set_connection_timeout(5s);
    client.set_read_timeout(10s);
    // The target is already encoded where it needs to be and must go out as given.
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
    // The redirect is followed by hand, because its target is on another server than the one the
    // first client was made for.
    const httplib::Response callback = TRY(fetch(page.get_header_value("Location")));
    if (callback.status != 200) {
        return fail(fmt::format("the callback answered {}", callback.status));
    }
    return {};
}

// A service that answers the callback itself with `query`, the attempt's state appended.
Result<void> call_back(const std::string& address, const std::string& query) {
    // Both values come from the address under test, so the request reaches the port and carries
    // the state of that very attempt, even when several are waiting.
    const auto params = query_of(address);
    const auto redirect = params.find("redirect_uri");
    const auto state = params.find("state");
    if (redirect == params.end() || state == params.end()) {
        return fail("the sign-in address lacks redirect_uri or state");
    }
    // With the query "error=closed" this requests <redirect_uri>?error=closed&state=<state>. The
    // reply's status is not looked at; the test learns the outcome from what sign_in returns.
    TRY(fetch(fmt::format("{}?{}&state={}", redirect->second, query, state->second)));
    return {};
}

// Gives each test a running service that signs in one default account. A test that needs another
// account or reply changes it on service_ before calling sign_in.
class AccountCommandsTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        service_ = std::make_unique<RemoteService>();
        service_->sign_in_as({.key = kKey, .tenant_id = "t-42", .tenant_name = "Acme", .user_json = kUser});
    }
    void TearDown() override {
        // Torn down in the reverse order of SetUp, so the service is gone before the base fixture
        // cleans up.
        service_.reset();
        CommandTest::TearDown();
    }

    // Copies the config while the lock is held, so the comparison in a test runs on the copy
    // without the lock. An empty optional means the queue has been given no config, which differs
    // from an empty config after signing out.
    std::optional<config::TessarokeConfig> queue_config() const {
        return queue_->shared()->config.with_lock([](const auto& config) { return config; });
    }
    bool config_file_exists() const { return std::filesystem::exists(home_ / ".tessaroke/config.json"); }

    // Every file under the logs folder, joined.
    std::string all_logs() const {
        std::string text;
        // With an error code, a missing logs folder ends the loop at once and gives an empty text
        // instead of throwing.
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
    // Set before logging starts, so that the search for secrets below also covers debug lines.
    tessaroke::testing::ScopedEnv level("TESSAROKE_LOG", "debug");
    ASSERT_TRUE(logging::init_logging());
    std::vector<std::string> opened;
    // The whole trip runs inside this call: service page, redirect and callback. The callback
    // server therefore has to answer while sign_in is still waiting for open_url to return.
    SignInOptions options{.open_url = [&](const std::string& address) {
        opened.push_back(address);
        return browse(address);
    }};

    ::testing::internal::CaptureStdout();
    const auto signed_in = sign_in(service_->url(), queue_, options);
    // Log lines still buffered must reach the files before all_logs() reads them, or the searches
    // would miss them.
    logging::flush_app_log();
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();

    // The key and tenant arrive through the callback, while the user name, name and avatar come
    // from the service's user record.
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
    // The mask drops the file type bits. 0600 lets only the owner read the file, which holds the
    // API key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(queue_config(), expected);
    EXPECT_TRUE(tessaroke::testing::port_is_free(8765));

    // Stops here on a wrong count, because opened[0] is read below.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(service_->url() +
                                      "/auth/desktop?redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&state="))
        << opened[0];
    const auto verified = service_->requests_to("/auth/session");
    ASSERT_EQ(verified.size(), 1u);
    // The key is checked with the service exactly once, as a bearer token.
    EXPECT_EQ(verified[0].header("authorization"), std::string("Bearer ") + kKey);

    EXPECT_NE(output.find("Making request to: " + service_->url() + "/auth/session"), std::string::npos) << output;
    EXPECT_NE(output.find("Response status: 200 OK"), std::string::npos) << output;
    const std::string logs = all_logs();
    EXPECT_NE(logs.find("Session verification response"), std::string::npos);
    EXPECT_NE(logs.find("Authentication server started"), std::string::npos);
    // Neither the key nor the attempt's state (which would let a reader forge the callback).
    const std::string state = query_of(opened[0]).find("state")->second;
    // Both the printed output and the log files are searched for both secrets.
    for (const std::string& secret : {std::string(kKey), state}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
        EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
    }
}

// A request to the callback server under another host name, as a page of a site whose name was
// pointed at the loopback address sends it.
Result<httplib::Response> fetch_under(const std::string& host, const std::string& target) {
    // Connects to the loopback address directly, so the Host header is what tells this request
    // from one to localhost.
    httplib::Client client("127.0.0.1", 8765);
    client.set_connection_timeout(5s);
    client.set_read_timeout(10s);
    auto reply = client.Get(target.c_str(), {{"Host", host}});
    if (!reply) {
        return fail(httplib::to_string(reply.error()));
    }
    return *reply;
}

// The one-time value the buttons of a confirmation page carry; empty when the page has none.
std::string token_in(const std::string& page) {
    constexpr std::string_view kMark = R"(name="token" value=")";
    const auto at = page.find(kMark);
    // The value starts right after the marker and runs to the next double quote.
    return at == std::string::npos ? "" : page.substr(at + kMark.size(), page.find('"', at + kMark.size()) - at - kMark.size());
}

// What the person does with the confirmation page once it is shown.
enum class Person { Confirms, Cancels, NeverAnswers };

// A callback without the attempt's state, as the service sends it or as any other page or program
// could, is taken only once the person confirms the account its page names.
TEST_F(AccountCommandsTest, ACallbackWithoutStateSignsInOnlyOnceThePersonConfirmsIt) {
    // The timeout text says 5 minutes whatever the limit is: the third case waits only 500 ms and
    // expects the same words.
    const struct {
        const char* name;
        Person person;
        bool forged;  // sent by someone else while the sign-in waits, not by the service
        std::string error;  // empty: signed in
    } cases[] = {
        {"confirmed", Person::Confirms, false, ""},
        {"cancelled", Person::Cancels, false, "Authentication failed: Sign-in cancelled"},
        {"forged and never confirmed", Person::NeverAnswers, true,
         "Authentication timed out after 5 minutes. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier round saved, so that config_file_exists() speaks for this round
        // alone.
        std::filesystem::remove(home_ / ".tessaroke/config.json");
        // The service leaves the state out of its redirect, which leads to the confirmation page.
        // The angle brackets in the tenant name show whether the page escapes it.
        service_->sign_in_as({.key = kKey, .tenant_id = "t-42", .tenant_name = "Acme <Ltd>", .user_json = kUser,
                              .echoes_state = false});
        std::string page;
        // Starts as true, so the check after sign_in fails if the callback never gets as far as
        // looking for the file.
        bool saved_before_answer = true;
        SignInOptions options{
            .open_url = [&](const std::string& address) -> Result<void> {
                std::string callback_url;
                if (c.forged) {
                    // Uses a real key but the sender's own tenant, and ignores the sign-in
                    // address, as someone who does not know the state would have to.
                    callback_url = fmt::format("http://localhost:8765/callback?key={}&tenant_id=evil&tenant_name=Evil", kKey);
                } else {
                    // Stops at the service's redirect, so the confirmation page can be fetched and
                    // kept below.
                    const httplib::Response redirect = TRY(fetch(address));
                    callback_url = redirect.get_header_value("Location");
                }
                const httplib::Response shown = TRY(fetch(callback_url));
                page = shown.body;
                // Taken while the page is open and unanswered; nothing may be on disk yet.
                saved_before_answer = config_file_exists();
                const std::string token = token_in(page);
                // Neither a made-up value nor the right one sent under another name is taken.
                if (TRY(fetch("http://localhost:8765/confirm?token=" + std::string(64, '0'))).status != 400 ||
                    TRY(fetch_under("rebound.example:8765", "/confirm?token=" + token)).status != 400) {
                    // A failure returned here comes back through sign_in as an error that does not
                    // match the case's expected result, so the test still notices it.
                    return fail("an unknown confirmation was taken");
                }
                // The real token must still work here, so this also shows that the two refused
                // requests above did not use it up.
                switch (c.person) {
                case Person::Confirms: TRY(fetch("http://localhost:8765/confirm?token=" + token)); break;
                case Person::Cancels: TRY(fetch("http://localhost:8765/cancel?token=" + token)); break;
                case Person::NeverAnswers: break;
                }
                // Used once: a second click finds nothing.
                if (c.person != Person::NeverAnswers &&
                    TRY(fetch("http://localhost:8765/confirm?token=" + token)).status != 400) {
                    return fail("a confirmation was taken twice");
                }
                return {};
            },
            .wait_limit = c.person == Person::NeverAnswers ? 500ms : 30s};
        ::testing::internal::CaptureStdout();
        const auto signed_in = sign_in(service_->url(), queue_, options);
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(saved_before_answer);
        if (c.forged) {
            // The page names the account the key belongs to, as the service tells it.
            EXPECT_NE(page.find("Sign in as Ada L. (ada)"), std::string::npos) << page;
            EXPECT_NE(page.find("Tenant: Evil"), std::string::npos) << page;
        } else {
            // The page shows the name escaped, while the config file below must hold it unescaped.
            EXPECT_NE(page.find("Tenant: Acme &lt;Ltd&gt;"), std::string::npos) << page;
        }
        EXPECT_NE(page.find(">Cancel</button>"), std::string::npos) << page;
        EXPECT_EQ(page.find(kKey), std::string::npos) << "the key is never shown";
        if (c.error.empty()) {
            ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
            EXPECT_EQ(config::load_config()->tenant_name, "Acme <Ltd>");
            EXPECT_EQ(config::load_config()->username, "ada");
        } else {
            ASSERT_FALSE(signed_in.has_value());
            EXPECT_EQ(signed_in.error(), c.error);
            EXPECT_FALSE(config_file_exists());
        }
        // Checked in every round because the next one needs this port again: the URLs above name
        // it outright.
        EXPECT_TRUE(tessaroke::testing::port_is_free(8765));
    }
}

// A name sent as null and an avatar that is not sent at all end up the same, as null in the file,
// and neither stops the sign-in.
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
    // The server URL ends in a slash and the paths begin with one, so requests go to
    // "//auth/session". The service needs a reply set for that exact path, with the user record
    // wrapped in a "user" field.
    service_->set_reply("GET", "//auth/session", {.body = std::string(R"({"user":)") + kUser + "}"});
    std::string opened;
    const auto signed_in = sign_in(service_->url() + "/", queue_, {.open_url = [&](const std::string& address) {
        opened = address;
        // The callback is answered here directly, so the key to be verified is "k" and not the
        // fixture's key.
        return call_back(address, "key=k&tenant_id=t&tenant_name=n");
    }});
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_TRUE(opened.starts_with(service_->url() + "//auth/desktop?redirect_uri=")) << opened;
    const auto verified = service_->requests_to("//auth/session");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].header("authorization"), "Bearer k");
    // The URL is stored as typed, with its slash, so later addresses built from it have the same
    // form.
    EXPECT_EQ(config::load_config()->server_url, service_->url() + "/");
}

// How the browser behaves in a failure case: it opens but never returns, cannot be opened, brings
// back an error, or completes the trip.
enum class Browser { Ignores, CannotOpen, BringsError, SignsIn };

struct FailureCase {
    std::string name;
    // Changes the service before signing in; when null, the default account stays in place.
    std::function<void(RemoteService&)> service;
    Browser browser;
    std::string expected;  // the whole error text, or its start when `prefix`
    bool prefix = false;
    std::string server_url;  // the double's when empty
};

class SignInFailure : public AccountCommandsTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs one failing sign-in per case and then checks the same aftermath for all: no config file, no
// config in the queue, a free port and no key in the output.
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
                                  // Every enumerator returns above; this gives the compiler a
                                  // return on the remaining path.
                                  return {};
                              },
                          .wait_limit = c.browser == Browser::Ignores ? 50ms : 30s,
                          .verify_limits = {.connect = 2s, .total = 500ms}};

    ::testing::internal::CaptureStdout();
    const auto signed_in = sign_in(c.server_url.empty() ? service_->url() : c.server_url, queue_, options);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // Lets go of the request that silent_service keeps open. It stands before the first ASSERT,
    // which could otherwise leave the test with the request still held.
    service_->release_held();

    ASSERT_FALSE(signed_in.has_value());
    if (c.prefix) {
        EXPECT_TRUE(signed_in.error().starts_with(c.expected)) << signed_in.error();
    } else {
        EXPECT_EQ(signed_in.error(), c.expected);
    }
    // The one case with its own server URL is refused before any browser opens; the cases that use
    // the service's URL must all get as far as opening it.
    EXPECT_EQ(opened, c.server_url.empty()) << "the browser opens only for an acceptable server URL";
    EXPECT_FALSE(config_file_exists());
    // The queue starts without a config, and a failed sign-in must not hand it even an empty one.
    EXPECT_EQ(queue_config(), std::nullopt);
    EXPECT_TRUE(tessaroke::testing::port_is_free(8765));
    EXPECT_EQ(output.find(kKey), std::string::npos) << output;
    // The service's error body is printed for whoever has to find out why the key was refused.
    if (c.name == "refused_key") {
        EXPECT_NE(output.find(R"(Error response body: {"error":"expired"})"), std::string::npos) << output;
    }
}

// The cases cover a browser that fails, an error in the callback, a failed verification and a
// refused URL. In silent_service the reply is held until the 500 ms total limit ends the request;
// only the start of that error is compared, as the rest comes from the transport. The names become
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailure,
    ::testing::Values(
        FailureCase{"browser_never_returns", nullptr, Browser::Ignores,
                    "Authentication timed out after 5 minutes. Please try again."},
        FailureCase{"browser_cannot_open", nullptr, Browser::CannotOpen, "Failed to open browser: no handler for http"},
        FailureCase{"service_sends_error", nullptr, Browser::BringsError, "Authentication failed: access_denied"},
        FailureCase{"reply_without_username",
                    [](RemoteService& s) {
                        // The callback itself succeeds here; the failure comes afterwards, when
                        // the user record is found to lack its user name.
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

// Six sign-ins can wait at once, each with its own port. The test fills them all, shows that one
// more fails, and then ends the six through their own callbacks.
TEST_F(AccountCommandsTest, ASeventhConcurrentSignInFindsNoPort) {
    std::mutex mutex;
    std::vector<std::string> addresses;
    // Records the address and returns without visiting it, so the attempt stays waiting and keeps
    // its port. The lock is needed because six threads append to the same list.
    const SignInOptions waiting{.open_url = [&](const std::string& address) -> Result<void> {
                                    std::lock_guard lock(mutex);
                                    addresses.push_back(address);
                                    return {};
                                },
                                .wait_limit = 30s};
    std::vector<std::string> results(6);
    std::vector<std::thread> attempts;
    for (std::size_t i = 0; i < 6; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of results, so that vector needs no lock.
        attempts.emplace_back([&, i] {
            const auto done = sign_in(service_->url(), queue_, waiting);
            results[i] = done ? "ok" : done.error();
        });
    }
    // An address is recorded only once its attempt has a server to be called back on, so six
    // addresses mean that six ports are taken.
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
    // The failure must come before the browser opens, since there would be no server for it to
    // return to.
    EXPECT_FALSE(seventh_opened);

    // Each address carries its own port and state, so each call ends one particular attempt. All
    // six threads have finished appending by now, so the list is read without the lock.
    for (const auto& address : addresses) {
        EXPECT_TRUE(call_back(address, "error=closed").has_value());
    }
    // The results are complete only after the threads have ended, so joining comes before the
    // comparison.
    for (auto& attempt : attempts) {
        attempt.join();
    }
    EXPECT_EQ(results, std::vector<std::string>(6, "Authentication failed: closed"));
}

TEST_F(AccountCommandsTest, SignOutTwiceWritesTheEmptyRecordAndClearsTheQueue) {
    // Gives the queue an account first, so that the first round shows it being cleared.
    queue_->set_config({.api_key = kKey, .server_url = service_->url(), .tenant_id = "t"});
    // The second round signs out when already signed out, which must succeed and leave the same
    // file.
    for (int round = 0; round < 2; ++round) {
        const auto reply = run(logout_command, "logout_command");
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(*reply, nullptr);
        // The file is kept with every key set to null rather than deleted. The exact text fixes
        // the key order, the two-space indent and the lack of a final newline.
        EXPECT_EQ(read_file(home_ / ".tessaroke/config.json"),
                  "{\n  \"apiKey\": null,\n  \"serverUrl\": null,\n  \"username\": null,\n  \"name\": null,\n"
                  "  \"avatarUrl\": null,\n  \"tenantId\": null,\n  \"tenantName\": null\n}");
        // The queue holds an empty config now, not an absent one as after a failed sign-in.
        EXPECT_EQ(queue_config(), config::TessarokeConfig{});
    }
}

// The command applies the same rule as sign_in to plain http addresses on another host, and a call
// without serverUrl fails with an error that names the argument.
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
