#include "logging/logging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/escape.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/names.h"
#include "common/time.h"
#include "common/utf8.h"
#include "config/config.h"

namespace tessaroke::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kQueuedRecords = 128000;
constexpr const char* kLogTarget = "tessaroke::logging";

std::string os_message(int code) { return common::os_error_message(code); }

// ---- application log ----

// Levels as app.log writes them: right-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        const auto index = static_cast<std::size_t>(msg.level);
        const std::string_view name = index < std::size(kNames) ? kNames[index] : " INFO";
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The emitting module's path travels in the record's function-name slot; records from plain
// spdlog calls have none.
class TargetFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view target =
            msg.source.funcname != nullptr && msg.source.funcname[0] != '\0' ? msg.source.funcname : "tessaroke";
        dest.append(target.data(), target.data() + target.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TargetFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('w').add_flag<TargetFlag>('q').set_pattern(pattern);
    return formatter;
}

// app.log's output: records are formatted on the caller's thread and written by a thread of
// their own; a full queue drops the new record rather than block the caller.
class QueuedFileSink final : public spdlog::sinks::sink {
public:
    explicit QueuedFileSink(std::FILE* file)
        : file_(file),
          formatter_(make_formatter("%Y-%m-%dT%H:%M:%S.%fZ %w %q: %v")),
          writer_([this](std::stop_token stop) { run(stop); }) {}

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        std::lock_guard lock(mutex_);
        if (stopped_ || queue_.size() >= kQueuedRecords) {
            return;
        }
        formatter_->format(msg, line);
        queue_.emplace_back(line.data(), line.size());
        ++pending_;
        wake_.notify_all();
    }

    // Waits until everything queued so far is in the file.
    void flush() override {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return pending_ == 0 || stopped_; });
    }

    void set_pattern(const std::string& pattern) override { set_formatter(make_formatter(pattern)); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        formatter_ = std::move(formatter);
    }

    // At exit: write what is queued, then take no more.
    void stop() {
        flush();
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            wake_.notify_all();
        }
        writer_.request_stop();
        if (writer_.joinable()) {
            writer_.join();
        }
    }

private:
    void run(std::stop_token stop) {
        std::deque<std::string> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty() || stopped_ || stop.stop_requested(); });
                if (queue_.empty()) {
                    return;
                }
                batch.swap(queue_);
            }
            const std::size_t count = batch.size();
            for (const std::string& line : batch) {
                std::fwrite(line.data(), 1, line.size(), file_);
            }
            std::fflush(file_);
            batch.clear();
            std::lock_guard lock(mutex_);
            pending_ -= count;
            drained_.notify_all();
        }
    }

    std::FILE* file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0;
    bool stopped_ = false;
    std::unique_ptr<spdlog::formatter> formatter_;
    std::jthread writer_;  // last: starts after the members it uses
};

std::once_flag LOGGER_INITIALIZED;
std::atomic<spdlog::logger*> app_logger{nullptr};
// Kept for the life of the process (never destroyed) so late records from other threads at exit
// meet a live sink; the atexit hook drains it.
QueuedFileSink* FILE_APPENDER_GUARD = nullptr;

spdlog::level::level_enum filter_level() {
    const char* value = std::getenv("TESSAROKE_LOG");
    if (value == nullptr) {
        return spdlog::level::info;
    }
    std::string name;
    for (const char* c = value; *c != '\0'; ++c) {
        if (!std::isspace(static_cast<unsigned char>(*c))) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
    }
    static const std::map<std::string, spdlog::level::level_enum, std::less<>> kLevels{
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"off", spdlog::level::off}};
    const auto it = kLevels.find(name);
    return it == kLevels.end() ? spdlog::level::info : it->second;
}

bool colour_wanted() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || value[0] == '\0';
}

Result<void> set_up_app_log() {
    const fs::path path = TRY(config::get_logs_dir()) / "app.log";
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) {
        return fail(fmt::format("Failed to open {}: {}", path.string(), os_message(errno)));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned_file(file, &std::fclose);
    const auto level = filter_level();

    // Colour only for a person at a terminal: a pipe or a file (a test, a service log) gets plain text.
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour_wanted() ? spdlog::color_mode::automatic
                                                                                        : spdlog::color_mode::never);
    console->set_formatter(make_formatter("%Y-%m-%dT%H:%M:%S.%fZ %^%w%$ %v"));
    console->set_level(level);

    auto file_sink = std::shared_ptr<QueuedFileSink>(new QueuedFileSink(file), [](QueuedFileSink*) {});
    owned_file.release();  // the sink has it for the life of the process
    file_sink->set_level(level);
    FILE_APPENDER_GUARD = file_sink.get();

    auto* logger = new spdlog::logger("tessaroke", {console, file_sink});
    logger->set_level(level);
    logger->flush_on(spdlog::level::off);
    // Also the default for code that calls spdlog directly. Nothing deletes the logger or its
    // sinks, so a record from another thread during exit still meets live objects.
    auto shared = std::shared_ptr<spdlog::logger>(logger, [](spdlog::logger*) {});
    spdlog::set_default_logger(shared);
    app_logger.store(logger, std::memory_order_release);
    std::atexit([] { FILE_APPENDER_GUARD->stop(); });
    return {};
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::trace:
        return spdlog::level::trace;
    case Level::debug:
        return spdlog::level::debug;
    case Level::info:
        return spdlog::level::info;
    case Level::warn:
        return spdlog::level::warn;
    case Level::error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

// ---- provider logs ----

// One entry per log file, and its lock: the size test, the rotation and the append happen as one
// step. The file stays open between lines (a scan writes thousands), and is opened again when
// the path no longer names it: rotated, removed, or a new home. The table is never destroyed:
// a thread that logs while the process exits still finds it.
struct OpenLog {
    std::mutex mutex;
    common::UniqueFd fd;  // under `mutex`
    dev_t device = 0;
    ino_t inode = 0;
};

// Open descriptors beyond this are closed when a new one opens (a test run makes many homes).
constexpr std::size_t kOpenLogs = 16;

struct OpenLogs {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<OpenLog>, std::less<>> by_path;
    std::size_t open = 0;  // under `mutex`
};

OpenLogs& open_logs() {
    static OpenLogs* const logs = new OpenLogs;
    return *logs;
}

OpenLog& file_lock(const fs::path& path) {
    OpenLogs& logs = open_logs();
    std::lock_guard guard(logs.mutex);
    auto& slot = logs.by_path[path.string()];
    if (!slot) {
        slot = std::make_unique<OpenLog>();
    }
    return *slot;
}

// Called with `log.mutex` held: the others are only closed when nobody is writing to them.
void note_opened(OpenLog& log) {
    OpenLogs& logs = open_logs();
    std::lock_guard guard(logs.mutex);
    if (++logs.open <= kOpenLogs) {
        return;
    }
    for (auto& [name, other] : logs.by_path) {
        if (other.get() == &log || !other->mutex.try_lock()) {
            continue;
        }
        if (other->fd) {
            other->fd.reset();
            --logs.open;
        }
        other->mutex.unlock();
        if (logs.open <= kOpenLogs) {
            return;
        }
    }
}

void close_log(OpenLog& log) {
    if (log.fd) {
        log.fd.reset();
        std::lock_guard guard(open_logs().mutex);
        --open_logs().open;
    }
}

Level mirror_level(std::string_view level) {
    if (level == "ERROR") {
        return Level::error;
    }
    if (level == "WARN") {
        return Level::warn;
    }
    if (level == "DEBUG") {
        return Level::debug;
    }
    return Level::info;
}

// The file at `path` now; none when there is none.
Result<std::optional<struct stat>> current_file(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return fail(fmt::format("Failed to read size of {}: {}", path.string(), os_message(errno)));
    }
    return info;
}

Result<void> rename_if_present(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("Failed to rotate {} to {}: {}", from.string(), to.string(), os_message(errno)));
    }
    return {};
}

// <name>.log.4 -> .5 (the old .5 is replaced), ... .1 -> .2, then <name>.log -> .1.
Result<void> rotate(const fs::path& path) {
    auto numbered = [&](int i) { return fs::path(fmt::format("{}.{}", path.string(), i)); };
    for (int i = kKeptRotations - 1; i >= 1; --i) {
        TRY(rename_if_present(numbered(i), numbered(i + 1)));
    }
    return rename_if_present(path, numbered(1));
}

// Appends `line` in one write to the file at `path`, rotating it first when it is past the
// limit; `log.mutex` is held.
Result<void> append_line(OpenLog& log, const fs::path& path, std::string_view line) {
    auto current = TRY(current_file(path));
    if (current && static_cast<std::uintmax_t>(current->st_size) > kRotateAboveBytes) {
        TRY(rotate(path));
        current.reset();
    }
    if (log.fd && !(current && current->st_dev == log.device && current->st_ino == log.inode)) {
        close_log(log);
    }
    if (!log.fd) {
        auto opened = common::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (!opened) {
            return fail(fmt::format("Failed to open {}: {}", path.string(), opened.error().text()));
        }
        const auto info = common::fstat(opened->get());
        if (!info) {
            return fail(fmt::format("Failed to open {}: {}", path.string(), info.error().text()));
        }
        log.fd = std::move(*opened);
        log.device = info->st_dev;
        log.inode = info->st_ino;
        note_opened(log);
    }
    if (auto written = common::write_all(log.fd.get(), line); !written) {
        close_log(log);
        return fail(fmt::format("Failed to write {}: {}", path.string(), written.error().text()));
    }
    return {};
}

// The lines a LineBatch holds for its thread; `batching` while one lives there.
struct HeldLine {
    std::string name;
    std::string level;
    std::string message;
    std::optional<nlohmann::json> details;
};
thread_local bool batching = false;
thread_local std::vector<HeldLine> held_lines;

// A JSON text as dump_compact writes it, without building a value unless invalid UTF-8 in it
// must be replaced.
void append_json_text(std::string& out, std::string_view text) {
    if (common::is_valid_utf8(text)) {
        common::append_json_string(out, text);
    } else {
        out += common::dump_compact(nlohmann::json(text));
    }
}

// One line of a provider log, "\n" included: the bytes dump_compact gives for the entry's
// object (keys timestamp, level, provider, message, details, in this order).
void append_entry(std::string& out, std::string_view timestamp, std::string_view level, std::string_view name,
                  std::string_view message, const std::optional<nlohmann::json>& details) {
    out += R"({"timestamp":)";
    append_json_text(out, timestamp);
    out += R"(,"level":)";
    append_json_text(out, level);
    out += R"(,"provider":)";
    append_json_text(out, name);
    out += R"(,"message":)";
    append_json_text(out, message);
    out += R"(,"details":)";
    out += details ? common::dump_compact(*details) : std::string("null");
    out += "}\n";
}

// Appends `content` (whole lines) to logs/<name>.log under that log's lock.
Result<void> append_to_log(const fs::path& logs, std::string_view name, std::string_view content) {
    const fs::path path = logs / fmt::format("{}.log", name);
    OpenLog& log = file_lock(path);
    std::lock_guard lock(log.mutex);
    return append_line(log, path, content);
}

Result<void> write_held(const std::vector<HeldLine>& lines) {
    // Without a logs folder the lines go nowhere, the application log included.
    TRY(config::ensure_logs_dir());
    const fs::path logs = TRY(config::get_logs_dir());
    const std::string timestamp = common::format_rfc3339_auto(std::chrono::system_clock::now());
    // Each log's lines in the order logged, the logs in the order first named.
    std::vector<std::pair<std::string_view, std::string>> contents;
    for (const HeldLine& line : lines) {
        app_log(mirror_level(line.level), kLogTarget, line.message, {{"provider", line.name}});
        auto content = std::find_if(contents.begin(), contents.end(),
                                    [&](const auto& named) { return named.first == line.name; });
        if (content == contents.end()) {
            content = contents.insert(contents.end(), {line.name, std::string()});
        }
        append_entry(content->second, timestamp, line.level, line.name, line.message, line.details);
    }
    Result<void> outcome;
    for (const auto& [name, content] : contents) {
        if (auto written = append_to_log(logs, name, content); !written && outcome) {
            outcome = std::move(written);
        }
    }
    return outcome;
}

}  // namespace

LineBatch::LineBatch() : outermost_(!batching) { batching = true; }

LineBatch::~LineBatch() {
    flush();
    if (outermost_) {
        batching = false;
    }
}

void LineBatch::flush() {
    if (!outermost_ || held_lines.empty()) {
        return;
    }
    try {
        const std::vector<HeldLine> lines = std::exchange(held_lines, {});
        if (auto written = write_held(lines); !written) {
            std::cerr << "Logging error: " << written.error() << '\n';
        }
    } catch (const std::exception& error) {  // out of memory: the lines are dropped
        std::cerr << "Logging error: " << error.what() << '\n';
    }
}

Result<void> init_logging() {
    TRY(config::ensure_logs_dir());
    Result<void> outcome;
    std::call_once(LOGGER_INITIALIZED, [&] {
        try {
            outcome = set_up_app_log();
        } catch (const std::exception& e) {  // a writer thread that cannot start, say
            outcome = fail(fmt::format("Failed to set up the application log: {}", e.what()));
        }
    });
    return outcome;
}

void flush_app_log() {
    if (auto* logger = app_logger.load(std::memory_order_acquire)) {
        logger->flush();
    }
}

bool app_log_enabled(Level level) {
    auto* logger = app_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->should_log(to_spdlog(level));
}

void app_log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto* logger = app_logger.load(std::memory_order_acquire);
    const auto spd_level = to_spdlog(level);
    if (logger == nullptr || !logger->should_log(spd_level)) {
        return;
    }
    // A message may carry outside text (an event's, a provider's): a line break, CR, ESC or NUL
    // in it would forge a line of its own or steer the terminal.
    std::string text = common::escape_controls(message);
    for (const Field& field : fields) {
        text += ' ';
        text += field.name;
        text += '=';
        if (field.quoted) {
            // Quoted as a JSON string: a control character in a value cannot break the line.
            common::append_json_string(text, field.value);
        } else {
            text += common::escape_controls(field.value);
        }
    }
    const std::string target_text(target);
    logger->log(spdlog::source_loc{nullptr, 0, target_text.c_str()}, spd_level, text);
}

void to_json(nlohmann::ordered_json& json, const LogEntry& entry) {
    json = nlohmann::ordered_json::object();
    json["timestamp"] = entry.timestamp;
    json["level"] = entry.level;
    json["provider"] = entry.provider;
    json["message"] = entry.message;
    json["details"] = entry.details ? nlohmann::ordered_json(*entry.details) : nullptr;
}

Result<void> log_provider_event(std::string_view name, std::string_view level, std::string_view message,
                                std::optional<nlohmann::json> details) {
    if (!common::is_plain_file_name(name)) {
        return fail(fmt::format("Invalid log name: {}", name));
    }
    if (batching) {
        held_lines.push_back({std::string(name), std::string(level), std::string(message), std::move(details)});
        return {};
    }
    // Without a logs folder the line goes nowhere, the application log included.
    TRY(config::ensure_logs_dir());
    const std::string timestamp = common::format_rfc3339_auto(std::chrono::system_clock::now());
    app_log(mirror_level(level), kLogTarget, message, {{"provider", name}});
    std::string line;
    append_entry(line, timestamp, level, name, message, details);
    return append_to_log(TRY(config::get_logs_dir()), name, line);
}

}  // namespace tessaroke::logging
