/*
 * Drives a real AuthServer over loopback sockets and checks both the page the browser gets and the
 * outcome the waiting caller receives. The usual path is start_or_fail to bind a port, callback()
 * to write a target with or without the server's state, send() or a raw client to deliver it, and
 * wait_for_callback_with_timeout to read the outcome from the receiver. A callback with the state
 * delivers directly, while one without it has to pass through a page with a token and then
 * /confirm or /cancel. Tests of refusals and floods finish with a genuine request to show that the
 * attempt was still open. The servers share a fixed port range, so those ports must be free when
 * the tests run.
 */
#include "auth_server/auth_server.h"

#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/held_port.h"
#include "support/loopback_client.h"

namespace tessaroke::auth_server {
namespace {

using namespace std::chrono_literals;
using tessaroke::testing::HeldPort;

// An upper bound, not a delay: the wait returns as soon as an outcome is there, so the full ten
// seconds pass only when a delivery fails to happen.
constexpr auto kWait = 10s;

}  // namespace

// Placed outside the unnamed namespace because gtest finds it by argument-dependent lookup, which
// searches the namespace of the outcome's types. Without it a failed comparison would not print
// readable values.
void PrintTo(const CallbackOutcome& outcome, std::ostream* out) {
    if (outcome) {
        *out << "data{" << outcome->key << ", " << outcome->tenant_id << ", " << outcome->tenant_name << "}";
    } else {
        *out << "error{" << outcome.error().display() << "}";
    }
}

namespace {

// ASSERT macros work only in functions returning void, so the failure is recorded by hand. There
// is no Started to return after it, hence the abort, which also ends the remaining tests of this
// program.
AuthServer::Started start_or_fail(const CallbackLimits& limits = {}) {
    auto started = AuthServer::start(limits);
    if (!started) {
        ADD_FAILURE() << started.error().display();
        std::abort();
    }
    return std::move(*started);
}

// Opens a new connection for each call. A failed connection comes back as an empty result, so
// callers test the result before they read the reply. A POST is sent without a body.
httplib::Result send(const AuthServer& server, const std::string& target, const std::string& method = "GET") {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    client.set_url_encode(false);  // sent as written, as a browser sends a redirect's address
    return method == "POST" ? client.Post(target.c_str()) : client.Get(target.c_str());
}

// Whether a callback carries the server's own state value or no state parameter at all.
enum class State { Ours, None };

// With Ours, "key=k" becomes "/callback?key=k&state=..." and an empty query becomes
// "/callback?state=...". With None, an empty query gives plain "/callback", without the question
// mark.
std::string callback(const AuthServer& server, const std::string& query, State state = State::Ours) {
    if (state == State::None) {
        return "/callback" + (query.empty() ? "" : "?" + query);
    }
    return "/callback?" + query + (query.empty() ? "" : "&") + "state=" + server.state();
}

// A complete request head for the raw client, closed by the empty line. The Host line matters
// because the server answers some pages only under its own names.
std::string raw_get(const AuthServer& server, const std::string& target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", target, server.port());
}

TEST(AuthServerPorts, TakesTheFirstPortFreeOnEveryLoopbackAddress) {
    HeldPort first("127.0.0.1", 8765);
    HeldPort second("127.0.0.1", 8766);
    // Fails early when another program already has one of these ports; the expected port below
    // would be wrong then.
    ASSERT_TRUE(first.held() && second.held());
    // Declared outside the branch so that the hold on ::1 lasts to the end of the test. With 8765
    // and 8766 taken on IPv4, the server should get 8767, or 8768 when ::1 holds 8767.
    std::vector<std::unique_ptr<HeldPort>> v6;
    std::uint16_t expected = 8767;
    if (tessaroke::testing::has_ipv6_loopback()) {
        // Held only on ::1: a browser trying localhost there first would reach the holder.
        v6.push_back(std::make_unique<HeldPort>("::1", 8767));
        ASSERT_TRUE(v6.back()->held());
        expected = 8768;
    }
    auto started = start_or_fail();
    EXPECT_EQ(started.server->port(), expected);
    EXPECT_EQ(started.server->callback_url(), fmt::format("http://localhost:{}/callback", expected));
    EXPECT_EQ(started.server->state().size(), 64u);
    started.server->shutdown();
    // Asked directly after shutdown(), so the port has to be released by the time that call
    // returns.
    EXPECT_TRUE(tessaroke::testing::port_is_free(expected));
}

// Holding only the IPv4 address of each port is enough to make the server pass it over.
TEST(AuthServerPorts, AllSixHeldIsNoAvailablePortAndLeavesNothingListening) {
    std::vector<std::unique_ptr<HeldPort>> held;
    for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) {
        held.push_back(std::make_unique<HeldPort>("127.0.0.1", port));
        ASSERT_TRUE(held.back()->held()) << port;
    }
    auto started = AuthServer::start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), AuthError::Kind::NoAvailablePort);
    EXPECT_EQ(started.error().display(), "Unable to find available port");
    // The test's own holds go first; otherwise port_is_free would find them and not a listener
    // left behind by the failed start.
    held.clear();
    for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) {
        EXPECT_TRUE(tessaroke::testing::port_is_free(port)) << port;
    }
}

// One callback and its two expected effects: the outcome delivered to the waiting caller and a
// piece of text found in the page. `query` leaves out the state, which callback() adds according
// to `state`.
struct CallbackCase {
    std::string name;
    std::string query;
    State state;
    CallbackOutcome outcome;
    std::string page_text;
};

// Lets gtest show a case by its name instead of dumping the struct's bytes.
void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }

class AuthServerCallback : public ::testing::TestWithParam<CallbackCase> {};

// Failures are answered with 200 as well, so the page text and the delivered outcome tell the
// cases apart, not the status.
TEST_P(AuthServerCallback, AnswersAPageAndDeliversTheOutcome) {
    const CallbackCase& c = GetParam();
    auto started = start_or_fail();
    const auto reply = send(*started.server, callback(*started.server, c.query, c.state));
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply->body.find(c.page_text), std::string::npos) << reply->body;
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), c.outcome);
    started.server->shutdown();
}

// Gives the expected error in a form that compares with a CallbackOutcome and also converts to one
// for the case table.
const auto failed = [](std::string reason) { return std::unexpected(AuthError::authentication_failed(std::move(reason))); };

// In "decoded", %2B is a plus sign while a bare + is a space, so a%2Bb+c becomes "a+b c", and %26
// puts an ampersand into the tenant id without splitting the query. "error_wins" shows that an
// error outranks a complete set of values, and "empty_values_count" that a parameter present but
// empty is not missing. "markup_escaped" expects the raw reason in the outcome and the escaped one
// in the page. The names become part of the test names, so they use only letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthServerCallback,
    ::testing::Values(
        CallbackCase{"complete", "key=k&tenant_id=t&tenant_name=n", State::Ours, AuthCallbackData{"k", "t", "n"},
                     "✓ Success"},
        CallbackCase{"decoded", "key=a%2Bb+c&tenant_id=t%26u&tenant_name=Caf%C3%A9", State::Ours,
                     AuthCallbackData{"a+b c", "t&u", "Café"}, "✓ Success"},
        CallbackCase{"error_wins", "error=access_denied&key=k&tenant_id=t&tenant_name=n", State::Ours,
                     failed("access_denied"), "Authentication failed: access_denied"},
        CallbackCase{"missing_parameter", "key=k&tenant_id=t", State::Ours, failed("Missing required parameters"),
                     "Authentication failed: Missing required parameters"},
        CallbackCase{"only_the_state", "", State::Ours, failed("Missing required parameters"), "Closing in 3 seconds..."},
        CallbackCase{"empty_values_count", "key=&tenant_id=&tenant_name=", State::Ours, AuthCallbackData{"", "", ""},
                     "✓ Success"},
        CallbackCase{"markup_escaped", "error=%3Cscript%3Ealert(%27x%27)%3C%2Fscript%3E%26%22", State::Ours,
                     failed("<script>alert('x')</script>&\""),
                     "Authentication failed: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"}),
    [](const auto& info) { return info.param.name; });

TEST(AuthServerRefusals, ForeignRequestsGetTheRequestErrorPageAndTheGenuineCallbackStillWins) {
    auto started = start_or_fail();
    const AuthServer& server = *started.server;
    std::string wrong_state = server.state();
    // Changes only the last character: a '0' becomes '1' and anything else becomes '0', so the
    // result always differs. A check of the length or of a prefix alone would accept it.
    wrong_state.back() = wrong_state.back() == '0' ? '1' : '0';
    const std::string data = "key=evil&tenant_id=t&tenant_name=n";
    // The first five use the right path with a state that is wrong, shortened, empty or mixed with
    // a foreign copy. An empty state counts as a wrong one, not as a callback without state, which
    // would be offered a confirmation. The last three show that the path has to match exactly,
    // even when the state is right.
    const std::vector<std::string> refused{
        "/callback?" + data + "&state=" + wrong_state,
        "/callback?" + data + "&state=" + server.state().substr(1),
        "/callback?" + data + "&state=",
        "/callback?error=nope&state=" + wrong_state,
        // Every copy of a repeated state must be ours.
        "/callback?" + data + "&state=" + server.state() + "&state=" + wrong_state,
        "/callback/?" + data,
        "/?state=" + server.state(),
        "/favicon.ico",
    };
    for (const auto& target : refused) {
        const auto reply = send(server, target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 400) << target;
        EXPECT_NE(reply->body.find("✗ Request Error"), std::string::npos) << target;
        EXPECT_NE(reply->body.find("Authentication request error"), std::string::npos) << target;
    }
    // Only GET is read: a callback of another method is refused whatever it carries.
    const auto posted = send(server, callback(server, data), "POST");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 400);
    // The receiver yields the first outcome delivered, so finding these values and not "evil"
    // proves that none of the refused requests got through.
    const auto genuine = send(server, callback(server, "key=k&tenant_id=t&tenant_name=n"));
    ASSERT_TRUE(genuine);
    EXPECT_EQ(genuine->status, 200);
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), (AuthCallbackData{"k", "t", "n"}));
    started.server->shutdown();
}

TEST(AuthServerRefusals, OversizedRequestsAreAnsweredFromTheHeadAlone) {
    CallbackLimits limits;
    // The 8192 bytes of padding in the last two cases are twice this bound. Both carry the right
    // state, so their size alone is the reason for the refusal.
    limits.max_head = 4096;
    auto started = start_or_fail(limits);
    const AuthServer& server = *started.server;
    const std::string good = "key=k&tenant_id=t&tenant_name=n";
    const struct {
        const char* name;
        std::string head;
    } cases[] = {
        // A gigabyte announced: the answer comes although the body never does, so none was kept.
        {"huge body", fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n",
                                  callback(server, good), std::size_t{1} << 30)},
        {"head over the bound", fmt::format("GET {} HTTP/1.1\r\nX-Pad: {}\r\n\r\n", callback(server, good),
                                            std::string(8192, 'a'))},
        {"head never ends", fmt::format("GET {} HTTP/1.1\r\nX-Pad: {}", callback(server, good), std::string(8192, 'a'))},
    };
    // Another 64 KiB follow each head, so the server has to answer and close without waiting for
    // the input to end. In the last case these bytes only lengthen a header line that is never
    // finished.
    for (const auto& c : cases) {
        testing::Client client(server.port());
        ASSERT_TRUE(client.connected()) << c.name;
        client.send_text(c.head);
        client.send_text(std::string(64 * 1024, 'x'));
        EXPECT_EQ(client.response().status, 400) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    // None of them was taken as the callback.
    const auto genuine = send(server, callback(server, "key=real&tenant_id=t&tenant_name=n"));
    ASSERT_TRUE(genuine);
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait),
              (AuthCallbackData{"real", "t", "n"}));
}

TEST(AuthServerFloods, TricklingClientsNeverHoldUpTheCallbackAndAreCutAtTheDeadline) {
    CallbackLimits limits;
    // Short enough that the test does not wait long for the server to cut the unfinished requests.
    limits.request_timeout = 500ms;
    // With 40 clients for 16 places, 24 have to give way to newer ones unless the deadline takes
    // them first.
    limits.max_connections = 16;
    auto started = start_or_fail(limits);
    const AuthServer& server = *started.server;
    std::vector<std::unique_ptr<testing::Client>> trickling;
    for (int i = 0; i < 40; ++i) {
        trickling.push_back(std::make_unique<testing::Client>(server.port()));
        // An unfinished request line. The rounds below add bytes but never the empty line that
        // ends a head, so these requests cannot complete.
        trickling.back()->send_text("GET /callback?key=slow");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& client : trickling) {
            client->send_text("x");
        }
    }
    // Past the limit the oldest were dropped; the rest go at the deadline however they trickle.
    for (auto& client : trickling) {
        EXPECT_TRUE(client->closed_by_server());
    }
    // Connects after the slow clients are gone and gets a normal answer, so their places were
    // given back.
    testing::Client fresh(server.port());
    fresh.send_text(raw_get(server, callback(server, "key=k&tenant_id=t&tenant_name=n")));
    EXPECT_EQ(fresh.response().status, 200);
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), (AuthCallbackData{"k", "t", "n"}));
}

TEST(AuthServerFloods, AtTheConnectionLimitTheOldestGivesWay) {
    CallbackLimits limits;
    limits.max_connections = 4;
    auto started = start_or_fail(limits);
    const AuthServer& server = *started.server;
    std::vector<std::unique_ptr<testing::Client>> idle;
    for (int i = 0; i < 4; ++i) {
        // Connected in order and silent, so the front element is the oldest connection and the
        // four fill the limit exactly.
        idle.push_back(std::make_unique<testing::Client>(server.port()));
    }
    // The fifth connection against a limit of four. It must be served at once, which requires the
    // server to close one of the idle ones.
    testing::Client genuine(server.port());
    genuine.send_text(raw_get(server, callback(server, "key=k&tenant_id=t&tenant_name=n")));
    EXPECT_EQ(genuine.response().status, 200);
    EXPECT_TRUE(idle.front()->closed_by_server());
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), (AuthCallbackData{"k", "t", "n"}));
}

// Cuts the value out of the confirmation form's hidden field: name="token" value="ab12" gives
// ab12. A page without such a field gives an empty string, which the tests read as "no
// confirmation offered".
std::string token_in(const std::string& page) {
    constexpr std::string_view kMark = R"(name="token" value=")";
    const auto at = page.find(kMark);
    // The length is the position of the closing quote less the position where the value starts.
    return at == std::string::npos ? "" : page.substr(at + kMark.size(), page.find('"', at + kMark.size()) - at - kMark.size());
}

// A callback without state names its account and waits for the person; only the confirmation
// delivers it, once.
TEST(AuthServerConfirmation, ACallbackWithoutStateIsDeliveredOnlyWhenConfirmed) {
    // `account` is what the look-up returns, either the account's name or the reason it could not
    // be verified. The name contains markup to show that the page escapes it.
    const struct {
        const char* name;
        std::expected<std::string, std::string> account;
        std::string shown;  // on the callback's page
        bool offers_confirmation;
    } cases[] = {
        {"known account", std::string("Ada <b>L.</b> (ada)"), "Sign in as Ada &lt;b&gt;L.&lt;/b&gt; (ada)", true},
        {"account not verified", std::unexpected(std::string("Session verification failed with status: 401")),
         "Authentication failed: Failed to verify credentials: Session verification failed with status: 401", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server, so it outlives the server whose look-up function refers to
        // it.
        std::vector<std::string> looked_up;
        auto started = AuthServer::start({}, [&](const std::string& key) {
            looked_up.push_back(key);
            return c.account;
        });
        ASSERT_TRUE(started) << started.error().display();
        AuthServer& server = *started->server;
        // A%26B decodes to "A&B", which the page must show escaped and the outcome must carry as
        // it is.
        const auto page = send(server, callback(server, "key=k&tenant_id=t&tenant_name=A%26B", State::None));
        ASSERT_TRUE(page) << httplib::to_string(page.error());
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find(c.shown), std::string::npos) << page->body;
        // This header keeps browsers from showing the page inside another page's frame.
        EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
        // One callback causes exactly one look-up, made with the key it brought.
        EXPECT_EQ(looked_up, std::vector<std::string>{"k"});
        const std::string token = token_in(page->body);
        // A token appears exactly when there is something to confirm.
        EXPECT_EQ(token.empty(), !c.offers_confirmation);
        // Nothing is delivered on the callback alone.
        EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started->receiver, 50ms),
                  std::unexpected(AuthError::timeout()));
        // An account that was not verified has no token to try, so this round ends here and the
        // server goes with `started`.
        if (!c.offers_confirmation) {
            continue;
        }
        EXPECT_NE(page->body.find("Tenant: A&amp;B"), std::string::npos) << page->body;
        EXPECT_NE(page->body.find(">Cancel</button>"), std::string::npos) << page->body;
        // An invented token and a missing one are both refused, and neither uses up the real
        // token, which is confirmed next.
        EXPECT_EQ(send(server, "/confirm?token=" + std::string(64, 'f'))->status, 400);
        EXPECT_EQ(send(server, "/confirm")->status, 400);
        const auto confirmed = send(server, "/confirm?token=" + token);
        ASSERT_TRUE(confirmed);
        EXPECT_NE(confirmed->body.find("✓ Success"), std::string::npos);
        // The token works once; repeating the same address, as a page reload would, is refused.
        EXPECT_EQ(send(server, "/confirm?token=" + token)->status, 400);
        // The receiver that timed out above now gets the outcome, so a wait that runs out does not
        // end the attempt.
        EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started->receiver, kWait),
                  (AuthCallbackData{"k", "t", "A&B"}));
        server.shutdown();
    }
}

// The pages that hold or take a one-time value answer only under the server's own names.
TEST(AuthServerConfirmation, AnotherHostNameGetsNoConfirmation) {
    auto started = AuthServer::start({}, [](const std::string&) { return std::expected<std::string, std::string>("ada"); });
    ASSERT_TRUE(started);
    AuthServer& server = *started->server;
    // A foreign name can be made to resolve to the loopback address, and its requests then reach
    // this port, but their Host line still carries that name. The raw client is used to write such
    // a line.
    tessaroke::testing::Client rebound(server.port());
    rebound.send_text(fmt::format("GET {} HTTP/1.1\r\nHost: rebound.example:{}\r\n\r\n",
                                  callback(server, "key=k&tenant_id=t&tenant_name=n", State::None), server.port()));
    EXPECT_EQ(rebound.response().status, 400);
    // Fetched under the server's own name to get a real token, so that the Host line is the only
    // thing wrong with the request that follows.
    const auto page = send(server, callback(server, "key=k&tenant_id=t&tenant_name=n", State::None));
    ASSERT_TRUE(page);
    const std::string token = token_in(page->body);
    ASSERT_FALSE(token.empty());
    tessaroke::testing::Client confirm(server.port());
    confirm.send_text(fmt::format("GET /confirm?token={} HTTP/1.1\r\nHost: rebound.example:{}\r\n\r\n", token,
                                  server.port()));
    EXPECT_EQ(confirm.response().status, 400);
    // Refused, not used up: the person can still confirm it.
    const auto cancelled = send(server, "/cancel?token=" + token);
    ASSERT_TRUE(cancelled);
    EXPECT_NE(cancelled->body.find("Authentication failed: Sign-in cancelled"), std::string::npos);
    // Cancelling delivers an outcome too: the caller gets this reason instead of waiting until its
    // time runs out.
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started->receiver, kWait), failed("Sign-in cancelled"));
    server.shutdown();
}

// A page could send the browser here (as an image's address, say) without knowing the state:
// such a callback never ends the attempt, which the genuine one still completes.
TEST(AuthServerConfirmation, ACallbackWithoutStateOrKeyLeavesTheAttemptWaiting) {
    auto started = start_or_fail();
    AuthServer& server = *started.server;
    // The first three cases show the failure page with 200, under both names the server accepts,
    // and the last is refused for its name. The same error sent with the state would end the
    // attempt, as the "error_wins" case shows.
    const struct {
        const char* name;
        std::string host;
        std::string query;
        int status;
        std::string page_text;
    } cases[] = {
        {"error", "localhost", "error=access_denied", 200, "Authentication failed: access_denied"},
        {"no parameters", "localhost", "", 200, "Authentication failed: Missing required parameters"},
        {"key without tenant", "127.0.0.1", "key=k", 200, "Authentication failed: Missing required parameters"},
        {"error under another name", "rebound.example", "error=x", 400, "Authentication request error"},
    };
    for (const auto& c : cases) {
        // The raw client is needed because each case sets its own Host line.
        tessaroke::testing::Client client(server.port());
        client.send_text(fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", callback(server, c.query, State::None),
                                     c.host, server.port()));
        const auto reply = client.response();
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_NE(reply.body.find(c.page_text), std::string::npos) << c.name << reply.body;
    }
    // Had one of the cases delivered its failure, the wait below would return that instead of this
    // data.
    ASSERT_TRUE(send(server, callback(server, "key=k&tenant_id=t&tenant_name=n")));
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), (AuthCallbackData{"k", "t", "n"}));
    server.shutdown();
}

// A confirmation that comes after the attempt has its outcome tells so, rather than success.
TEST(AuthServerConfirmation, ALateConfirmationSaysTheSignInHasEnded) {
    auto started = start_or_fail();
    AuthServer& server = *started.server;
    // No look-up function is given in this test, and the page still has to offer a token.
    const auto page = send(server, callback(server, "key=late&tenant_id=t&tenant_name=n", State::None));
    ASSERT_TRUE(page);
    const std::string token = token_in(page->body);
    ASSERT_FALSE(token.empty()) << page->body;
    // Completes the attempt between the page and its confirmation. The token used next is genuine
    // and unused, so it can fail only because the outcome is already decided.
    ASSERT_TRUE(send(server, callback(server, "key=k&tenant_id=t&tenant_name=n")));
    const auto confirmed = send(server, "/confirm?token=" + token);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->body.find("✓ Success"), std::string::npos) << confirmed->body;
    EXPECT_NE(confirmed->body.find("Authentication failed: This sign-in has already ended"), std::string::npos);
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), (AuthCallbackData{"k", "t", "n"}));
    server.shutdown();
}

// A flood of callbacks without state takes a few confirmations and account look-ups; the rest
// are refused at once, without a look-up.
TEST(AuthServerFloods, CallbacksWithoutStateAreBoundedPerAttempt) {
    // Atomic because the look-up may run on another thread than the test's.
    std::atomic<int> looked_up{0};
    auto started = AuthServer::start({}, [&](const std::string&) {
        ++looked_up;
        return std::expected<std::string, std::string>("ada");
    });
    ASSERT_TRUE(started);
    AuthServer& server = *started->server;
    // Read from the default limits, which the server was also started with, so the test follows a
    // change of that default.
    const std::size_t bound = CallbackLimits{}.max_unconfirmed;
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < bound + 20; ++i) {
        // Each callback has a different key, evil0, evil1 and so on, so an earlier look-up cannot
        // answer for a later one.
        const auto page = send(server, callback(server, fmt::format("key=evil{}&tenant_id=t&tenant_name=n", i), State::None));
        ASSERT_TRUE(page) << i;
        if (i < bound) {
            EXPECT_EQ(page->status, 200) << i;
            tokens.push_back(token_in(page->body));
            EXPECT_FALSE(tokens.back().empty()) << i;
        } else {
            EXPECT_EQ(page->status, 400) << i;
        }
    }
    // Equal to the bound although 20 more callbacks were sent, so the refused ones cost no
    // look-up.
    EXPECT_EQ(looked_up.load(), static_cast<int>(bound));
    // A callback with the state is not counted against the bound and still completes the attempt.
    ASSERT_TRUE(send(server, callback(server, "key=k&tenant_id=t&tenant_name=n")));
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started->receiver, kWait), (AuthCallbackData{"k", "t", "n"}));
    server.shutdown();
}

TEST(AuthServerDelivery, QuittingEndsAWaitingAttemptAtOnce) {
    auto started = start_or_fail();
    // The thread may run before or after the wait begins, and the outcome has to be the same in
    // both orders.
    std::thread quit([] { AuthServer::stop_waiting_attempts(); });
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait), failed("The app is quitting"));
    // Needed before the thread object is destroyed, since destroying a std::thread that was not
    // joined ends the program.
    quit.join();
    started.server->shutdown();
}

TEST(AuthServerDelivery, OnlyTheFirstOfTwoCallbacksIsDelivered) {
    auto started = start_or_fail();
    const auto first = send(*started.server, callback(*started.server, "key=first&tenant_id=t&tenant_name=n"));
    // Leaves time for the first callback to be handled completely, so that the second really comes
    // after it.
    std::this_thread::sleep_for(100ms);
    const auto second = send(*started.server, callback(*started.server, "key=second&tenant_id=t&tenant_name=n"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
    // The second browser page reports success as well, although its data is dropped; only the
    // receiver shows which callback won.
    EXPECT_NE(second->body.find("✓ Success"), std::string::npos);
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait),
              (AuthCallbackData{"first", "t", "n"}));
    started.server->shutdown();
}

TEST(AuthServerDelivery, ShortLimitTimesOutAndShutdownFreesThePort) {
    auto started = start_or_fail();
    const std::uint16_t port = started.server->port();
    // No callback has been sent, so this short wait must run out and report its own kind of error.
    const auto outcome = AuthServer::wait_for_callback_with_timeout(started.receiver, 50ms);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), AuthError::Kind::Timeout);
    EXPECT_EQ(outcome.error().display(), "Authentication timed out");
    // A connection served before the stop must not keep the port either.
    ASSERT_TRUE(send(*started.server, "/favicon.ico"));
    started.server->shutdown();
    // The repeated call must do no harm, because shutdown() may meet a server that is already
    // stopped.
    started.server->shutdown();
    EXPECT_TRUE(tessaroke::testing::port_is_free(port));
}

TEST(AuthServerDelivery, ServerGoneBeforeAnyCallbackIsServerClosedUnexpectedly) {
    auto started = start_or_fail();
    // Destroys the server without shutdown() while the receiver in `started` lives on. The waiting
    // side must then learn that no callback can come, and not merely time out.
    started.server.reset();
    EXPECT_EQ(AuthServer::wait_for_callback_with_timeout(started.receiver, kWait),
              failed("Server closed unexpectedly"));
}

}  // namespace
}  // namespace tessaroke::auth_server
