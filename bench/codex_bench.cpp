// Benchmarks of the Codex provider on generated Codex homes.
//
//   tessaroke_codex_bench generate <root> <megabytes>  <root>/.codex: months of day folders of
//                                                      rollouts with tool calls, token re-emits,
//                                                      multi-MB compactions, some compressed
//   tessaroke_codex_bench scan <root> [workers]        the historical scan of that home
//   tessaroke_codex_bench rescan <root>  the scan and its rows twice in a fresh database, HOME=<root>
//   tessaroke_codex_bench parse-only <root> [workers]  the floor: the rollouts the scan reads, each
//                                                      read (decompressed) and parsed, nothing written
//   tessaroke_codex_bench write-floor <root> [workers] the other floor: the canonical files a scan
//                                                      of the home writes, written again alone
//   tessaroke_codex_bench latency <megabytes>...       append to a rollout of that size until
//                                                      its session event arrives, from the poll
//                                                      that sees the append
//   tessaroke_codex_bench idle <root>                  the poll passes over the unchanged sessions
//   tessaroke_codex_bench watch <root> <seconds>       the Codex watcher of that home (HOME=<root>)
//                                                      running idle that long, for a tracer to
//                                                      attach to: `strace -f -c -p <pid>`
//
// Output lines are "key=value" pairs for bench/run to format.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>
#include <time.h>
#include <zstd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/allocator.h"
#include "common/files.h"
#include "events/bus.h"
#include "fswatch/fswatch.h"
#include "providers/codex/converter_utils.h"
#include "providers/codex/rollout_file.h"
#include "providers/codex/scanner.h"
#include "providers/codex/watcher.h"
#include "config/provider_config.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"

namespace {

using tessaroke::bench::percentile;

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

class Rng {
public:
    explicit Rng(std::uint64_t seed) : rng_(seed) {}
    std::size_t pick(std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::string words(std::size_t count) {
        static constexpr std::string_view kWords[] = {"the", "build", "test", "fix", "file", "error", "value",
                                                      "parse", "module", "cache", "index", "query", "retry", "now"};
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += (i ? " " : "") + std::string(kWords[pick(std::size(kWords))]);
        }
        return out;
    }
    std::string uuid() {
        const std::uint64_t a = rng_(), b = rng_();
        return fmt::format("{:08x}-{:04x}-7{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                           0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
    }

private:
    std::mt19937_64 rng_;
};

std::string stamp(std::int64_t millis) {
    const auto time = std::chrono::sys_seconds(std::chrono::seconds(millis / 1000));
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", time, static_cast<int>(millis % 1000));
}

// One rollout written the way Codex writes it: an envelope per line, many lines per instant.
class Rollout {
public:
    Rollout(Rng& rng, const Path& file, std::string id, std::string cwd, std::int64_t start_ms, bool header = true)
        : rng_(rng), out_(file, std::ios::binary | std::ios::app), id_(std::move(id)), now_(start_ms) {
        if (!header) {
            return;
        }
        line("session_meta", {{"id", id_}, {"timestamp", stamp(now_)}, {"cwd", cwd}, {"originator", "codex_cli_rs"},
                              {"cli_version", "0.44.0"}, {"source", "cli"},
                              {"base_instructions", {{"text", rng_.words(3000)}}}, {"git", {{"branch", "main"}}}});
        line("turn_context", {{"cwd", cwd}, {"approval_policy", "on-request"}, {"model", "gpt-5-codex"}});
    }

    std::uint64_t bytes() const { return bytes_; }

    void turn(bool compact) {
        now_ += 1000 + static_cast<std::int64_t>(rng_.pick(60000));
        item({{"type", "message"}, {"role", "user"}, {"content", json::array({{{"type", "input_text"}, {"text", rng_.words(20)}}})}});
        line("event_msg", {{"type", "user_message"}, {"message", rng_.words(20)}});
        const std::size_t steps = 1 + rng_.pick(8);
        for (std::size_t step = 0; step < steps; ++step) {
            item({{"type", "reasoning"}, {"summary", json::array({{{"type", "summary_text"}, {"text", rng_.words(15)}}})},
                  {"encrypted_content", std::string(2000 + rng_.pick(4000), 'A')}});
            const std::string call = fmt::format("call_{}", calls_++);
            if (rng_.chance(0.3)) {
                item({{"type", "custom_tool_call"}, {"call_id", call}, {"name", "apply_patch"},
                      {"input", "*** Begin Patch\n*** Update File: a.ts\n-" + rng_.words(30) + "\n+" + rng_.words(30) + "\n*** End Patch"}});
                item({{"type", "custom_tool_call_output"}, {"call_id", call}, {"output", "{\"output\":\"Success.\"}"}});
            } else {
                item({{"type", "function_call"}, {"name", "shell"}, {"call_id", call},
                      {"arguments", json{{"command", json::array({"rg", rng_.words(2)})}}.dump()}});
                item({{"type", "function_call_output"}, {"call_id", call}, {"output", rng_.words(50 + rng_.pick(2000))}});
            }
            total_ += 1000 + rng_.pick(5000);
            // Most token counts repeat the running total unchanged.
            for (std::size_t i = 0, n = 1 + rng_.pick(3); i < n; ++i) {
                line("event_msg", {{"type", "token_count"},
                                   {"info", {{"total_token_usage", {{"input_tokens", total_}, {"cached_input_tokens", total_ / 2}}},
                                             {"last_token_usage", {{"input_tokens", 3000}, {"cached_input_tokens", 1500}, {"output_tokens", 200}}}}}});
            }
        }
        item({{"type", "message"}, {"role", "assistant"}, {"content", json::array({{{"type", "output_text"}, {"text", rng_.words(40)}}})}});
        if (compact) {
            json history = json::array();
            for (int i = 0; i < 600; ++i) {
                history.push_back({{"type", "message"}, {"role", "user"}, {"content", json::array({{{"type", "input_text"}, {"text", rng_.words(600)}}})}});
            }
            line("compacted", {{"message", rng_.words(200)}, {"replacement_history", std::move(history)}});
        }
    }

private:
    void item(json payload) { line("response_item", std::move(payload)); }
    void line(std::string_view type, json payload) {
        // A burst shares the millisecond now and then.
        if (!rng_.chance(0.3)) {
            now_ += 1 + static_cast<std::int64_t>(rng_.pick(400));
        }
        const std::string text = json{{"timestamp", stamp(now_)}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
        out_ << text;
        bytes_ += text.size();
    }

    Rng& rng_;
    std::ofstream out_;
    std::string id_;
    std::int64_t now_;
    std::uint64_t bytes_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t calls_ = 0;
};

void compress_in_place(const Path& plain) {
    const std::string text = tessaroke::common::read_regular_file(plain).value_or("");
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
    std::ofstream(plain.string() + ".zst", std::ios::binary) << packed;
    std::filesystem::remove(plain);
}

int generate(const Path& root, std::uint64_t megabytes) {
    Rng rng(42);
    const std::vector<std::string> projects{"shop", "api", "docs", "infra", "mobile"};
    for (const auto& name : projects) {
        std::filesystem::create_directories(root / "work" / name);
    }
    std::uint64_t written = 0, sessions = 0, compressed = 0;
    std::int64_t day_ms = 1735689600000;  // 2025-01-01
    while (written < megabytes * kMiB) {
        day_ms += 86400000LL * static_cast<std::int64_t>(1 + rng.pick(2));
        const std::string day = stamp(day_ms).substr(0, 10);
        const Path folder = root / ".codex/sessions" / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2);
        std::filesystem::create_directories(folder);
        const std::string id = rng.uuid();
        const Path file = folder / fmt::format("rollout-{}T10-00-00-{}.jsonl", day, id);
        const std::string cwd = (root / "work" / projects[rng.pick(projects.size())]).string();
        std::uint64_t bytes = 0;
        {
            Rollout rollout(rng, file, id, cwd, day_ms + 36000000);
            for (std::size_t turns = 2 + rng.pick(40), t = 0; t < turns; ++t) {
                rollout.turn(rng.chance(0.02));
            }
            bytes = rollout.bytes();
        }
        written += bytes;
        ++sessions;
        // Older sessions idle for a week are compressed by Codex.
        if (rng.chance(0.2)) {
            compress_in_place(file);
            ++compressed;
        }
    }
    fmt::print("sessions={} bytes={} compressed={}\n", sessions, written, compressed);
    return 0;
}

int scan(const Path& root, std::size_t workers) {
    setenv("HOME", root.c_str(), 1);
    return tessaroke::bench::timed_scan(workers, [&] { return tessaroke::providers::codex::scanner::scan_sessions_filtered(root / ".codex", std::nullopt); });
}

// A rollout's text, decompressed when Codex compressed it.
std::optional<simdjson::padded_string> load_rollout(const Path& file) {
    if (!tessaroke::providers::codex::rollout_file::is_compressed(file)) {
        auto read = simdjson::padded_string::load(file.string());
        return read.error() ? std::nullopt : std::optional(std::move(read).value_unsafe());
    }
    const auto packed = tessaroke::common::read_regular_file(file);
    if (!packed) {
        return std::nullopt;
    }
    // Straight into the padded buffer when the frame says its size, as the generator's do.
    if (const auto size = ZSTD_getFrameContentSize(packed->data(), packed->size());
        size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
        simdjson::padded_string text(size);
        const auto made = ZSTD_decompress(text.data(), size, packed->data(), packed->size());
        return ZSTD_isError(made) || made != size ? std::nullopt : std::optional(std::move(text));
    }
    // Else streamed, and copied once into a padded buffer.
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    std::string text;
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer in{packed->data(), packed->size(), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(stream.get(), &out, &in))) {
            return std::nullopt;
        }
        text.append(chunk.data(), out.pos);
    }
    return simdjson::padded_string(text);
}

int parse_only(const Path& root, std::size_t workers) {
    std::vector<Path> files;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        if (std::filesystem::exists(root / ".codex" / folder)) {
            (void)tessaroke::providers::codex::scanner::find_session_files(root / ".codex" / folder, files);
        }
    }
    return tessaroke::bench::timed_parse_only(files, workers, load_rollout);
}

// The canonical files a scan of the home writes (the scan untimed), written again alone.
int write_floor(const Path& root, std::size_t workers) {
    return tessaroke::bench::timed_write_floor(root, "codex", workers, [&] { return tessaroke::providers::codex::scanner::scan_sessions_filtered(root / ".codex", std::nullopt); });
}

// The same home scanned and recorded twice: the second time nothing changed.
int rescan(const Path& root) {
    return tessaroke::bench::timed_rescan(root, "codex", [&] { return tessaroke::providers::codex::scanner::scan_sessions_filtered(root / ".codex", std::nullopt); });
}

// What the watcher does once a poll has seen a change: convert what was appended, publish, and
// the subscriber receives.
int latency_for(std::uint64_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-codex-bench-XXXXXX").string();
    const Path root = ::mkdtemp(pattern.data());
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    std::filesystem::create_directories(root / "work/latency");
    Rng rng(megabytes);
    const std::string id = rng.uuid();
    const Path file = root / ".codex/sessions/2025/06/01" / fmt::format("rollout-2025-06-01T10-00-00-{}.jsonl", id);
    std::filesystem::create_directories(file.parent_path());
    {
        Rollout rollout(rng, file, id, (root / "work/latency").string(), 1748772000000);
        while (rollout.bytes() < megabytes * kMiB) {
            rollout.turn(false);
        }
    }
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    tessaroke::providers::codex::converter_utils::IncrementalConverter converter;
    const auto handle = [&]() -> bool {
        auto converted = converter.convert(file, id);
        if (!converted) {
            std::cerr << converted.error() << '\n';
            return false;
        }
        tessaroke::providers::common::canonical_sink::publish_session_updated(
            bus, "codex", {id, "latency", converted->path, converted->size});
        return std::holds_alternative<tessaroke::events::types::SessionEvent>(events.recv_for(60s));
    };
    auto start = Clock::now();
    const auto read = tessaroke::common::read_regular_file(file);
    const double read_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    if (!handle()) {
        return 1;
    }
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::vector<double> times;
    for (int i = 0; i < 25; ++i) {
        {
            // One more user message and its answer, as a poll sees them.
            Rollout more(rng, file, id, (root / "work/latency").string(), 1748772000000 + 1000 * i, false);
            more.turn(false);
        }
        start = Clock::now();
        if (!handle()) {
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    fmt::print("megabytes={} bytes={} median_ms={:.3f} p90_ms={:.3f} read_ms={:.1f} first_ms={:.1f}\n", megabytes,
               read ? read->size() : 0, percentile(times, 0.5), percentile(times, 0.9), read_ms, first_ms);
    std::filesystem::remove_all(root);
    return 0;
}

// The polling back end's pass over every file below the sessions folder, as each 2 s poll makes
// it: a watch takes the same snapshot on the caller's thread. The median of 9 passes, in wall
// time and in processor time.
int idle(const Path& root) {
    // The first pass lists every folder. Later ones, what the watcher pays every 2 s while
    // nothing changes, look again only at what those listings hold. They run on the watcher's
    // thread, so the process's processor time over many of them, in a process otherwise
    // asleep, gives one pass's cost.
    constexpr auto kInterval = std::chrono::milliseconds(50);
    constexpr int kPasses = 60;
    auto watcher = tessaroke::fswatch::Watcher::poll([](tessaroke::fswatch::Notification) {}, kInterval);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    const auto start = Clock::now();
    if (auto watched = watcher->watch(root / ".codex/sessions", tessaroke::fswatch::Recursion::Recursive); !watched) {
        std::cerr << watched.error() << '\n';
        return 1;
    }
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Folders changed in the last two seconds are listed again on every pass until they settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double cpu_start = tessaroke::bench::cpu_seconds();
    std::this_thread::sleep_for(kInterval * kPasses);
    const double cpu = tessaroke::bench::cpu_seconds() - cpu_start;
    fmt::print("first_pass_ms={:.3f} idle_pass_cpu_ms={:.3f}\n", first_ms, cpu * 1000 / kPasses);
    return 0;
}

// The whole watcher, as the application runs it, left idle: what it costs between changes is
// what a tracer attached to it sees. No database is open, so nothing is converted at its start.
int watch(const Path& root, std::uint64_t seconds) {
    setenv("HOME", root.c_str(), 1);
    tessaroke::config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = "~/.codex";
    config.project_selection = "ALL";
    if (auto saved = tessaroke::config::save_provider_config("codex", config); !saved) {
        std::cerr << saved.error() << '\n';
        return 1;
    }
    auto bus = tessaroke::events::bus::EventBus::create(100);
    if (!bus) {
        std::cerr << bus.error() << '\n';
        return 1;
    }
    auto watcher = tessaroke::providers::codex::watcher::CodexWatcher::create({}, nullptr, *bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    fmt::print("watching pid={}\n", ::getpid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    return finished(std::chrono::seconds(20)) ? 0 : 1;
}

int usage() {
    std::cerr << "usage: tessaroke_codex_bench generate <root> <megabytes> | scan <root> [workers] | rescan <root> | parse-only "
                 "<root> [workers] | write-floor <root> [workers] | latency <megabytes>... | idle <root> | watch <root> <seconds>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tessaroke::common::tune_allocator();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate") {
        return generate(args[1], std::stoull(args[2]));
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "scan") {
        return scan(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
    }
    if (args.size() == 2 && args[0] == "rescan") {
        return rescan(args[1]);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "write-floor") {
        return write_floor(args[1], args.size() == 3 ? std::stoul(args[2]) : 0);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "parse-only") {
        return parse_only(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
    }
    if (args.size() >= 2 && args[0] == "latency") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (const int status = latency_for(std::stoull(args[i])); status != 0) {
                return status;
            }
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "idle") {
        return idle(args[1]);
    }
    if (args.size() == 3 && args[0] == "watch") {
        return watch(args[1], std::stoull(args[2]));
    }
    return usage();
}
