/*
 * Turns one log file into a list of entries with the newest first. The reader opens the file by
 * name and passes each valid UTF-8 line to a dispatcher, which tries the common entry shape first
 * and then, depending on the log's name, a converter for a foreign format. A line that no
 * converter can use is dropped without failing the call. The whole file is read before the order
 * is reversed and the count is cut, so a small limit does not shorten the read.
 */
#include "logging/log_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/time.h"
#include "config/config.h"
#include "config/json_fields.h"
#include "common/utf8.h"

namespace tessaroke::logging {
namespace {

using json = nlohmann::json;

std::string now_text() { return common::format_rfc3339_auto(std::chrono::system_clock::now()); }

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Accepts any JSON value, so a payload that is a string, an array or null gives "unknown", just as
// a missing or non-string key does.
std::string text_or_unknown(const json& object, std::string_view key) {
    if (object.is_object()) {
        if (auto it = object.find(key); it != object.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "unknown";
}

// All four texts are required, while details may be absent. An empty result is not yet a
// rejection: convert_line then tries the format that belongs to the log's name.
std::optional<LogEntry> as_log_entry(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto timestamp = config::json_fields::required_text(value, "timestamp");
    auto level = config::json_fields::required_text(value, "level");
    auto provider = config::json_fields::required_text(value, "provider");
    auto message = config::json_fields::required_text(value, "message");
    if (!timestamp || !level || !provider || !message) {
        return std::nullopt;
    }
    return LogEntry{std::move(*timestamp), std::move(*level), std::move(*provider), std::move(*message),
                    config::json_fields::optional_value(value, "details")};
}

// Expects an object, which convert_line has checked. The full record is kept as details because
// the message is only a summary: type "session_meta" with id "a1" and cwd "/w" becomes "Session
// started: a1 in /w".
LogEntry from_codex(const json& object) {
    const auto timestamp = object.find("timestamp");
    const std::string type = text_or_unknown(object, "type");
    const auto payload = object.find("payload");
    const bool has_payload = payload != object.end();
    std::string message;
    if (type == "response_item") {
        message = has_payload ? fmt::format("Message from {}", text_or_unknown(*payload, "role")) : "Response item";
    } else if (type == "session_meta") {
        message = has_payload ? fmt::format("Session started: {} in {}", text_or_unknown(*payload, "id"),
                                            text_or_unknown(*payload, "cwd"))
                              : "Session metadata";
    } else {
        message = fmt::format("Codex event: {}", type);
    }
    // Without a string timestamp the entry gets the time of this read, so its time differs from
    // one read to the next.
    return LogEntry{timestamp != object.end() && timestamp->is_string() ? timestamp->get<std::string>() : now_text(),
                    "INFO", "codex", std::move(message), object};
}

// The last component of a path as a file-name lookup sees it: trailing slashes and "." parts do
// not count; a path ending in ".." or made only of slashes has none.
std::string last_component(std::string_view path) {
    std::string_view last;
    std::size_t at = 0;
    // "/home/app/./" splits into "", "home", "app", "." and "", leaving "app". The bound includes
    // path.size() because a trailing slash puts `at` there, where substr still gives a valid empty
    // part; the step after the final part then ends the loop.
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            last = part;
        }
        at = end + 1;
    }
    if (last.empty() || last == "..") {
        return "unknown";
    }
    return std::string(last);
}

// Only a string worktree is required; a missing or unusable time is replaced by the time of
// reading.
std::optional<LogEntry> from_opencode(const json& object) {
    const auto worktree = object.find("worktree");
    if (worktree == object.end() || !worktree->is_string()) {
        return std::nullopt;
    }
    std::string timestamp;
    if (const auto time = object.find("time"); time != object.end() && time->is_object()) {
        auto member = time->find("updated");
        // "created" is consulted only when "updated" is absent. An "updated" of the wrong type
        // does not fall back to it.
        if (member == time->end()) {
            member = time->find("created");
        }
        if (member != time->end() && member->is_number_integer()) {
            std::optional<std::string> text;
            // The JSON library stores parsed non-negative integers as unsigned, so a value above
            // INT64_MAX has to be caught before the cast to a signed type. Negative values take
            // the other branch.
            if (member->is_number_unsigned()) {
                const auto millis = member->get<std::uint64_t>();
                if (millis <= static_cast<std::uint64_t>(INT64_MAX)) {
                    text = common::format_rfc3339_auto_millis(static_cast<std::int64_t>(millis));
                }
            } else {
                text = common::format_rfc3339_auto_millis(member->get<std::int64_t>());
            }
            timestamp = text.value_or("");
        }
    }
    if (timestamp.empty()) {
        timestamp = now_text();
    }
    const std::string path = worktree->get<std::string>();
    return LogEntry{std::move(timestamp), "INFO", "opencode",
                    fmt::format("Project: {} at {}", last_component(path), path), object};
}

// app.log's layout: "<time> <level, right-aligned in 5> <target>: <message>[ <field>=<value>]...".
// The target is a module path ("tessaroke::logging"), so the separator is the first colon that
// is not part of a "::".
std::optional<LogEntry> from_app_line(std::string_view line) {
    const auto time_end = line.find(' ');
    if (time_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view timestamp = trim(line.substr(0, time_end));
    std::string_view rest = line.substr(time_end + 1);
    const auto level_start = rest.find_first_not_of(' ');
    // A line that starts with a space has an empty timestamp and is refused. The timestamp is
    // otherwise taken as it stands, without checking that it is a date.
    if (timestamp.empty() || level_start == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(level_start);
    const auto level_end = rest.find(' ');
    if (level_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string level(rest.substr(0, level_end));
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    rest.remove_prefix(level_end + 1);

    std::size_t colon = std::string_view::npos;
    // In "tessaroke::logging: Saved: x" the pair is stepped over and the search stops after
    // "logging", so the later colon stays in the message "Saved: x".
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != ':') {
            continue;
        }
        if (i + 1 < rest.size() && rest[i + 1] == ':') {
            ++i;  // a "::" of the module path
            continue;
        }
        colon = i;
        break;
    }
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view body = trim(rest.substr(colon + 1));

    std::string provider = "app";
    std::string_view message = body;
    constexpr std::string_view kMarker = "provider=\"";
    // The mirrored provider field is written last, so the last marker is the field, not message text.
    if (const auto marker = body.rfind(kMarker); marker != std::string_view::npos) {
        const auto value_start = marker + kMarker.size();
        const auto value_end = body.find('"', value_start);
        // The body `Started provider="codex"` gives provider "codex" and message "Started".
        // Without a closing quote the whole body stays the message and the provider stays "app".
        if (value_end != std::string_view::npos) {
            provider = std::string(body.substr(value_start, value_end - value_start));
            message = trim(body.substr(0, marker));
        }
    }
    return LogEntry{std::string(timestamp), std::move(level), std::move(provider), std::string(message), std::nullopt};
}

std::optional<LogEntry> convert_line(std::string_view name, std::string_view line) {
    // A parse failure is not final here, since app.log lines are plain text. Trying the common
    // shape first also keeps our own entries in codex.log or opencode.log from being recast as
    // foreign records.
    auto parsed = common::parse_strict(line);
    if (parsed) {
        if (auto entry = as_log_entry(*parsed)) {
            return entry;
        }
    }
    if (name == "codex") {
        if (!parsed || !parsed->is_object()) {
            return std::nullopt;
        }
        return from_codex(*parsed);
    }
    if (name == "opencode") {
        if (!parsed || !parsed->is_object()) {
            return std::nullopt;
        }
        return from_opencode(*parsed);
    }
    if (name == "app") {
        return from_app_line(line);
    }
    return std::nullopt;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// getline's buffer, which it grows as it needs.
struct LineBuffer {
    // Null with zero capacity makes getline allocate on its first call. It may move the buffer
    // later, so the destructor frees whatever pointer is current.
    char* data = nullptr;
    std::size_t capacity = 0;
    LineBuffer() = default;
    // A copy would free the same buffer twice.
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(data); }
};

}  // namespace

Result<std::vector<LogEntry>> read_provider_logs(std::string_view name, std::optional<std::uint64_t> max_count) {
    if (!common::is_plain_file_name(name)) {
        return fail(fmt::format("Invalid log name: {}", name));
    }
    const auto path = TRY(config::get_config_dir()) / "logs" / fmt::format("{}.log", name);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        // Saved at once, because later calls may change errno.
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) {  // no such file: nothing logged yet
            return std::vector<LogEntry>{};
        }
        return fail(fmt::format("Failed to open {}: {}", path.string(), common::os_error_message(code)));
    }

    std::vector<LogEntry> entries;
    LineBuffer buffer;
    for (;;) {
        const ssize_t length = ::getline(&buffer.data, &buffer.capacity, file.get());
        if (length < 0) {
            // getline returns -1 both at the end of the file and on failure; only the stream's
            // error flag tells them apart.
            if (std::ferror(file.get())) {
                // A folder, or an I/O error: every further read would fail the same way.
                const int code = errno;
                return fail(fmt::format("Failed to read {}: {}", path.string(), common::os_error_message(code)));
            }
            break;
        }
        // This view is valid only until the next getline reuses the buffer, so entries must own
        // their strings. Using the returned length keeps any NUL bytes inside the line.
        std::string_view line(buffer.data, static_cast<std::size_t>(length));
        // The last line may have no newline. A "\r" is removed only when it stood before one.
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
        }
        if (!common::is_valid_utf8(line)) {
            std::fprintf(stderr, "Error reading log line: stream did not contain valid UTF-8\n");
            continue;
        }
        if (auto entry = convert_line(name, line)) {
            entries.push_back(std::move(*entry));
        }
    }

    std::reverse(entries.begin(), entries.end());
    // Cutting after the reversal keeps the newest: five entries with a limit of 2 leave the fifth
    // and the fourth. A limit of 0 gives an empty list, and no limit keeps them all.
    if (max_count && *max_count < entries.size()) {
        entries.resize(static_cast<std::size_t>(*max_count));
    }
    return entries;
}

}  // namespace tessaroke::logging
