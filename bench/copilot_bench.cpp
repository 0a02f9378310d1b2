// Benchmarks of the GitHub Copilot CLI provider on generated homes.
//
//   tessaroke_copilot_bench generate <root> <megabytes>  a Copilot home: <root>/.copilot with
//                                                        sessions in both layouts, working
//                                                        folders under <root>/src
//   tessaroke_copilot_bench scan <root> [workers]        the historical scan of it, HOME=<root>
//   tessaroke_copilot_bench rescan <root>  the scan and its rows twice in a fresh database, HOME=<root>
//   tessaroke_copilot_bench parse-only <root> [workers]  the floor: the event logs the scan reads,
//                                                        each read and parsed, nothing written
//   tessaroke_copilot_bench write-floor <root> [workers] the other floor: the canonical files a scan
//                                                        of the home writes, written again alone
//   tessaroke_copilot_bench latency <megabytes>...       append an event to a log of that size
//                                                        until its session event is published
//   tessaroke_copilot_bench latency-unchanged <megabytes>...
//                                                        the same for a session the start-up pass found unchanged
//   tessaroke_copilot_bench convert <megabytes> [runs]   the whole conversion of such a log in pieces,
//                                                        its canonical text digested, not written
//
// Output lines are "key=value" pairs for bench/run to format.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/allocator.h"
#include "config/provider_config.h"
#include "events/bus.h"
#include "providers/common/historical_scan.h"
#include "common/files.h"
#include "providers/copilot/parser.h"
#include "providers/copilot/scanner.h"
#include "providers/copilot/watcher.h"

namespace {

using tessaroke::bench::median;
using tessaroke::bench::next_event;

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Writes one session's events: turns of a user message, an assistant message with reasoning,
// tool calls that succeed and fail, sub-agent work, and a shutdown per segment.
class SessionWriter {
public:
    SessionWriter(std::mt19937& random, std::string id, std::string cwd) : random_(random), id_(std::move(id)), cwd_(std::move(cwd)) {}

    std::string start() {
        return event("session.start",
                     json{{"sessionId", id_},
                          {"version", 1},
                          {"producer", "copilot-agent"},
                          {"copilotVersion", "1.0.62"},
                          {"startTime", time()},
                          {"selectedModel", "claude-sonnet-4.5"},
                          {"context", {{"cwd", cwd_}, {"gitRoot", cwd_}, {"branch", "main"}}}});
    }

    std::string turn() {
        std::string out = event("user.message", json{{"content", words(30)}});
        out += event("assistant.turn_start", json{{"turnId", std::to_string(turn_)}});
        const std::string call = fmt::format("toolu_{}_{}", id_.substr(0, 8), turn_);
        out += event("assistant.message",
                     json{{"messageId", fmt::format("m{}", turn_)},
                          {"content", words(80)},
                          {"model", "claude-sonnet-4.5"},
                          {"toolRequests", json::array({json{{"toolCallId", call}, {"name", "bash"},
                                                             {"arguments", {{"command", "npm test " + cwd_}}}}})},
                          {"reasoningText", words(40)},
                          {"outputTokens", 300}});
        out += event("tool.execution_start",
                     json{{"toolCallId", call}, {"toolName", "bash"}, {"arguments", {{"command", "npm test " + cwd_}}}});
        if (turn_ % 4 == 3) {
            out += event("tool.execution_complete",
                         json{{"toolCallId", call}, {"success", false}, {"error", {{"message", "exit code 1"}}}});
        } else {
            out += event("tool.execution_complete",
                         json{{"toolCallId", call}, {"success", true}, {"result", {{"content", words(200)}}}});
        }
        if (turn_ % 5 == 4) {
            out += event("subagent.started", json{{"toolCallId", call}, {"agentName", "explore"}}, "agent-1");
            out += event("assistant.message", json{{"messageId", "sub"}, {"content", words(60)}}, "agent-1");
        }
        out += event("assistant.turn_end", json{{"turnId", std::to_string(turn_)}});
        ++turn_;
        return out;
    }

    const std::string& id() const { return id_; }

    std::string shutdown() {
        return event("session.shutdown", json{{"shutdownType", "routine"}, {"totalApiDurationMs", 5400}});
    }

private:
    std::string event(const char* type, json data, const char* agent = nullptr) {
        json line{{"type", type}, {"id", fmt::format("{}-{}", id_.substr(0, 8), ++events_)}, {"timestamp", time()},
                  {"parentId", events_ > 1 ? json(fmt::format("{}-{}", id_.substr(0, 8), events_ - 1)) : json()}};
        if (agent) {
            line["agentId"] = agent;
        }
        line["data"] = std::move(data);
        return line.dump() + "\n";
    }
    std::string time() {
        seconds_ += 2;
        return fmt::format("2026-06-{:02}T{:02}:{:02}:{:02}.000Z", 1 + seconds_ / 86400 % 28, seconds_ / 3600 % 24,
                           seconds_ / 60 % 60, seconds_ % 60);
    }
    std::string words(int count) {
        static const char* kWords[] = {"the", "build", "test", "file", "error", "config", "module", "change",
                                       "async", "review", "branch", "parse", "value", "handler", "project", "fix"};
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += i ? " " : "";
            out += kWords[random_() % 16];
        }
        return out;
    }

    std::mt19937& random_;
    std::string id_;
    std::string cwd_;
    int turn_ = 0;
    int events_ = 0;
    std::int64_t seconds_ = 0;
};

std::string session_id(std::mt19937& random) {
    return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", random(), random() & 0xffff, random() & 0xfff,
                       random() & 0xfff, (std::uint64_t(random()) << 16) ^ random());
}

int generate(const Path& root, std::uint64_t megabytes) {
    std::mt19937 random(42);
    const Path sessions = root / ".copilot" / "session-state";
    std::filesystem::create_directories(sessions);
    std::ofstream(root / ".copilot" / "config.json")
        << "// User settings belong in settings.json.\n// This file is managed automatically.\n"
        << json{{"trustedFolders", json::array({(root / "src").string()})}}.dump();
    std::uint64_t written = 0;
    std::size_t count = 0;
    while (written < megabytes * kMiB) {
        const std::string id = session_id(random);
        const std::string cwd = (root / "src" / fmt::format("app{}", count % 12)).string();
        std::filesystem::create_directories(cwd);
        SessionWriter writer(random, id, cwd);
        // One in five in the older flat layout; sizes from a few KB to a few MB.
        const bool flat = count % 5 == 4;
        const Path log = flat ? sessions / (id + ".jsonl") : sessions / id / "events.jsonl";
        std::filesystem::create_directories(log.parent_path());
        std::ofstream out(log, std::ios::binary);
        std::string text = writer.start();
        const int turns = 4 + static_cast<int>(random() % (count % 17 == 0 ? 900 : 90));
        for (int t = 0; t < turns; ++t) {
            text += writer.turn();
        }
        text += writer.shutdown();
        out << text;
        if (!flat) {
            std::ofstream(log.parent_path() / "workspace.yaml") << "id: " << id << "\ncwd: " << cwd << "\nsummary_count: 0\n";
        }
        written += text.size();
        ++count;
    }
    fmt::print("sessions={} bytes={}\n", count, written);
    return 0;
}

int scan(const Path& root, std::size_t workers) {
    setenv("HOME", root.c_str(), 1);
    return tessaroke::bench::timed_scan(workers, [&] { return tessaroke::providers::copilot::scanner::scan_sessions_filtered(root / ".copilot", std::nullopt); });
}

int parse_only(const Path& root, std::size_t workers) {
    return tessaroke::bench::timed_parse_only(
        tessaroke::providers::copilot::scanner::find_event_logs(root / ".copilot" / "session-state"), workers);
}

// The canonical files a scan of the home writes (the scan untimed), written again alone.
int write_floor(const Path& root, std::size_t workers) {
    return tessaroke::bench::timed_write_floor(root, "github-copilot", workers, [&] { return tessaroke::providers::copilot::scanner::scan_sessions_filtered(root / ".copilot", std::nullopt); });
}

// The same home scanned and recorded twice: the second time nothing changed.
int rescan(const Path& root) {
    return tessaroke::bench::timed_rescan(root, "github-copilot", [&] { return tessaroke::providers::copilot::scanner::scan_sessions_filtered(root / ".copilot", std::nullopt); });
}

SessionWriter session_writer(const Path& root, std::mt19937& random) {
    const std::string id = session_id(random);
    const std::string cwd = (root / "src" / "app").string();
    std::filesystem::create_directories(cwd);
    return SessionWriter(random, id, cwd);
}

// One session's log of about `megabytes` under <root>/.copilot, its shutdown not yet written.
Path write_log(const Path& root, std::uint64_t megabytes, SessionWriter& writer) {
    const Path log = root / ".copilot" / "session-state" / writer.id() / "events.jsonl";
    std::filesystem::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    std::uint64_t bytes = 0;
    std::string chunk = writer.start();
    while (bytes < megabytes * kMiB) {
        out << chunk;
        bytes += chunk.size();
        chunk = writer.turn();
    }
    return log;
}

Path temporary_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-copilot-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// `unchanged`: a watcher before the one measured recorded the session, which its start-up pass
// then finds unchanged; the first change comes once it has read that session again.
int latency_for(std::uint64_t megabytes, bool unchanged = false) {
    const Path root = temporary_root();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    if (!tessaroke::bench::open_database()) {
        return 1;
    }
    std::mt19937 random(7);
    SessionWriter writer = session_writer(root, random);
    const Path log = write_log(root, megabytes, writer);
    tessaroke::config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = "~/.copilot";
    if (auto saved = tessaroke::config::save_provider_config("github-copilot", config); !saved) {
        std::cerr << saved.error() << '\n';
        return 1;
    }
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    if (unchanged && !tessaroke::bench::record_with_a_first_watcher([&] { return tessaroke::providers::copilot::watcher::CopilotWatcher::create({}, nullptr, bus); }, writer.id())) {
        return 1;
    }
    auto watcher = tessaroke::providers::copilot::watcher::CopilotWatcher::create({}, nullptr, bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    // The start-up pass converts and records the log first; the first change comes after it.
    if (!tessaroke::bench::wait_for_row(writer.id())) {
        return 1;
    }
    if (unchanged && !tessaroke::bench::wait_for_rebuilt("github-copilot")) {
        return 1;
    }
    const std::string line = writer.turn();
    auto append = [&] { std::ofstream(log, std::ios::binary | std::ios::app) << line; };
    const auto first_wall = std::chrono::system_clock::now();
    append();
    auto first = next_event(events, 0);
    if (!first) {
        std::cerr << "no event for the first change\n";
        return 1;
    }
    const double first_ms = std::chrono::duration<double, std::milli>(first->timestamp - first_wall).count();
    std::uint64_t size = std::get<tessaroke::events::types::SessionUpdated>(first->payload).file_size;
    std::vector<double> samples;
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(20ms);
        const auto wall = std::chrono::system_clock::now();
        append();
        auto event = next_event(events, size);
        if (!event) {
            std::cerr << "no event for an append\n";
            return 1;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(event->timestamp - wall).count());
        size = std::get<tessaroke::events::types::SessionUpdated>(event->payload).file_size;
    }
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(30s);
    tessaroke::database::reset_for_tests();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    fmt::print("megabytes={} first_ms={:.3f} median_ms={:.3f}\n", megabytes, first_ms, median(samples));
    return 0;
}

// The conversion alone, without the file it writes: the median of `runs`, the canonical bytes and
// a digest of them (FNV-1a), so that two builds can be compared for speed and for their lines.
int convert(std::uint64_t megabytes, int runs) {
    namespace parser = tessaroke::providers::copilot::parser;
    // A fixed folder, so that the lines and their digest are the same from run to run.
    const Path root = std::filesystem::temp_directory_path() / "tessaroke-copilot-convert-bench";
    std::filesystem::remove_all(root);
    if (!tessaroke::bench::open_database()) {
        return 1;
    }
    std::mt19937 random(7);
    SessionWriter writer = session_writer(root, random);
    const Path log = write_log(root, megabytes, writer);
    const parser::CopilotParser copilot(root / ".copilot");
    std::vector<double> samples;
    std::uint64_t bytes = 0;
    std::uint64_t digest = 0;
    for (int run = 0; run < runs; ++run) {
        auto opened = tessaroke::common::open_regular_file(log);
        if (!opened) {
            std::cerr << opened.error() << '\n';
            return 1;
        }
        digest = 14695981039346656037ULL;
        parser::CopilotParser::LineSink sink;
        sink.open = [](const parser::ParsedSession&) -> tessaroke::Result<bool> { return true; };
        double digesting = 0;  // the sink's own time, left out of the conversion's
        sink.write = [&](std::string_view text) -> tessaroke::Result<void> {
            const auto begun = Clock::now();
            for (const char c : text) {
                digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
            }
            digesting += std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
            return {};
        };
        std::size_t reported = 0;
        const auto start = Clock::now();
        auto streamed = copilot.convert_in_pieces(log, opened->fd, parser::Tail::TakeIfWhole, sink, reported);
        const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - digesting;
        if (!streamed || !*streamed) {
            std::cerr << "not converted in pieces" << (streamed ? "" : ": " + streamed.error()) << '\n';
            return 1;
        }
        samples.push_back(elapsed);
        bytes = (*streamed)->canonical_bytes;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    fmt::print("megabytes={} convert_ms={:.3f} canonical_bytes={} digest={:016x}\n", megabytes, median(samples), bytes,
               digest);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tessaroke::common::tune_allocator();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate") {
        return generate(args[1], std::stoull(args[2]));
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "scan") {
        return scan(args[1], args.size() == 3 ? std::stoul(args[2]) : 0);
    }
    if (args.size() == 2 && args[0] == "rescan") {
        return rescan(args[1]);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "write-floor") {
        return write_floor(args[1], args.size() == 3 ? std::stoul(args[2]) : 0);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "parse-only") {
        return parse_only(args[1], args.size() == 3 ? std::stoul(args[2]) : 0);
    }
    if (args.size() >= 2 && (args[0] == "latency" || args[0] == "latency-unchanged")) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (const int failed = latency_for(std::stoull(args[i]), args[0] == "latency-unchanged"); failed != 0) {
                return failed;
            }
        }
        return 0;
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "convert") {
        return convert(std::stoull(args[1]), args.size() == 3 ? std::stoi(args[2]) : 1);
    }
    std::cerr << "usage: tessaroke_copilot_bench generate <root> <megabytes> | scan <root> [workers] | rescan <root> | parse-only <root> [workers] | write-floor <root> [workers] | latency <megabytes>... | latency-unchanged <megabytes>... | convert <megabytes> [runs]\n";
    return 2;
}
