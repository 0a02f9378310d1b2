#include "common/curl.h"

#include <mutex>

namespace tessaroke::common {

void curl_init() {
    static std::once_flag once;
    // Never cleaned up: handles may be in use on other threads until the process exits.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy curl_easy() {
    curl_init();
    return CurlEasy(curl_easy_init());
}

}  // namespace tessaroke::common
