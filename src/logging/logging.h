#pragma once
// The application log (console and logs/app.log) and the per-name provider logs
// (logs/<name>.log, JSON lines, rotated past 10 MiB).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::logging {

// ---- application log ----

// The logging start-up step: ensures the logs folder, then sets up the application log once per
// process (later calls do nothing). Level "info" unless TESSAROKE_LOG names another level
// ("trace", "debug", "info", "warn", "error", "off"); colour on the console only, and only while
// NO_COLOR is unset or empty. On an error nothing is set up and records go nowhere.
Result<void> init_logging();

// Blocks until every record so far is in app.log (shutdown, tests).
void flush_app_log();

enum class Level { trace, debug, info, warn, error };

// A named value of a record; text is written quoted, numbers and booleans bare.
struct Field {
    Field(std::string_view field_name, std::string_view text) : name(field_name), value(text), quoted(true) {}
    Field(std::string_view field_name, const char* text) : Field(field_name, std::string_view(text)) {}
    Field(std::string_view field_name, const std::string& text) : Field(field_name, std::string_view(text)) {}
    Field(std::string_view field_name, bool flag) : name(field_name), value(flag ? "true" : "false"), quoted(false) {}
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
    Field(std::string_view field_name, T number) : name(field_name), value(fmt::format("{}", number)), quoted(false) {}

    std::string_view name;
    std::string value;
    bool quoted;
};

// One record. `target` is the emitting module's path ("tessaroke::database"), written to app.log
// only. Cheap when the level is filtered out or the log is not set up.
void app_log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// Whether a record of `level` would be written: lets a caller skip making a text per item of a
// long loop that nobody reads.
bool app_log_enabled(Level level);
inline void app_debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    app_log(Level::debug, target, message, fields);
}
inline void app_info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    app_log(Level::info, target, message, fields);
}
inline void app_warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    app_log(Level::warn, target, message, fields);
}
inline void app_error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    app_log(Level::error, target, message, fields);
}

// ---- provider logs ----

// One provider-log line; JSON keys timestamp, level, provider, message, details, in this order.
struct LogEntry {
    std::string timestamp;  // RFC 3339 UTC, "+00:00"
    std::string level;      // "INFO", "WARN", "ERROR", "DEBUG", or the caller's text
    std::string provider;   // the log name
    std::string message;
    std::optional<nlohmann::json> details;  // absent is written as null

    bool operator==(const LogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& json, const LogEntry& entry);

// Rotation happens before a write that finds the current file larger than this.
inline constexpr std::uintmax_t kRotateAboveBytes = 10 * 1024 * 1024;
inline constexpr int kKeptRotations = 5;

// Appends one line to logs/<name>.log (a plain file name, else an error before the disk is
// touched) and mirrors it to the application log ("ERROR", "WARN", "DEBUG" at their levels,
// any other text at info). Writes of one name are serialised, so concurrent callers and
// rotation never split or lose a line. Callers report a failure ("Logging error: {e}") or ignore it.
Result<void> log_provider_event(std::string_view name, std::string_view level, std::string_view message,
                                std::optional<nlohmann::json> details = std::nullopt);

// While a LineBatch lives on a thread, the provider-log lines that thread logs are held and
// written when it ends (or at flush()): each log's lines in one write, one time text for them
// all, every line's text and level and their order as logged, the application-log mirror too.
// For work that logs a few lines each for thousands of items (a scan's sessions): one batch per
// item, or per few hundred items, keeps the lines' times close. A batch begun while another
// lives on the thread adds its lines to the outer one. A line held is lost if the process dies
// before the batch is written.
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // Writes the lines held so far; a failure is reported as "Logging error: {e}" on stderr.
    void flush();

private:
    bool outermost_;
};

}  // namespace tessaroke::logging
