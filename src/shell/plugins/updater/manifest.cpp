/*
 * Turns the JSON served by an update endpoint into a Release and fills and checks the URLs around
 * it. The platform names are fixed at build time and serve twice: as values for the endpoint
 * template and, joined, as the key into the manifest's platform table. A manifest is accepted as a
 * whole or not at all, so a returned Release has a version, an https package URL and a signature.
 */
#include "shell/plugins/updater/manifest.h"

#include <fmt/format.h>

#include "common/curl.h"
#include "common/json.h"

namespace tessaroke::shell::plugins::updater {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty text matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != text.npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A member of another type counts as absent: a numeric "notes" is dropped, while a numeric
// "version" makes read_manifest fail.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string_view build_os() { return "linux"; }

// Decided by the compiler's target. A processor without a name here stops the build, rather than
// asking for updates under a wrong one.
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
#error "no update platform name for this processor"
#endif
}

std::string platform_key() { return fmt::format("{}-{}", build_os(), build_arch()); }

// "{{target}}/{{arch}}" with "linux" and "x86_64" becomes "linux/x86_64". A template without
// placeholders comes back unchanged.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch) {
    std::string url(endpoint_template);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    return url;
}

bool is_https_url(std::string_view url) {
    common::curl_init();
    common::CurlUrl handle(curl_url());
    // With no flags set, curl does not guess a missing scheme, so "host/file" is refused here.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    const bool parsed = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // Takes ownership before the result is looked at, so the scheme is released even when the host
    // could not be read.
    const common::CurlText owned_scheme(scheme), owned_host(host);
    // `parsed` must be tested first; if it is false, either pointer may still be null.
    return parsed && std::string_view(scheme) == "https" && host[0] != '\0';
}

Result<Release> read_manifest(std::string_view body, std::string_view platform) {
    auto parsed = common::parse_strict(body);
    if (!parsed) return fail(fmt::format("the release manifest is not valid JSON: {}", parsed.error()));
    nlohmann::json manifest = std::move(*parsed);
    if (!manifest.is_object()) return fail("the release manifest is not a JSON object");

    Release release;
    auto version = text_member(manifest, "version");
    if (!version) return fail("the release manifest has no version");
    release.version = std::move(*version);
    release.notes = text_member(manifest, "notes");
    release.pub_date = text_member(manifest, "pub_date");

    // The manifest's top level is the fallback for a missing platform entry only. An entry that
    // exists but lacks a url or signature fails below and does not fall back.
    const nlohmann::json* entry = &manifest;
    if (const auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
        if (const auto found = platforms->find(platform); found != platforms->end() && found->is_object()) {
            entry = &*found;
        }
    }
    // Both come from the same entry, so a package is not paired with the signature of another
    // platform.
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature) {
        return fail(fmt::format("the release manifest has no url and signature for platform {}", platform));
    }
    if (!is_https_url(*url)) return fail("the update package URL must be an https address");
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    // Moved last, because `entry` may point into the manifest.
    release.raw = std::move(manifest);
    return release;
}

}  // namespace tessaroke::shell::plugins::updater
