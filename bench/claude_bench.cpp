// Benchmarks of the Claude Code provider on generated corpora.
//
//   tessaroke_bench generate <root> <megabytes>  a corpus: <root>/.claude/projects/..., working
//                                                folders under <root>/work
//   tessaroke_bench generate <root> small|realistic <sessions>
//                                                a home of that many sessions: small ones of
//                                                about 10 KB each, or a realistic size mix
//   tessaroke_bench scan <root> [workers]        the historical scan of that corpus, HOME=<root>,
//                                                on that many workers (default: one per core)
//   tessaroke_bench rescan <root>  the scan and its rows twice in a fresh database, HOME=<root>
//   tessaroke_bench record <root>                the scan as the scan command runs it: the
//                                                historical scan, then every session recorded
//                                                in a fresh database under <root>
//   tessaroke_bench parse-only <root> [workers]  the floor the scan is held against: every
//                                                transcript the scan of that home reads, read
//                                                whole and its JSON values parsed, nothing else
//   tessaroke_bench convert <megabytes>          the whole conversion of one transcript of that
//                                                size, best of three, beside reading it
//   tessaroke_bench latency <megabytes>...       append to a transcript of that size until its
//                                                session event is published and until its
//                                                database row shows the new size, in a fresh home
//   tessaroke_bench latency-unchanged <megabytes>...
//                                                the same for a session the start-up pass found unchanged
//
// Output lines are "key=value" pairs for bench/run to format.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/resource.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/allocator.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "database/migrations.h"
#include "events/bus.h"
#include "events/handlers.h"
#include "providers/claude/converter_utils.h"
#include "providers/claude/scanner.h"
#include "providers/claude/watcher.h"
#include "providers/common/db_helpers.h"
#include "providers/common/historical_scan.h"
#include "shell/plugins/sql/migrate.h"
#include "shutdown/shutdown.h"

namespace {

using tessaroke::bench::median;
using tessaroke::bench::next_event;
using tessaroke::bench::percentile;

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// ---- corpus ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 64> kWords{
    "the",      "build",   "test",     "function", "returns",  "value",     "error",   "file",
    "module",   "update",  "config",   "should",   "parse",    "request",   "handler", "session",
    "project",  "branch",  "commit",   "change",   "review",   "refactor",  "async",   "promise",
    "struct",   "vector",  "string",   "index",    "query",    "database",  "schema",  "migration",
    "client",   "server",  "response", "timeout",  "retry",    "cache",     "token",   "stream",
    "render",   "state",   "hook",     "props",    "component","layout",    "style",   "theme",
    "I",        "will",    "now",      "check",    "whether",  "this",      "works",   "and",
    "then",     "fix",     "it",       "because",  "we",       "need",      "a",       "new"};

constexpr std::array<std::string_view, 6> kTools{"Read", "Grep", "Bash", "Edit", "Write", "Glob"};

class Text {
public:
    explicit Text(std::uint64_t seed) : rng_(seed) {}

    std::string words(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                out += ' ';
            }
            out += kWords[pick(kWords.size())];
        }
        return out;
    }
    std::string prose(std::size_t sentences) {
        std::string out;
        for (std::size_t i = 0; i < sentences; ++i) {
            std::string sentence = words(6 + pick(14));
            sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
            out += sentence + (i + 1 < sentences ? ". " : ".");
        }
        return out;
    }
    std::string code(std::size_t lines) {
        std::string out;
        for (std::size_t i = 0; i < lines; ++i) {
            out += fmt::format("{:>5}\t{}const {} = {}({});\n", i + 1, std::string(2 * pick(4), ' '),
                               kWords[pick(kWords.size())], kWords[pick(kWords.size())], words(1 + pick(3)));
        }
        return out;
    }
    std::string id(std::string_view prefix) { return fmt::format("{}{:016x}", prefix, rng_()); }
    std::string uuid() {
        const std::uint64_t a = rng_(), b = rng_();
        return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                           0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
    }
    std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // Mostly small, sometimes large: tool output sizes and session lengths look like this.
    std::size_t heavy_tail(double mean) {
        return static_cast<std::size_t>(std::lognormal_distribution<double>(std::log(mean) - 0.5, 1.0)(rng_));
    }

private:
    std::mt19937_64 rng_;
};

std::string timestamp(std::int64_t seconds) {
    const auto time = std::chrono::sys_seconds(std::chrono::seconds(1748772000 + seconds));
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", time, static_cast<int>(seconds % 1000));
}

// Writes one session's lines (and its sub-agents' side transcripts) the way Claude Code does.
class SessionWriter {
public:
    SessionWriter(Text& text, Path project_dir, std::string cwd, std::string session_id)
        : text_(text), project_dir_(std::move(project_dir)), cwd_(std::move(cwd)), session_id_(std::move(session_id)),
          out_(project_dir_ / (session_id_ + ".jsonl"), std::ios::binary | std::ios::app) {}

    std::uint64_t bytes() const { return bytes_; }
    // Puts the lines written so far on disk: the session as the tool left it.
    void flush() { out_.flush(); }

    void turn() {
        if (text_.chance(0.3)) {
            write(ordered_json{{"type", "file-history-snapshot"}, {"messageId", text_.uuid()},
                               {"snapshot", {{"messageId", text_.uuid()}, {"trackedFileBackups", ordered_json::object()},
                                             {"timestamp", timestamp(clock_)}}},
                               {"isSnapshotUpdate", false}});
        }
        write(entry("user", {{"role", "user"}, {"content", text_.prose(1 + text_.pick(4))}}));
        const std::size_t steps = 1 + text_.pick(6);
        for (std::size_t step = 0; step < steps; ++step) {
            assistant_step();
        }
        write(entry("assistant", assistant_message({{{"type", "text"}, {"text", text_.prose(1 + text_.pick(5))}}})));
        if (text_.chance(0.05)) {
            ordered_json system = entry("system", nullptr);
            system.erase("message");
            system["subtype"] = "compact_boundary";
            system["content"] = "Conversation compacted";
            write(system);
        }
    }

    // A prompt and a plain answer: about a kilobyte, for sessions that must stay small.
    void short_turn() {
        write(entry("user", {{"role", "user"}, {"content", text_.prose(1 + text_.pick(3))}}));
        write(entry("assistant", assistant_message({{{"type", "text"}, {"text", text_.prose(1 + text_.pick(3))}}})));
    }

    void line(ordered_json value) { write(std::move(value)); }
    ordered_json assistant_text(std::size_t sentences) {
        return entry("assistant", assistant_message({{{"type", "text"}, {"text", text_.prose(sentences)}}}));
    }

private:
    ordered_json entry(std::string_view type, ordered_json message) {
        ordered_json line{{"parentUuid", parent_.empty() ? ordered_json() : ordered_json(parent_)},
                          {"isSidechain", false},
                          {"userType", "external"},
                          {"cwd", cwd_},
                          {"sessionId", session_id_},
                          {"version", "1.0.51"},
                          {"gitBranch", "main"},
                          {"type", type},
                          {"message", std::move(message)}};
        parent_ = text_.uuid();
        line["uuid"] = parent_;
        line["timestamp"] = timestamp(clock_ += 1 + static_cast<std::int64_t>(text_.pick(20)));
        return line;
    }

    ordered_json assistant_message(ordered_json content) {
        return {{"id", text_.id("msg_")},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-sonnet-4-20250514"},
                {"content", std::move(content)},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage",
                 {{"input_tokens", 4 + text_.pick(100)},
                  {"cache_creation_input_tokens", text_.pick(5000)},
                  {"cache_read_input_tokens", text_.pick(100000)},
                  {"output_tokens", 10 + text_.pick(900)},
                  {"service_tier", "standard"}}}};
    }

    void assistant_step() {
        if (text_.chance(0.4)) {
            ordered_json thinking = assistant_message(
                {{{"type", "thinking"}, {"thinking", text_.prose(2 + text_.pick(8))}, {"signature", text_.id("sig")}}});
            ordered_json line = entry("assistant", std::move(thinking));
            line["requestId"] = text_.id("req_");
            write(line);
        }
        const std::string tool_id = text_.id("toolu_");
        if (text_.chance(0.05)) {
            sub_agent(tool_id);
            return;
        }
        const std::string_view tool = kTools[text_.pick(kTools.size())];
        const std::string file = fmt::format("{}/src/{}.ts", cwd_, kWords[text_.pick(kWords.size())]);
        write(entry("assistant", assistant_message({{{"type", "tool_use"},
                                                     {"id", tool_id},
                                                     {"name", tool},
                                                     {"input", {{"file_path", file}, {"description", text_.words(4)}}}}})));
        const std::string output = text_.code(1 + text_.heavy_tail(40));
        ordered_json result = entry("user", {{"role", "user"},
                                             {"content", {{{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", output}}}}});
        // Claude Code repeats a read's output in its structured result.
        result["toolUseResult"] = tool == "Read" ? ordered_json{{"type", "text"},
                                                                {"file", {{"filePath", file}, {"content", output}, {"numLines", 40}}}}
                                                : ordered_json{{"stdout", output.substr(0, 200)}, {"stderr", ""}, {"interrupted", false}};
        write(result);
    }

    // A Task call whose sub-agent writes a side transcript, beside the session (older versions)
    // or in <session>/subagents/ (current ones).
    void sub_agent(const std::string& tool_id) {
        write(entry("assistant", assistant_message({{{"type", "tool_use"},
                                                     {"id", tool_id},
                                                     {"name", "Task"},
                                                     {"input", {{"description", text_.words(3)}, {"prompt", text_.prose(2)}}}}})));
        const std::string agent = fmt::format("{:08x}", text_.pick(0xffffffff));
        const Path side = text_.chance(0.5) ? project_dir_ / ("agent-" + agent + ".jsonl")
                                            : project_dir_ / session_id_ / "subagents" / ("agent-" + agent + ".jsonl");
        std::filesystem::create_directories(side.parent_path());
        std::ofstream side_out(side, std::ios::binary);
        const std::size_t lines = 5 + text_.pick(35);
        for (std::size_t i = 0; i < lines; ++i) {
            ordered_json line = assistant_text(1 + text_.pick(6));
            line["isSidechain"] = true;
            line["agentId"] = agent;
            const std::string dumped = line.dump();
            side_out << dumped << '\n';
            bytes_ += dumped.size() + 1;
        }
        const std::string summary = text_.prose(3);
        ordered_json result = entry(
            "user", {{"role", "user"},
                     {"content", {{{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", {{{"type", "text"}, {"text", summary}}}}}}}});
        result["toolUseResult"] = {{"status", "completed"},
                                   {"prompt", text_.prose(1)},
                                   {"agentId", agent},
                                   {"content", {{{"type", "text"}, {"text", summary}}}},
                                   {"totalDurationMs", 1000 + text_.pick(60000)},
                                   {"totalTokens", text_.pick(50000)},
                                   {"totalToolUseCount", text_.pick(30)}};
        write(result);
    }

    void write(const ordered_json& value) {
        const std::string dumped = value.dump();
        out_ << dumped << '\n';
        bytes_ += dumped.size() + 1;
    }

    Text& text_;
    Path project_dir_;
    std::string cwd_;
    std::string session_id_;
    std::ofstream out_;
    std::string parent_;
    std::int64_t clock_ = 0;
    std::uint64_t bytes_ = 0;
};

// A project folder as Claude Code names it ("/home/u/work/x" -> "-home-u-work-x") and its
// working folder, which must exist for the session to be cached.
std::pair<Path, std::string> make_project(const Path& root, const std::string& name) {
    const Path cwd = root / "work" / name;
    std::filesystem::create_directories(cwd);
    std::string folder = cwd.string();
    std::replace(folder.begin(), folder.end(), '/', '-');
    const Path project = root / ".claude" / "projects" / folder;
    std::filesystem::create_directories(project);
    return {project, cwd.string()};
}

int generate(const Path& root, std::uint64_t megabytes) {
    Text text(20250601);
    constexpr std::size_t kProjects = 24;
    std::vector<std::pair<Path, std::string>> projects;
    for (std::size_t i = 0; i < kProjects; ++i) {
        projects.push_back(make_project(root, fmt::format("project-{:02d}-{}", i, kWords[i])));
    }
    std::uint64_t written = 0;
    std::size_t sessions = 0;
    while (written < megabytes * kMiB) {
        // A few busy projects hold most sessions.
        const std::size_t project = std::min(text.heavy_tail(4), kProjects - 1);
        SessionWriter session(text, projects[project].first, projects[project].second, text.uuid());
        const std::size_t turns = 1 + std::min<std::size_t>(text.heavy_tail(12), 400);
        for (std::size_t t = 0; t < turns && written + session.bytes() < megabytes * kMiB; ++t) {
            session.turn();
        }
        written += session.bytes();
        ++sessions;
    }
    fmt::print("sessions={} bytes={} projects={}\n", sessions, written, kProjects);
    return 0;
}

// A home of `count` sessions spread over a hundred projects, a few busy ones holding most.
// Small: each about 10 KB. Realistic: sizes drawn from a long tail with a median of 20 KB
// (log-normal, sigma 1.5, from 2 KB up to 8 MB): most sessions a few KB to a few hundred KB,
// a handful of several MB, about 50 KB on average.
int generate_home(const Path& root, std::string_view mix, std::size_t count) {
    Text text(20251216);
    constexpr std::size_t kProjects = 100;
    std::vector<std::pair<Path, std::string>> projects;
    for (std::size_t i = 0; i < kProjects; ++i) {
        projects.push_back(make_project(root, fmt::format("project-{:03d}-{}", i, kWords[i % kWords.size()])));
    }
    std::mt19937_64 sizes(count);
    std::lognormal_distribution<double> tail(std::log(20.0 * 1024), 1.5);
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t target =
            mix == "small" ? 10 * 1024 : std::clamp<std::uint64_t>(static_cast<std::uint64_t>(tail(sizes)), 2 * 1024, 8 * kMiB);
        const std::size_t project = std::min(text.heavy_tail(8), kProjects - 1);
        SessionWriter session(text, projects[project].first, projects[project].second, text.uuid());
        while (session.bytes() < target) {
            if (mix == "small") {
                session.short_turn();
            } else {
                session.turn();
            }
        }
        written += session.bytes();
    }
    fmt::print("sessions={} bytes={} projects={}\n", count, written, kProjects);
    return 0;
}

// ---- historical scan ---------------------------------------------------------------------

int scan(const Path& root, std::size_t workers) {
    setenv("HOME", root.c_str(), 1);
    return tessaroke::bench::timed_scan(workers, [&] { return tessaroke::providers::claude::scanner::scan_sessions_filtered(root / ".claude", std::nullopt); });
}

// Every transcript below the home's projects folder, side transcripts included: what the scan
// reads, in listing order.
int parse_only(const Path& root, std::size_t workers) {
    std::vector<Path> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(root / ".claude" / "projects", error);
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && it->path().extension() == ".jsonl") {
            files.push_back(it->path());
        }
    }
    if (error) {
        std::cerr << "cannot list the transcripts: " << error.message() << '\n';
        return 1;
    }
    return tessaroke::bench::timed_parse_only(files, workers);
}

// The same home scanned and recorded twice: the second time nothing changed.
int rescan(const Path& root) {
    return tessaroke::bench::timed_rescan(root, "claude-code", [&] { return tessaroke::providers::claude::scanner::scan_sessions_filtered(root / ".claude", std::nullopt); });
}

// The scan command's work without its window: the scan, then the rows, in a fresh database.
int record(const Path& root) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    if (!tessaroke::bench::open_database()) {
        return 1;
    }
    const double cpu_start = tessaroke::bench::cpu_seconds();
    const auto start = Clock::now();
    const auto sessions = tessaroke::providers::claude::scanner::scan_sessions_filtered(root / ".claude", std::nullopt);
    if (!sessions) {
        std::cerr << "scan failed: " << sessions.error() << '\n';
        return 1;
    }
    const auto scanned = Clock::now();
    const double scan_cpu = tessaroke::bench::cpu_seconds() - cpu_start;
    const auto recorded = tessaroke::providers::common::db_helpers::record_historical_sessions(
        "claude-code", *sessions, [](std::uint64_t) {}, [](const auto&, const std::string&) {});
    const auto end = Clock::now();
    const double cpu = tessaroke::bench::cpu_seconds() - cpu_start;
    tessaroke::database::reset_for_tests();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("sessions={} recorded={} seconds={:.6f} scan_seconds={:.6f} record_seconds={:.6f} cpu_seconds={:.6f} "
               "scan_cpu_seconds={:.6f} workers={} peak_rss_kb={}\n",
               sessions->size(), recorded.inserted, std::chrono::duration<double>(end - start).count(),
               std::chrono::duration<double>(scanned - start).count(),
               std::chrono::duration<double>(end - scanned).count(), cpu, scan_cpu,
               tessaroke::providers::common::historical_scan::worker_count(), usage.ru_maxrss);
    return recorded.unrecorded == 0 ? 0 : 1;
}

// ---- whole conversion --------------------------------------------------------------------

int convert(std::uint64_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-bench-XXXXXX").string();
    const Path root = ::mkdtemp(pattern.data());
    setenv("HOME", root.c_str(), 1);
    const auto [project, cwd] = make_project(root, "convert");
    Text text(megabytes);
    const std::string session_id = text.uuid();
    std::uint64_t bytes = 0;
    {
        SessionWriter session(text, project, cwd, session_id);
        while (session.bytes() < megabytes * kMiB) {
            session.turn();
        }
        bytes = session.bytes();
    }
    const Path transcript = project / (session_id + ".jsonl");
    constexpr int kRuns = 3;
    double best_read = 1e9;
    double best_convert = 1e9;
    double best_cpu = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        {
            std::ifstream in(transcript, std::ios::binary);
            std::string all(std::filesystem::file_size(transcript), '\0');
            in.read(all.data(), static_cast<std::streamsize>(all.size()));
        }
        best_read = std::min(best_read, std::chrono::duration<double>(Clock::now() - start).count());
        const double cpu_start = tessaroke::bench::cpu_seconds();
        start = Clock::now();
        const auto written = tessaroke::providers::claude::converter_utils::convert_to_canonical_file(
            transcript, session_id, std::nullopt);
        best_convert = std::min(best_convert, std::chrono::duration<double>(Clock::now() - start).count());
        best_cpu = std::min(best_cpu, tessaroke::bench::cpu_seconds() - cpu_start);
        if (!written) {
            std::cerr << "conversion failed: " << written.error() << '\n';
            return 1;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    fmt::print("megabytes={} transcript_bytes={} seconds={:.6f} cpu_seconds={:.6f} read_seconds={:.6f}\n", megabytes,
               bytes, best_convert, best_cpu, best_read);
    return 0;
}

// ---- append to event ---------------------------------------------------------------------


std::optional<std::int64_t> recorded_size(const std::string& session_id) {
    auto size = tessaroke::database::with_connection_mut(
        [&](tessaroke::database::Connection& connection) -> tessaroke::Result<std::optional<std::int64_t>> {
            auto statement = TRY(connection.prepare("SELECT file_size FROM agent_sessions WHERE session_id = ?"));
            TRY(statement.bind_all({session_id}));
            if (!TRY(statement.step())) {
                return std::nullopt;
            }
            return TRY(statement.integer(0));
        });
    return size ? *size : std::nullopt;
}

// Waits until the session's row records `size`; the time it showed, or nothing after a long wait.
std::optional<Clock::time_point> row_shows(const std::string& session_id, std::uint64_t size) {
    const auto until = Clock::now() + 120s;
    while (Clock::now() < until) {
        if (recorded_size(session_id) == static_cast<std::int64_t>(size)) {
            return Clock::now();
        }
        std::this_thread::sleep_for(50us);
    }
    return std::nullopt;
}

// `unchanged`: a watcher before the one measured recorded the session, which its start-up pass
// then finds unchanged; the first change comes once it has read that session again.
int latency_for(std::uint64_t megabytes, bool unchanged = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-bench-XXXXXX").string();
    const Path root = ::mkdtemp(pattern.data());
    setenv("HOME", root.c_str(), 1);
    // Every location below the fresh home: the database must never be the user's own.
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    if (!tessaroke::bench::open_database()) {
        return 1;
    }
    const auto [project, cwd] = make_project(root, "latency");

    Text text(megabytes);
    const std::string session_id = text.uuid();
    SessionWriter session(text, project, cwd, session_id);
    while (session.bytes() < megabytes * kMiB) {
        session.turn();
    }
    // Whole on disk before the watcher starts; the appends below go after its last line.
    session.flush();
    const Path transcript = project / (session_id + ".jsonl");

    tessaroke::config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = "~/.claude";
    if (auto saved = tessaroke::config::save_provider_config("claude-code", config); !saved) {
        std::cerr << saved.error() << '\n';
        return 1;
    }
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    const tessaroke::shutdown::ShutdownCoordinator shutdown;
    std::jthread recorder =
        tessaroke::events::handlers::DatabaseEventHandler::start({bus, shutdown});
    if (unchanged && !tessaroke::bench::record_with_a_first_watcher([&] { return tessaroke::providers::claude::watcher::ClaudeWatcher::create({}, nullptr, bus); }, session_id)) {
        return 1;
    }
    auto watcher = tessaroke::providers::claude::watcher::ClaudeWatcher::create({}, nullptr, bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }

    // The start-up pass converts and records the transcript the watcher found; the first
    // change is made once that row is there, as a session that goes on after a start is.
    if (!tessaroke::bench::wait_for_row(session_id)) {
        return 1;
    }
    if (unchanged && !tessaroke::bench::wait_for_rebuilt("claude-code")) {
        return 1;
    }

    // Reading the whole transcript once: what a conversion of every change would cost at least.
    const auto read_start = Clock::now();
    {
        std::ifstream in(transcript, std::ios::binary);
        std::string all(std::filesystem::file_size(transcript), '\0');
        in.read(all.data(), static_cast<std::streamsize>(all.size()));
    }
    const double read_ms = std::chrono::duration<double, std::milli>(Clock::now() - read_start).count();

    // The first change after the start-up pass, then the ones after it.
    const std::string line = session.assistant_text(3).dump() + "\n";
    auto append = [&] {
        std::ofstream out(transcript, std::ios::binary | std::ios::app);
        out << line;
    };
    const auto first_wall = std::chrono::system_clock::now();
    append();
    auto first = next_event(events, 0);
    if (!first) {
        std::cerr << "no event for the first change\n";
        return 1;
    }
    const double first_ms = std::chrono::duration<double, std::milli>(first->timestamp - first_wall).count();
    std::uint64_t size = std::get<tessaroke::events::types::SessionUpdated>(first->payload).file_size;
    if (!row_shows(session_id, size)) {
        std::cerr << "no row for the first change\n";
        return 1;
    }

    constexpr int kAppends = 25;
    std::vector<double> samples;
    std::vector<double> row_samples;
    for (int i = 0; i < kAppends; ++i) {
        std::this_thread::sleep_for(20ms);  // one change at a time, not a burst
        const auto wall = std::chrono::system_clock::now();
        const auto steady = Clock::now();
        append();
        auto event = next_event(events, size);
        if (!event) {
            std::cerr << "no event for an append\n";
            return 1;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(event->timestamp - wall).count());
        size = std::get<tessaroke::events::types::SessionUpdated>(event->payload).file_size;
        const auto recorded = row_shows(session_id, size);
        if (!recorded) {
            std::cerr << "no row update for an append\n";
            return 1;
        }
        row_samples.push_back(std::chrono::duration<double, std::milli>(*recorded - steady).count());
    }
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(30s);
    recorder.request_stop();
    recorder.join();
    tessaroke::database::reset_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);

    fmt::print(
        "megabytes={} transcript_bytes={} first_ms={:.3f} read_ms={:.3f} median_ms={:.3f} p90_ms={:.3f} "
        "row_median_ms={:.3f} row_p90_ms={:.3f}\n",
        megabytes, session.bytes(), first_ms, read_ms, median(samples), percentile(samples, 0.9), median(row_samples),
        percentile(row_samples, 0.9));
    return 0;
}

int usage() {
    std::cerr << "usage: tessaroke_bench generate <root> <megabytes> | generate <root> small|realistic <sessions> | "
                 "record <root> | scan <root> [workers] | parse-only <root> [workers] | rescan <root> | "
                 "convert <megabytes> | "
                 "latency <megabytes>... | latency-unchanged <megabytes>...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tessaroke::common::tune_allocator();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "generate" && (args[2] == "small" || args[2] == "realistic")) {
        return generate_home(args[1], args[2], std::stoull(args[3]));
    }
    if (args.size() == 2 && args[0] == "record") {
        return record(args[1]);
    }
    if (args.size() == 3 && args[0] == "generate") {
        return generate(args[1], std::stoull(args[2]));
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "scan") {
        return scan(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "parse-only") {
        return parse_only(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
    }
    if (args.size() == 2 && args[0] == "rescan") {
        return rescan(args[1]);
    }
    if (args.size() == 2 && args[0] == "convert") {
        return convert(std::stoull(args[1]));
    }
    if (args.size() >= 2 && (args[0] == "latency" || args[0] == "latency-unchanged")) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (const int status = latency_for(std::stoull(args[i]), args[0] == "latency-unchanged"); status != 0) {
                return status;
            }
        }
        return 0;
    }
    return usage();
}
