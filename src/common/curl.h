#pragma once
// The HTTP client library, set up once per process, and its handles as owning pointers.

#include <filesystem>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace tessaroke::common {

// Safe to call from any thread, any number of times; only the first call initialises.
void curl_init();

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

// A new easy handle, the library initialised first; null when curl cannot make one.
CurlEasy curl_easy();

// Peer and host verification on, against the system's authorities or, in tests, the one
// authority file set below. Verification is never turned off.
void curl_verify_tls(CURL* handle);

// Tests trust their own certificate authority through this; product code never calls it.
void curl_trust_test_authority(std::optional<std::filesystem::path> ca_file);

}  // namespace tessaroke::common
