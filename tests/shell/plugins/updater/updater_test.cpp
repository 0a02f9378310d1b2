/*
 * Runs the updater plugin's commands from end to end: an application with a recording window calls
 * them by name, and the plugin talks to a TLS server on loopback that a test tells what to answer.
 * Keys, certificates, the package and its two signatures are made once for the suite, while the
 * home folder, the window and the executable to be replaced are new for each test. The usual path
 * is to start the application, set the host's answer, call check for an offer with an rid, and
 * pass that rid to download, install or download_and_install. Results are judged by the returned
 * value or error text, the executable's bytes, the recorded events and the host's request count.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/plugins/updater/manifest.h"
#include "shell/plugins/updater/signing.h"
#include "shell/plugins/updater/updater.h"
#include "support/test_app.h"

namespace tessaroke::shell::plugins::updater {
namespace {

namespace fs = std::filesystem;
using testing::invoke_and_wait;
using testing::read_file;

// The maker's update host as a test stands it up: a TLS server on loopback with a certificate
// of the test's own authority. It answers the manifest it is given and serves the package.
class UpdateHost {
public:
    UpdateHost(const testing::TestAuthority& authority, std::string package)
        : server_(authority.certificate.c_str(), authority.key.c_str()), package_(std::move(package)) {
        // Runs before the route lookup, so a request for an unknown path such as /absent is
        // counted too. Unhandled lets the lookup go on as usual.
        server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests_;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The endpoint setting has {{target}}-{{arch}} where this path has platform_key(), so a
        // check reaches this route only if the updater fills both in to the same text, such as
        // linux-x86_64.
        server_.Get("/desktop/" + platform_key() + "/latest.json",
                    [this](const httplib::Request&, httplib::Response& res) {
                        // Handlers run on the server's threads while the test thread may be in
                        // answer(). One lock around both reads keeps a status from being sent with
                        // another answer's manifest.
                        std::lock_guard lock(mutex_);
                        res.status = status_;
                        if (status_ != 204) res.set_content(manifest_, "application/json");
                    });
        // No lock here: package_ is set before the server thread starts and does not change
        // afterwards.
        server_.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package_, "application/octet-stream");
        });
        // Announces the whole length, sends half and hangs up.
        server_.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(package_.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The provider is called until the announced length is
                                         // out. The first call, at offset 0, writes half; the next
                                         // comes at offset size / 2, and returning false there
                                         // aborts the response.
                                         if (offset > 0) return false;
                                         sink.write(package_.data(), package_.size() / 2);
                                         return true;
                                     });
        });
        // The system picks a free port, and it is known before the constructor returns, so url()
        // can be used at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound already: connections wait in the backlog until the loop accepts them.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() has to come first, as it makes listen_after_bind() return and join() waits for that.
    // Destroying the thread member unjoined would end the process.
    ~UpdateHost() {
        server_.stop();
        thread_.join();
    }

    // The answer stays in force until the next call, across tests too, as the host is shared.
    // Leaving the manifest out clears the former one.
    void answer(int status, std::string manifest = {}) {
        std::lock_guard lock(mutex_);
        status_ = status;
        manifest_ = std::move(manifest);
    }
    // The scheme changes only the text: the server speaks TLS either way, so "http" just makes an
    // address for the updater to refuse.
    std::string url(const std::string& path, const char* scheme = "https") const {
        return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
    }
    int requests() const { return requests_; }

private:
    httplib::SSLServer server_;
    std::string package_;
    std::thread thread_;
    int port_ = 0;
    // Raised on server threads and read by the test thread without mutex_, hence atomic.
    std::atomic<int> requests_{0};
    // Guards status_ and manifest_, the pair that answer() replaces while the server runs.
    std::mutex mutex_;
    int status_ = 204;
    std::string manifest_;
};

// A manifest with one entry, for the platform the tests run on. Nothing is checked here, so a test
// can pass a bad version or signature. The doubled braces matter: a list of pairs that start with
// a string becomes a JSON object, so each level of nesting needs its own outer list.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return nlohmann::json{{"version", version},
                          {"notes", "Fixes"},
                          {"pub_date", "2024-05-01T10:00:00Z"},
                          {"platforms", {{platform_key(), {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

class UpdaterModule : public ::testing::Test {
protected:
    // The order counts: the folder comes first because the rest is written into it, the keys and
    // the package file must exist before signing, and the host needs the certificate and the
    // package bytes.
    static void SetUpTestSuite() {
        suite_ = new testing::TempHome();
        authority_ = new testing::TestAuthority(testing::make_test_authority(suite_->root()));
        release_key_ = new testing::SigningKey(testing::make_signing_key(suite_->root(), "release"));
        other_key_ = new testing::SigningKey(testing::make_signing_key(suite_->root(), "other"));
        std::string package;
        // Numbered lines differ from one another, so a chunk that is lost, repeated or misplaced
        // changes the bytes. The loop ends at the first length of 200,000 or more.
        for (int i = 0; package.size() < 200'000; ++i) {
            package += fmt::format("new executable line {}\n", i);
        }
        testing::write_file(suite_->root() / "package", package);
        good_signature_ = new std::string(testing::sign_file(*release_key_, suite_->root() / "package"));
        // A well-formed signature over the same bytes, made with the key that no test configures.
        // Only the key is wrong.
        other_signature_ = new std::string(testing::sign_file(*other_key_, suite_->root() / "package"));
        host_ = new UpdateHost(*authority_, package);
    }
    // The host goes first, which ends its thread. The folder that the other objects' paths point
    // into goes last.
    static void TearDownTestSuite() {
        delete host_;
        delete good_signature_;
        delete other_signature_;
        delete release_key_;
        delete other_key_;
        delete authority_;
        delete suite_;
    }

    void SetUp() override { testing::write_file(executable(), "old executable"); }

    fs::path executable() const { return home_.root() / "bin" / "tessaroke"; }
    static std::string package() { return read_file(suite_->root() / "package"); }
    // The doubled braces reach the updater as written, because url() passes the path to fmt as an
    // argument and not as the format string.
    static std::string endpoint() { return host_->url("/desktop/{{target}}-{{arch}}/latest.json"); }

    // A fresh application with the module set up as the tests configure it.
    void start(nlohmann::json settings, bool trust_test_authority = true) {
        auto owned = std::make_unique<UpdaterPlugin>(UpdaterOptions{
            .executable = executable(), .ca_file = trust_test_authority ? authority_->ca.string() : ""});
        // Kept because the builder takes ownership below, while setup() can be called only once
        // the application and its window exist.
        UpdaterPlugin* plugin = owned.get();
        shell::Builder builder;
        builder.plugin(std::move(owned));
        // Takes the place of the application from an earlier start() in the same test, so a test
        // can go through several settings. The window object stays the same.
        app_.emplace(builder.build(testing::test_context()));
        app_->add_window(window_);
        ASSERT_TRUE(plugin->setup(app_->handle(), settings).has_value());
    }
    void start() { start({{"endpoints", {endpoint()}}, {"pubkey", release_key_->setting()}}); }

    InvokeResult call(const std::string& command, Json args = Json::object(), std::string window = "main") {
        return invoke_and_wait(app_->handle(), "plugin:updater|" + command, std::move(args), std::move(window));
    }
    // Runs a check and returns the rid of its offer. Without an offer the test is marked failed
    // but goes on with 0, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::uint64_t offered_rid() {
        const auto offer = call("check");
        EXPECT_TRUE(offer && offer->is_object()) << (offer ? offer->dump() : offer.error().dump());
        return offer && offer->is_object() ? offer->at("rid").get<std::uint64_t>() : 0;
    }
    // Counting the folder's entries as well as comparing the bytes catches a temporary or backup
    // file left beside the executable.
    void expect_untouched() {
        EXPECT_EQ(read_file(executable()), "old executable");
        EXPECT_EQ(std::distance(fs::directory_iterator(executable().parent_path()), fs::directory_iterator()), 1);
    }

    testing::TempHome home_;
    std::shared_ptr<testing::RecordingWindow> window_ = std::make_shared<testing::RecordingWindow>("main");
    // Declared after home_ and window_, so it is destroyed before them.
    std::optional<shell::App> app_;

    static inline testing::TempHome* suite_;
    static inline testing::TestAuthority* authority_;
    static inline testing::SigningKey* release_key_;
    static inline testing::SigningKey* other_key_;
    static inline std::string* good_signature_;
    static inline std::string* other_signature_;
    static inline UpdateHost* host_;
};

TEST_F(UpdaterModule, NoOfferOn204OrForAReleaseNotNewer) {
    start();
    host_->answer(204);
    // No offer is a successful null, not an error.
    EXPECT_EQ(call("check"), Json(nullptr));
    // The running version is 0.1.45. In turn these are the same version, an older one, a
    // pre-release that comes before 0.1.45, and a rebuild that ranks equal to it. The signature is
    // good throughout, so only the version decides.
    for (const char* version : {"0.1.45", "0.1.44", "0.1.45-rc.1", "0.1.45+rebuilt"}) {
        SCOPED_TRACE(version);
        host_->answer(200, manifest(version, host_->url("/package"), *good_signature_));
        EXPECT_EQ(call("check"), Json(nullptr));
    }
}

TEST_F(UpdaterModule, FailedChecks) {
    // The third body has a newer version but lists only darwin-x86_64, and the expected text names
    // linux-x86_64, the platform this case relies on. The last one has an entry for the right
    // platform, so its version is the only thing wrong.
    const struct {
        const char* name;
        int status;
        std::string body;
        const char* error;
    } cases[] = {
        {"server error", 500, "{}", "update endpoint did not respond with a successful status code"},
        {"not found", 404, "", "update endpoint did not respond with a successful status code"},
        {"no entry for this platform",
         200,
         R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://h/p","signature":"s"}}})",
         "the release manifest has no url and signature for platform linux-x86_64"},
        {"bad version", 200, manifest("next", host_->url("/package"), "s"),
         "the release manifest has an invalid semantic version: \"next\""},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_->answer(c.status, c.body);
        EXPECT_EQ(call("check"), std::unexpected(Json(c.error)));
    }
}

TEST_F(UpdaterModule, EndpointMustBeHttpsWithATrustedCertificate) {
    host_->answer(204);
    // The host has counted requests since the suite began, so the test compares with this value
    // and not with 0.
    const int before = host_->requests();
    start({{"endpoints", {host_->url("/desktop/{{target}}-{{arch}}/latest.json", "http")}},
           {"pubkey", release_key_->setting()}});
    EXPECT_EQ(call("check"), std::unexpected(Json("the update endpoint must be an https address")));
    EXPECT_EQ(host_->requests(), before);

    // The same server and address that work elsewhere, now without the test authority's
    // certificate being handed to the plugin.
    start({{"endpoints", {endpoint()}}, {"pubkey", release_key_->setting()}}, false);
    const auto untrusted = call("check");
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().get<std::string>().starts_with("could not reach the update endpoint: "))
        << untrusted.error();
}

TEST_F(UpdaterModule, OfferedReleaseIsDownloadedWithProgressVerifiedAndInstalled) {
    start();
    host_->answer(200, manifest("0.2.0", host_->url("/package"), *good_signature_));
    const auto offer = call("check");
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ((*offer)["currentVersion"], "0.1.45");
    EXPECT_EQ((*offer)["version"], "0.2.0");
    EXPECT_EQ((*offer)["date"], "2024-05-01T10:00:00Z");
    EXPECT_EQ((*offer)["body"], "Fixes");

    const auto done = call("download_and_install", {{"rid", (*offer)["rid"]}, {"progressEvent", "update-progress-1"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(executable()), package());

    const auto events = window_->events();
    // Three events are the least that include a Progress between Started and Finished.
    ASSERT_GE(events.size(), 3u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "update-progress-1");
        const auto payload = nlohmann::json::parse(events[i].second);
        // The place decides the expected kind. Of four events, 0 is Started, 1 and 2 are Progress,
        // and 3 is Finished.
        const std::string kind = i == 0 ? "Started" : i + 1 == events.size() ? "Finished" : "Progress";
        EXPECT_EQ(payload["event"], kind) << i;
        if (kind == "Started") {
            EXPECT_EQ(payload["data"]["contentLength"], package().size());
        } else if (kind == "Progress") {
            // How the body is split into chunks is not fixed, so only the sum of their lengths is
            // checked.
            total += payload["data"]["chunkLength"].get<std::size_t>();
        }
    }
    EXPECT_EQ(total, package().size());

    // The installed release is no longer pending.
    EXPECT_EQ(call("install", {{"rid", (*offer)["rid"]}}),
              std::unexpected(Json("no pending update with this id; check for updates again")));
}

TEST_F(UpdaterModule, DownloadThenInstallInTwoSteps) {
    start();
    host_->answer(200, manifest("0.2.0", host_->url("/package"), *good_signature_));
    const auto rid = offered_rid();
    // The rid is known but there are no bytes yet, which gives another error than an unknown rid.
    // The refusal leaves the offer pending, as the download below uses the same rid.
    EXPECT_EQ(call("install", {{"rid", rid}}), std::unexpected(Json("the update has not been downloaded yet")));
    ASSERT_TRUE(call("download", {{"rid", rid}}).has_value());
    EXPECT_EQ(read_file(executable()), "old executable");  // a download alone writes nothing
    ASSERT_TRUE(call("install", {{"rid", rid}}).has_value());
    EXPECT_EQ(read_file(executable()), package());
}

TEST_F(UpdaterModule, NothingIsInstalledFromARefusedPackage) {
    // Each row spoils one thing and keeps the rest valid, so the expected error can come only from
    // that.
    const struct {
        const char* name;
        std::string path;
        std::string signature;
        std::string pubkey;
        const char* error_start;
    } cases[] = {
        {"signed with another key", "/package", *other_signature_, release_key_->setting(),
         "the update package was signed with another key than the configured public key"},
        {"signature not base64", "/package", "not base64!", release_key_->setting(),
         "the update package signature is not a valid minisign signature"},
        {"download ends early", "/short", *good_signature_, release_key_->setting(),
         "failed to download the update package: "},
        {"missing package", "/absent", *good_signature_, release_key_->setting(),
         "failed to download the update package: status 404"},
        {"no public key configured", "/package", *good_signature_, "", "no update public key is configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({{"endpoints", {endpoint()}}, {"pubkey", c.pubkey}});
        host_->answer(200, manifest("0.2.0", host_->url(c.path), c.signature));
        // offered_rid() expects an offer in each row, so a bad signature, key or package address
        // does not show at the check but only here.
        const auto done = call("download_and_install", {{"rid", offered_rid()}});
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().get<std::string>().starts_with(c.error_start)) << done.error();
        expect_untouched();
    }
}

TEST_F(UpdaterModule, BadArgumentsAndOtherWindowsAreRefused) {
    start();
    // Being a JSON number is not enough: -1 and 1.5 get the same refusal as a text or null.
    for (const Json& rid : {Json("1"), Json(-1), Json(1.5), Json(nullptr)}) {
        EXPECT_EQ(call("download_and_install", {{"rid", rid}}),
                  std::unexpected(Json("invalid args `rid` for command `plugin:updater|download_and_install`: expected a number")))
            << rid;
    }
    // No check has run, so rid 1 is not pending either. The error names progressEvent, which shows
    // that the arguments are checked before the rid is looked up.
    EXPECT_EQ(call("download", {{"rid", 1}, {"progressEvent", "no spaces allowed"}}),
              std::unexpected(Json("invalid args `progressEvent` for command `plugin:updater|download`: expected an event name")));
    EXPECT_EQ(call("download_and_install", {{"rid", 99}}),
              std::unexpected(Json("no pending update with this id; check for updates again")));
    // An unchanged count shows that the refused check sent nothing to the host.
    const int before = host_->requests();
    EXPECT_EQ(call("check", Json::object(), "other"), std::unexpected(Json("Command plugin:updater|check not allowed by ACL")));
    EXPECT_EQ(host_->requests(), before);
    expect_untouched();
}

}  // namespace
}  // namespace tessaroke::shell::plugins::updater
