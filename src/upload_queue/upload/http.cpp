/*
 * Sends one authenticated GET or POST per call through libcurl and helps to interpret the answer.
 * Both requests run through one routine that refuses an unsuitable server URL or key before any
 * connection is made, and that returns a reply as soon as a status has arrived, even if the body
 * broke off. The remaining functions work on such a reply: they judge its status, look for a
 * failure reported inside its JSON body, and word both for error messages. Each request has its
 * own curl handle and buffers, so calls share no mutable state.
 */
#include "upload_queue/upload/http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/curl.h"
#include "common/json.h"
#include "common/utf8.h"
#include "error/error.h"

namespace tessaroke::upload_queue::upload::http {
namespace {

// Loopback addresses are never reached through a proxy: plain http there must stay local.
constexpr const char* kNoProxy = "localhost,127.0.0.0/8,::1";

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    // curl allocated this text, so it gets an owner before the copy below, which may throw.
    common::CurlText owned(raw);
    return std::string(owned.get());
}

// Expects a lower-case host. curl keeps the brackets around an IPv6 host, hence the form compared
// here.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    in_addr address{};
    const std::string text(host);
    return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// A key that could end the header line would let the configuration inject headers.
bool is_header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

struct Collected {
    std::string bytes;
};

// curl calls this for each chunk of the body. With 10 bytes of room and a chunk of 16, 10 are kept
// and 16 returned; any other return value would make curl abort the transfer. A body shortened
// here therefore still counts as complete.
size_t collect(char* data, size_t size, size_t count, void* target) {
    auto* collected = static_cast<Collected*>(target);
    const size_t length = size * count;
    const size_t room = kMaxReplyBytes - std::min(kMaxReplyBytes, collected->bytes.size());
    collected->bytes.append(data, std::min(length, room));
    return length;  // the rest is read and dropped, so the exchange still completes
}

// A null body means GET; any other, even an empty one, means POST. An error means that no status
// was received, so an HTTP error status comes back as a normal reply.
Result<Reply> perform(const std::string& url, const std::string& api_key, const std::string* body,
                      const Limits& limits) {
    // Comes first so that the key cannot leave for a host that is not allowed.
    TRY(check_server_url(url));
    if (!is_header_safe(api_key)) {
        return fail("The API key holds characters that cannot be sent in a request header");
    }
    common::CurlEasy easy = common::curl_easy();
    if (!easy) {
        return fail("could not create an HTTP client");
    }
    CURL* handle = easy.get();
    // curl keeps plain pointers to this buffer, the collected bytes and the header list, so all of
    // them must live until the transfer is over.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Collected collected;

    common::CurlSlist headers;
    // On failure curl_slist_append returns null and leaves the old list intact, still owned by
    // headers. On success it returns the head of the list, which for a later append is the pointer
    // already owned; without the release, reset would free the very list it is about to hold.
    auto add_header = [&headers](const std::string& line) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended != nullptr) {
            (void)headers.release();
            headers.reset(extended);
        }
        return extended != nullptr;
    };
    bool headers_ok = add_header("Authorization: Bearer " + api_key);
    if (body != nullptr) {
        headers_ok = headers_ok && add_header("Content-Type: application/json");
        headers_ok = headers_ok && add_header("Expect:");  // no 100-continue round trip for large bodies
    }
    if (!headers_ok) {
        return fail("could not build the request headers");
    }

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // the key goes to the configured host only
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, kNoProxy);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name, on top of the chain check
    // above.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // Covers the whole exchange, including the connection phase that has its own limit above.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "tessaroke/" TESSAROKE_VERSION);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    if (body != nullptr) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // curl does not copy the body, so the caller's string must stay unchanged during the
        // transfer. The explicit size below lets bytes after a zero byte be sent too.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A refused connection leaves the status at 0 and is an error. If the server answers 200 and
    // the connection then drops, the caller gets status 200, the partial body and body_complete
    // false.
    if (code != CURLE_OK && status == 0) {
        return fail(::tessaroke::error::TessarokeError::http(code, error_buffer).detail());
    }
    return Reply{status, common::lossy_utf8(collected.bytes), code == CURLE_OK};
}

// Built on first use, which the language makes thread-safe, and kept until the program ends, so
// the returned reference stays valid.
const std::map<long, std::string_view>& reason_phrases() {
    static const std::map<long, std::string_view> phrases{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    return phrases;
}

}  // namespace

Result<void> check_server_url(std::string_view url) {
    common::CurlUrl parsed(curl_url());
    const std::string text(url);
    // The flag lets an unknown scheme through the parser, so that it is refused below with a
    // message naming it rather than as an invalid URL. A text without a scheme fails here.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return fail("The server URL is not a valid URL");
    }
    const std::string scheme = lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    const std::string host = lower(url_part(parsed.get(), CURLUPART_HOST).value_or(""));
    if (scheme == "https" && !host.empty()) {
        return {};
    }
    // The host comes without port or user name, so a loopback address passes on any port, while a
    // user part that reads localhost does not help a remote host.
    if (scheme == "http" && is_loopback_host(host)) {
        return {};
    }
    return fail(fmt::format(
        "Refusing to send the API key to {}://{}: the server URL must use https (plain http only to a loopback address)",
        common::lossy_utf8(scheme), common::lossy_utf8(host)));
}

Result<Reply> get(const std::string& url, const std::string& api_key, const Limits& limits) {
    return perform(url, api_key, nullptr, limits);
}

Result<Reply> post_json(const std::string& url, const std::string& api_key, const std::string& body,
                        const Limits& limits) {
    return perform(url, api_key, &body, limits);
}

// Redirects fall outside the range, and since they are not followed, a 302 reaches the caller as
// no success.
bool is_success(long status) { return status >= 200 && status <= 299; }

namespace {

// Reads the reply's leading JSON value without building it, noting whether the object it is,
// or any object in the array it is, says "success" with anything but true. A name given twice
// keeps its last value, and what follows the value is not read.
class SuccessReport final : public nlohmann::json_sax<nlohmann::json> {
public:
    // A body that is not JSON, is empty or is nested too deeply stops the parser and counts as no
    // reported failure. [{"success":true},{"success":false}] is a failure, but
    // {"data":{"success":false}} is not, because the inner object is not judged.
    static bool reports_failure(std::string_view body) {
        SuccessReport report;
        const bool read = nlohmann::json::sax_parse(body.begin(), body.end(), &report,
                                                    nlohmann::json::input_format_t::json, false);
        return read && report.failed_;
    }

    bool null() override { return value(false); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    // The text "true" is accepted like the boolean; any other string counts as not true.
    bool string(string_t& v) override { return value(v == "true"); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Set anew at each key, so the mark applies to the value that directly follows and to no
        // later one.
        at_success_ = judged() && name == "success";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The reply object itself, or an object directly inside the reply array.
    bool judged() const {
        return (open_.size() == 1 && open_[0]) || (open_.size() == 2 && !open_[0] && open_[1]);
    }
    bool open(bool object) {
        // Must run before the push below: a container given as "success" belongs to the enclosing
        // object, whose entry is still the last one at this point.
        value_or_container();
        if (object) {
            success_.push_back(std::nullopt);
        }
        open_.push_back(object);
        // Returning false stops the parser, which limits how far these vectors can grow on deeply
        // nested input.
        return open_.size() <= common::kMaxJsonDepth;
    }
    bool close() {
        if (open_.back()) {
            // Judged before the pops, while the closing object still counts in the depth. An
            // object without a "success" member has an empty entry and is no failure.
            if (judged() && success_.back() && !*success_.back()) {
                failed_ = true;
            }
            success_.pop_back();
        }
        open_.pop_back();
        return true;
    }
    void value_or_container() {
        if (at_success_ && !success_.empty()) {
            success_.back() = false;  // a container is no true
        }
        at_success_ = false;
    }
    bool value(bool is_true) {
        if (at_success_ && !success_.empty()) {
            // Overwrites an earlier value, so false followed by true in the same object ends as
            // true.
            success_.back() = is_true;
        }
        at_success_ = false;
        return true;
    }

    std::vector<bool> open_;  // true: an object
    std::vector<std::optional<bool>> success_;  // per open object: its last "success", if any
    bool at_success_ = false;
    // Once set it stays set: one failed object in a reply array makes the whole reply a failure.
    bool failed_ = false;
};

}  // namespace

// A cut-off body is refused first, since the part that reports a failure may be what is absent.
// The status is not judged here; it is used for the messages.
Result<void> check_reported_success(const Reply& reply) {
    if (!reply.body_complete) {
        return fail(fmt::format("the {} reply was cut off", status_text(reply.status)));
    }
    if (SuccessReport::reports_failure(reply.body)) {
        return fail(fmt::format("the service answered {} but reported no success: {}", status_text(reply.status),
                                reason_body(reply)));
    }
    return {};
}

std::string status_text(long status) {
    const auto& phrases = reason_phrases();
    const auto found = phrases.find(status);
    // 404 gives "404 Not Found", while a code absent from the table, such as 599, keeps its number
    // before the placeholder.
    return fmt::format("{} {}", status, found != phrases.end() ? found->second : "<unknown status code>");
}

std::string reason_body(const Reply& reply) {
    if (!reply.body_complete) {
        return "Unknown error";
    }
    if (reply.body.size() <= kMaxReasonBodyBytes) {
        return reply.body;
    }
    std::size_t cut = kMaxReasonBodyBytes;
    // Steps back to the first byte of a character so that the cut does not split one. The index is
    // valid because the body is longer than the limit; the suffix added below comes on top of that
    // limit.
    while (cut > 0 && (static_cast<unsigned char>(reply.body[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return fmt::format("{}... (truncated)", std::string_view(reply.body).substr(0, cut));
}

// Works byte by byte: a space becomes %20, a slash %2F, and a two-byte character such as é becomes
// %C3%A9. As slashes are encoded as well, this is for a single path segment or query value, not
// for a whole URL.
std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The unsigned byte keeps the shift between 0 and 15; a negative char would index
            // outside the table.
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace tessaroke::upload_queue::upload::http
