#include "common/curl.h"

#include <mutex>
#include <string>

namespace tessaroke::common {

void curl_init() {
    static std::once_flag once;
    // Never cleaned up: handles may be in use on other threads until the process exits.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::mutex authority_mutex;
std::optional<std::string> test_authority;  // guarded by authority_mutex

}  // namespace

CurlEasy curl_easy() {
    curl_init();
    return CurlEasy(curl_easy_init());
}

void curl_verify_tls(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    std::lock_guard lock(authority_mutex);
    if (test_authority) {
        // CAINFO copies the text, so the setting may change while the handle lives.
        curl_easy_setopt(handle, CURLOPT_CAINFO, test_authority->c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
}

void curl_trust_test_authority(std::optional<std::filesystem::path> ca_file) {
    std::lock_guard lock(authority_mutex);
    test_authority = ca_file ? std::optional<std::string>(ca_file->string()) : std::nullopt;
}

}  // namespace tessaroke::common
