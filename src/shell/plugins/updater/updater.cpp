/*
 * Finds, downloads and installs application updates for the front end. A check asks the endpoints
 * for a release and files a newer one under a numeric id, which the later commands pass back. A
 * download fetches that release's package and verifies its signature before the bytes are kept or
 * installed, and an install writes them over the executable and forgets the id. Shared state is
 * copied in and out under one mutex that is never held during a transfer or a file write, so an id
 * is looked up afresh after each slow step.
 */
#include "shell/plugins/updater/updater.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/curl.h"
#include "shell/plugins/core.h"
#include "shell/plugins/updater/install.h"
#include "shell/plugins/updater/manifest.h"
#include "shell/plugins/updater/minisign.h"
#include "shell/plugins/updater/version.h"

namespace tessaroke::shell::plugins::updater {
namespace {

// The error texts for this limit and the next spell out 1 MiB and 512 MiB, so they change
// together.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kPackageLimit = std::size_t{512} << 20;
constexpr long kConnectTimeoutSeconds = 30;
// Bounds a whole manifest request. Package downloads pass 0 instead and have only the stall rule.
constexpr long kManifestTimeoutSeconds = 60;
// A package download may take long, but not stall: below 1 byte/s for 60 s it is dropped.
constexpr long kStallSeconds = 60;

InvokeResult error(std::string text) { return std::unexpected(Json(std::move(text))); }

// An update that a check has offered. The package stays empty until a download has kept one, and
// install relies on that to tell the two cases apart.
struct Pending {
    Release release;
    std::optional<std::string> verified_package;  // only ever a package whose signature verified
};

using ChunkSink = std::function<bool(std::string_view chunk, curl_off_t content_length)>;

struct Response {
    long status = 0;
    // -1 stands for a length the server did not declare.
    curl_off_t content_length = -1;
    std::size_t received = 0;
    bool refused = false;  // the sink stopped the transfer
};

// The handle and the sink are borrowed. The object lives on the stack of get, which outlasts the
// transfer that uses it.
struct TransferState {
    CURL* handle;
    const ChunkSink& sink;
    Response response;
};

// Called by curl once for each piece of the body. Anything but the full length as return value
// aborts the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    // By the first piece the headers have been read, so the declared length can be handed to the
    // sink from the start.
    if (state.response.received == 0) {
        curl_easy_getinfo(state.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &state.response.content_length);
    }
    state.response.received += length;
    if (!state.sink(std::string_view(data, length), state.response.content_length)) {
        state.response.refused = true;
        return 0;  // curl ends the transfer with a write error
    }
    return length;
}

}  // namespace

// `options` is set by the constructor and not changed afterwards, which is why get may read it
// without the lock.
struct UpdaterPlugin::State {
    UpdaterOptions options;
    std::mutex mutex;  // guards everything below
    std::vector<std::string> endpoints;
    std::string pubkey;
    // Empty when the path could not be found; install_verified then refuses.
    std::filesystem::path executable;
    std::map<std::uint64_t, Pending> pending;
    // Counts up from 1 and is not turned back when an entry is erased, so an old id does not come
    // to mean a newer release.
    std::uint64_t next_rid = 1;

    // The mutex is not recursive: `f` must not call with_lock again. The plain `auto` return type
    // makes results copies, so no reference to guarded data leaves the lock this way.
    template <typename F>
    auto with_lock(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }

    // One GET over https only (redirects included), through the configured authorities.
    Result<Response> get(const std::string& url, long total_timeout, const ChunkSink& sink) const {
        common::CurlEasy easy = common::curl_easy();
        if (!easy) return fail("could not create an HTTP request");
        TransferState transfer{easy.get(), sink, {}};
        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Curl keeps separate lists for the first request and for redirects; with only the first
        // one set, a redirect could leave https.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        // Keeps curl from using signals for its timeouts, which a program with several threads
        // needs.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        // Left unset for 0, so the transfer has no bound on its total time.
        if (total_timeout > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, total_timeout);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tessaroke-updater/" TESSAROKE_VERSION);
        if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        const CURLcode code = curl_easy_perform(h);
        // Must come before the test of `code`: a stopped transfer also ends in a curl error, and
        // callers want to name the size limit instead. The status is still 0 here, so callers look
        // at `refused` before it.
        if (transfer.response.refused) return transfer.response;
        // Only the library's fixed text: its detail lines may carry the address.
        if (code != CURLE_OK) return fail(curl_easy_strerror(code));
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
        // With an empty body on_body did not ask for the length, so it is fetched here for the
        // caller's comparison.
        if (transfer.response.received == 0) {
            curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &transfer.response.content_length);
        }
        return transfer.response;
    }
};

namespace {

using State = UpdaterPlugin::State;
using StatePtr = std::shared_ptr<State>;

// 7 is accepted, while -1, 7.0 and "7" are refused. The sign is tested before the conversion,
// which would turn -1 into a huge id.
Result<std::uint64_t> rid_arg(const Invocation& call) {
    const auto it = call.args.is_object() ? call.args.find("rid") : call.args.end();
    // A parsed page argument is unsigned; a signed one that is not negative is as good.
    if (it == call.args.end() || !it->is_number_integer() ||
        (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
        return fail(fmt::format("invalid args `rid` for command `{}`: expected a number", call.command));
    }
    return it->get<std::uint64_t>();
}

// Absent or null means no progress events. A bad name fails before the download starts.
Result<std::optional<std::string>> progress_event_arg(const Invocation& call) {
    const auto it = call.args.is_object() ? call.args.find("progressEvent") : call.args.end();
    if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string() || !valid_event_name(it->get<std::string>())) {
        return fail(fmt::format("invalid args `progressEvent` for command `{}`: expected an event name", call.command));
    }
    return std::optional<std::string>(it->get<std::string>());
}

// Hands out a copy, so the download can go on without the lock even if the entry is erased
// meanwhile.
Result<Release> pending_release(State& state, std::uint64_t rid) {
    return state.with_lock([&](State& s) -> Result<Release> {
        const auto it = s.pending.find(rid);
        if (it == s.pending.end()) return fail("no pending update with this id; check for updates again");
        return it->second.release;
    });
}

// None: the endpoint offers no update (204).
Result<std::optional<Release>> fetch_release(const State& state, const std::string& endpoint) {
    const std::string url = fill_endpoint(endpoint, build_os(), build_arch());
    // Checked after filling, since the placeholders can stand anywhere in the template.
    if (!is_https_url(url)) return fail("the update endpoint must be an https address");
    std::string body;
    auto response = state.get(url, kManifestTimeoutSeconds, [&](std::string_view chunk, curl_off_t) {
        // Appended before the test, so the body can pass the limit by one piece before the
        // transfer stops; it is then discarded.
        body.append(chunk);
        return body.size() <= kManifestLimit;
    });
    if (!response) return fail(fmt::format("could not reach the update endpoint: {}", response.error()));
    if (response->refused) return fail("the release manifest is larger than 1 MiB");
    // Comes before the manifest is read, because a 204 has no body to parse.
    if (response->status == 204) return std::optional<Release>();
    if (response->status < 200 || response->status > 299) {
        return fail("update endpoint did not respond with a successful status code");
    }
    return std::optional<Release>(TRY(read_manifest(body, platform_key())));
}

InvokeResult check(State& state, const AppHandle& app) {
    const auto endpoints = state.with_lock([](State& s) { return s.endpoints; });
    // Endpoints are tried in order; the first that answers decides.
    Result<std::optional<Release>> answer = fail("no update endpoint is configured");
    for (const std::string& endpoint : endpoints) {
        answer = fetch_release(state, endpoint);
        if (answer) break;
    }
    if (!answer) return error(answer.error());
    if (!*answer) return Json(nullptr);
    Release* release = &**answer;

    const auto current = parse_version(app.context().version);
    if (!current) return error(current.error());
    const auto offered = parse_version(release->version);
    if (!offered) return error(fmt::format("the release manifest has an {}", offered.error()));
    // An equal or older version is reported as no update, so the same release is not offered again
    // and there is no downgrade.
    if (compare(*offered, *current) != std::strong_ordering::greater) return Json(nullptr);

    // Built before the release is moved into the map below. The 0 only holds the place of `rid`
    // until the id has been taken.
    Json reply = {{"rid", 0},
                  {"currentVersion", app.context().version},
                  {"version", release->version},
                  {"date", release->pub_date ? Json(*release->pub_date) : Json(nullptr)},
                  {"body", release->notes ? Json(*release->notes) : Json(nullptr)},
                  {"rawJson", Json(release->raw)}};
    reply["rid"] = state.with_lock([&](State& s) {
        const std::uint64_t rid = s.next_rid++;
        s.pending.emplace(rid, Pending{.release = std::move(*release)});
        return rid;
    });
    return reply;
}

// Fetches the package and checks its signature; nothing is written anywhere.
Result<std::string> download_verified(State& state, const AppHandle& app, const Invocation& call,
                                      const Release& release, const std::optional<std::string>& progress_event) {
    const std::string pubkey = state.with_lock([](State& s) { return s.pubkey; });
    // Decoded before any request, so an unusable key fails without a download.
    const PublicKey key = TRY(decode_public_key(pubkey));
    if (!is_https_url(release.url)) return fail("the update package URL must be an https address");

    // Events go to the window that made the call, and nowhere if no event name was given.
    const auto report = [&](Json payload) {
        if (progress_event) app.emit_to(call.window_label, *progress_event, payload);
    };
    std::string package;
    bool started = false;
    // Sent at most once: by the first piece, or after the transfer when the body was empty.
    // "Started" therefore always comes before "Finished".
    const auto start = [&](curl_off_t length) {
        if (started) return;
        started = true;
        report({{"event", "Started"}, {"data", {{"contentLength", length >= 0 ? Json(length) : Json(nullptr)}}}});
    };
    auto response = state.get(release.url, 0, [&](std::string_view chunk, curl_off_t length) {
        start(length);
        // Tested before the append, so the buffer never passes the limit.
        if (package.size() + chunk.size() > kPackageLimit) return false;
        package.append(chunk);
        report({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return true;
    });
    if (!response) return fail(fmt::format("failed to download the update package: {}", response.error()));
    if (response->refused) return fail("the update package is larger than 512 MiB");
    if (response->status < 200 || response->status > 299) {
        return fail(fmt::format("failed to download the update package: status {}", response->status));
    }
    // With 1000 bytes declared and 900 received the download fails here with a clear reason. An
    // undeclared length skips the comparison and leaves a cut package to the signature check.
    if (response->content_length >= 0 && package.size() != static_cast<std::size_t>(response->content_length)) {
        return fail("failed to download the update package: the download ended early");
    }
    start(response->content_length);
    // Means that the transfer is over, not that the package is good: verification follows and can
    // still fail the call.
    report({{"event", "Finished"}});
    TRY(verify(key, release.signature, package));
    return package;
}

// Looks the id up again, as an install may have erased the entry during the download.
Result<void> keep_verified(State& state, std::uint64_t rid, std::string package) {
    return state.with_lock([&](State& s) -> Result<void> {
        const auto it = s.pending.find(rid);
        if (it == s.pending.end()) return fail("no pending update with this id; check for updates again");
        it->second.verified_package = std::move(package);
        return {};
    });
}

// Takes the package from the caller after a direct download, or from the pending entry when
// `verified` is empty.
Result<void> install_verified(State& state, std::uint64_t rid, std::optional<std::string> verified) {
    std::filesystem::path target;
    TRY(state.with_lock([&](State& s) -> Result<void> {
        const auto it = s.pending.find(rid);
        if (it == s.pending.end()) return fail("no pending update with this id; check for updates again");
        // Copied, not moved, so after a failed install the package is still there for another try.
        if (!verified) verified = it->second.verified_package;
        target = s.executable;
        return {};
    }));
    if (!verified) return fail("the update has not been downloaded yet");
    if (target.empty()) return fail("cannot find the running executable to replace");
    TRY(install_executable(target, *verified));
    // Only after success: the id becomes unknown and the kept package's memory is released.
    state.with_lock([&](State& s) { s.pending.erase(rid); });
    return {};
}

InvokeResult to_reply(const Result<void>& done) {
    if (!done) return error(done.error());
    return Json(nullptr);
}

enum class AfterDownload { Keep, Install };

// Download and download-and-install differ only in what happens to the verified package.
ModuleCommand download_command(const StatePtr& state, AfterDownload after) {
    return [state, after](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
        // Called on the spot; the lambda gives TRY a Result to return through, which to_reply then
        // converts.
        auto done = [&]() -> Result<void> {
            const auto rid = TRY(rid_arg(call));
            const auto progress = TRY(progress_event_arg(call));
            const Release release = TRY(pending_release(*state, rid));
            std::string package = TRY(download_verified(*state, app, call, release, progress));
            if (after == AfterDownload::Keep) return keep_verified(*state, rid, std::move(package));
            return install_verified(*state, rid, std::move(package));
        }();
        return to_reply(done);
    };
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() = default;

// Everything is read into locals first, so a bad setting leaves the state as it was. Missing
// endpoints or a missing key are accepted here and reported by the commands that need them.
Result<void> UpdaterPlugin::setup(const AppHandle&, const Json& settings) {
    std::vector<std::string> endpoints;
    if (const auto it = settings.find("endpoints"); it != settings.end()) {
        if (!it->is_array()) return fail("updater setting `endpoints` must be a list of URLs");
        for (const Json& endpoint : *it) {
            if (!endpoint.is_string()) return fail("updater setting `endpoints` must be a list of URLs");
            endpoints.push_back(endpoint.get<std::string>());
        }
    }
    std::string pubkey;
    if (const auto it = settings.find("pubkey"); it != settings.end()) {
        if (!it->is_string()) return fail("updater setting `pubkey` must be a text");
        pubkey = it->get<std::string>();
    }
    std::filesystem::path executable;
    // A configured path wins. If the search fails, set-up still succeeds with an empty path, so
    // checks and downloads work and only an install is refused.
    if (state_->options.executable) {
        executable = *state_->options.executable;
    } else if (auto found = current_executable()) {
        executable = std::move(*found);
    }
    state_->with_lock([&](State& s) {
        s.endpoints = std::move(endpoints);
        s.pubkey = std::move(pubkey);
        s.executable = std::move(executable);
    });
    return {};
}

std::map<std::string, ModuleCommand> UpdaterPlugin::commands() {
    // The handlers share ownership of the state, so it outlives the plugin object while any of
    // them exists.
    const StatePtr state = state_;
    return {
        {"check",
         [state](const AppHandle& app, const Invocation&, const acl::CollectedScopes&) { return check(*state, app); }},
        {"download", download_command(state, AfterDownload::Keep)},
        {"install",
         [state](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
             auto done = [&]() -> Result<void> {
                 // No package is passed, so this installs what an earlier download has kept, or
                 // fails if there is none.
                 return install_verified(*state, TRY(rid_arg(call)), std::nullopt);
             }();
             return to_reply(done);
         }},
        {"download_and_install", download_command(state, AfterDownload::Install)},
    };
}

}  // namespace tessaroke::shell::plugins::updater
