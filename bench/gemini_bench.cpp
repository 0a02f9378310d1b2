// Benchmarks of the Gemini CLI provider on generated homes.
//
//   tessaroke_gemini_bench generate <root> <megabytes> [session KB]  a home: <root>/.gemini/tmp/<slug or
//                                                       hash>/chats/..., sessions of 2.1 MB by default
//   tessaroke_gemini_bench scan <root> [workers]        the historical scan of that home, HOME=<root>
//   tessaroke_gemini_bench rescan <root> [cold]  the scan and its rows twice in a fresh database,
//                                                       HOME=<root>; cold: the second as after a restart
//   tessaroke_gemini_bench parse-only <root> [workers]  the floor the scan is held against: the
//                                                       session files it reads, read and parsed
//   tessaroke_gemini_bench latency <megabytes>...       append to a session log of that size until its
//                                                       session event is published, in a fresh home
//   tessaroke_gemini_bench latency-unchanged <megabytes>...
//                                                       the same for a session the start-up pass found unchanged
//
// Output lines are "key=value" pairs for bench/run to format.

#include <algorithm>
#include <array>
#include <chrono>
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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/allocator.h"
#include "config/provider_config.h"
#include "events/bus.h"
#include "providers/common/historical_scan.h"
#include "providers/gemini/scanner.h"
#include "providers/gemini/utils.h"
#include "providers/gemini/watcher.h"

namespace {

using tessaroke::bench::median;

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kProjects = 24;

constexpr std::array<std::string_view, 24> kWords{
    "the",  "build", "test",   "function", "returns", "value", "error", "file",  "module", "update", "config", "parse",
    "read", "cache", "stream", "token",    "render",  "state", "check", "works", "then",   "fix",    "it",     "now"};

class Session {
public:
    Session(std::uint64_t seed, std::string folder) : rng_(seed), folder_(std::move(folder)) {
        id_ = fmt::format("{:08x}-7d4e-4c1a-9b2f-{:012x}", seed & 0xffffffffu, seed * 2654435761u % 0xffffffffffffu);
    }

    const std::string& id() const { return id_; }
    std::string file_stem() const { return "session-2026-06-01T08-00-" + id_.substr(0, 8); }

    json header() const {
        return {{"sessionId", id_},
                {"projectHash", tessaroke::providers::gemini::utils::project_hash_of(folder_)},
                {"startTime", time(0)},
                {"lastUpdated", time(0)},
                {"kind", "main"}};
    }

    // One turn: the prompt, the reply recorded twice (tokens first, then with its tool calls),
    // and now and then a rewind of the last prompt.
    std::vector<json> turn() {
        ++turns_;
        std::vector<json> records;
        const std::string user_id = fmt::format("u{}", turns_);
        records.push_back({{"id", user_id},
                           {"timestamp", time(turns_ * 10)},
                           {"type", "user"},
                           {"content", json::array({{{"text", words(12) + " in " + folder_ + "/src/main.ts"}}})}});
        json reply{
            {"id", fmt::format("g{}", turns_)},
            {"timestamp", time(turns_ * 10 + 2)},
            {"type", "gemini"},
            {"content", words(60)},
            {"thoughts",
             json::array(
                 {{{"subject", "Planning"}, {"description", words(30)}, {"timestamp", time(turns_ * 10 + 1)}}})},
            {"tokens",
             {{"input", 9000}, {"output", 120}, {"cached", 4000}, {"thoughts", 30}, {"tool", 0}, {"total", 9150}}},
            {"model", "gemini-3-pro-preview"}};
        records.push_back(reply);
        json calls = json::array();
        for (int i = 0; i < 2; ++i) {
            const std::string call_id = fmt::format("read_file__{}_{}", turns_, i);
            calls.push_back(
                {{"id", call_id},
                 {"name", "read_file"},
                 {"args", {{"file_path", folder_ + "/src/" + words(1) + ".ts"}}},
                 {"result",
                  json::array({{{"functionResponse",
                                 {{"id", call_id}, {"name", "read_file"}, {"response", {{"output", words(200)}}}}}}})},
                 {"status", "success"},
                 {"timestamp", time(turns_ * 10 + 3)}});
        }
        reply["toolCalls"] = std::move(calls);
        records.push_back(std::move(reply));
        records.push_back({{"$set", {{"lastUpdated", time(turns_ * 10 + 4)}}}});
        if (turns_ % 7 == 0) {
            records.push_back({{"$rewindTo", user_id}});
        }
        return records;
    }

private:
    static std::string time(std::uint64_t seconds) {
        return fmt::format("2026-06-01T{:02}:{:02}:{:02}.000Z", 8 + seconds / 3600 % 12, seconds / 60 % 60,
                           seconds % 60);
    }

    std::string words(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += i > 0 ? " " : "";
            out += kWords[rng_() % kWords.size()];
        }
        return out;
    }

    std::mt19937_64 rng_;
    std::string folder_;
    std::string id_;
    std::uint64_t turns_ = 0;
};

std::string lines_of(const std::vector<json>& records) {
    std::string out;
    for (const auto& record : records) {
        out += record.dump() + "\n";
    }
    return out;
}

// Half the projects are slug folders with their recorded root, half legacy hash folders; one
// session in eight is a legacy document. Sessions of about 2.1 MB: 211 MB make a home of 98.
int generate(const Path& root, std::uint64_t megabytes, std::uint64_t per_session = 21 * kMiB / 10) {
    const Path tmp = root / ".gemini" / "tmp";
    json registry{{"projects", json::object()}};
    std::uint64_t written = 0;
    std::size_t sessions = 0;
    while (written < megabytes * kMiB) {
        const std::size_t project = sessions % kProjects;
        // Working folders exist, as the cache places a transcript by its folder's project.
        const std::string folder = (root / "work" / fmt::format("project-{}", project)).string();
        std::filesystem::create_directories(folder);
        const bool slug = project % 2 == 0;
        const std::string name =
            slug ? fmt::format("project-{}", project) : tessaroke::providers::gemini::utils::project_hash_of(folder);
        const Path chats = tmp / name / "chats";
        std::filesystem::create_directories(chats);
        if (slug) {
            std::ofstream(tmp / name / ".project_root") << folder;
            registry["projects"][folder] = name;
        }
        Session session(sessions + 1, folder);
        const bool legacy = sessions % 8 == 7;
        std::uint64_t bytes = 0;
        std::vector<json> records{session.header()};
        std::string text = lines_of(records);
        json messages = json::array();
        while (bytes < per_session) {
            for (auto& record : session.turn()) {
                if (legacy) {
                    if (record.contains("id")) {
                        messages.push_back(std::move(record));
                    }
                } else {
                    const std::string line = record.dump() + "\n";
                    bytes += line.size();
                    text += line;
                }
            }
            if (legacy) {
                bytes = messages.dump().size();
            }
        }
        if (legacy) {
            json document = session.header();
            document["messages"] = std::move(messages);
            text = document.dump(2);
        }
        std::ofstream(chats / (session.file_stem() + (legacy ? ".json" : ".jsonl")), std::ios::binary) << text;
        written += text.size();
        ++sessions;
    }
    std::ofstream(root / ".gemini" / "projects.json") << registry.dump(2);
    fmt::print("sessions={} bytes={} projects={}\n", sessions, written, std::min(sessions, kProjects));
    return 0;
}

int scan(const Path& root, std::size_t workers) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);  // where the scan keeps legacy documents' hashes
    return tessaroke::bench::timed_scan(workers, [&] { return tessaroke::providers::gemini::scanner::scan_sessions_filtered(root / ".gemini", std::nullopt); });
}

// The session files the scan reads (sub-agent logs included), each read and parsed, nothing more.
int parse_only(const Path& root, std::size_t workers) {
    namespace utils = tessaroke::providers::gemini::utils;
    std::vector<Path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root / ".gemini" / "tmp", error), end; !error && it != end;
         it.increment(error)) {
        for (auto& file : utils::session_files(it->path() / "chats")) {
            const std::string agents = utils::file_name_of_id(file.stem().string());
            for (auto& agent : utils::sub_agent_files(file.parent_path() / agents)) {
                files.push_back(std::move(agent));
            }
            files.push_back(std::move(file));
        }
    }
    return tessaroke::bench::timed_parse_only(files, workers);
}

// The same home scanned and recorded twice: the second time nothing changed. `cold`: the second
// knows nothing the first converted, as the first scan after a restart.
int rescan(const Path& root, bool cold) {
    return tessaroke::bench::timed_rescan(root, "gemini-code", [&] {
        if (cold) {
            tessaroke::providers::gemini::scanner::forget_converted_hashes();
        }
        return tessaroke::providers::gemini::scanner::scan_sessions_filtered(root / ".gemini", std::nullopt);
    });
}

// The next session event; every append is announced once, whatever the size it leaves (a
// rewind may leave the transcript as long as before). The wait is long enough for a whole
// conversion of the largest log, so a slow one is measured rather than missed.
std::optional<tessaroke::events::types::SessionEvent> next_event(tessaroke::events::bus::EventReceiver& events) {
    auto received = events.recv_for(120s);
    if (auto* event = std::get_if<tessaroke::events::types::SessionEvent>(&received)) {
        return *event;
    }
    return std::nullopt;
}

// `unchanged`: a watcher before the one measured recorded the session, which its start-up pass
// then finds unchanged; the first change comes once it has read that session again.
int latency_for(std::uint64_t megabytes, bool unchanged = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-gemini-bench-XXXXXX").string();
    const Path root = ::mkdtemp(pattern.data());
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    if (!tessaroke::bench::open_database()) {
        return 1;
    }
    const std::string folder = (root / "work" / "latency").string();
    std::filesystem::create_directories(folder);
    const Path chats = root / ".gemini" / "tmp" / "latency" / "chats";
    std::filesystem::create_directories(chats);
    std::ofstream(chats.parent_path() / ".project_root") << folder;

    Session session(megabytes + 1000, folder);
    const Path log = chats / (session.file_stem() + ".jsonl");
    std::uint64_t bytes = 0;
    {
        std::ofstream out(log, std::ios::binary);
        std::string text = lines_of({session.header()});
        while (text.size() < megabytes * kMiB) {
            text += lines_of(session.turn());
        }
        bytes = text.size();
        out << text;
    }
    tessaroke::config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = "~/.gemini";
    config.project_selection = "SELECTED";
    config.selected_projects = {"latency"};  // what the start-up pass scans
    if (auto saved = tessaroke::config::save_provider_config("gemini-code", config); !saved) {
        std::cerr << saved.error() << '\n';
        return 1;
    }
    const std::uint64_t idle_kb = tessaroke::bench::resident_kb();
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    if (unchanged && !tessaroke::bench::record_with_a_first_watcher([&] { return tessaroke::providers::gemini::watcher::GeminiWatcher::create({"latency"}, nullptr, bus); }, session.id())) {
        return 1;
    }
    auto watcher = tessaroke::providers::gemini::watcher::GeminiWatcher::create({"latency"}, nullptr, bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    // The watcher's thread logs into the home: it ends before the home goes, on every way out.
    const auto finished = (*watcher)->finished_waiter();
    const auto release = [&] {
        watcher->reset();
        finished(30s);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    };
    const auto read_start = Clock::now();
    {
        std::ifstream in(log, std::ios::binary);
        std::string all(std::filesystem::file_size(log), '\0');
        in.read(all.data(), static_cast<std::streamsize>(all.size()));
    }
    const double read_ms = std::chrono::duration<double, std::milli>(Clock::now() - read_start).count();

    // The start-up pass converts and records the log first, under the id the log names; the
    // first append comes after it.
    if (!tessaroke::bench::wait_for_row(session.id())) {
        std::cerr << "the provider log says:\n" << std::ifstream(root / ".tessaroke" / "logs" / "gemini-code.log").rdbuf();
        release();
        return 1;
    }
    if (unchanged && !tessaroke::bench::wait_for_rebuilt("gemini-code")) {
        release();
        return 1;
    }
    // The first append after the start-up pass, then as many more as the live session goes on.
    constexpr int kAppends = 20;
    std::optional<double> first_ms;
    std::vector<double> samples;
    for (int i = 0; i <= kAppends; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::string line = lines_of(session.turn());
        const auto wall = std::chrono::system_clock::now();
        std::ofstream(log, std::ios::binary | std::ios::app) << line;
        auto event = next_event(events);
        if (!event) {
            std::cerr << "no event for an append; the provider log says:\n"
                      << std::ifstream(root / ".tessaroke" / "logs" / "gemini-code.log").rdbuf();
            release();
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(event->timestamp - wall).count();
        if (first_ms) {
            samples.push_back(ms);
        } else {
            first_ms = ms;
        }
    }
    const std::uint64_t live_kb = tessaroke::bench::resident_kb();
    release();
    tessaroke::database::reset_for_tests();
    fmt::print("megabytes={} log_bytes={} read_ms={:.3f} first_ms={:.3f} median_ms={:.3f} idle_rss_kb={} rss_kb={}\n",
               megabytes, bytes, read_ms, *first_ms, median(samples), idle_kb, live_kb);
    return 0;
}

int usage() {
    std::cerr << "usage: tessaroke_gemini_bench generate <root> <megabytes> [session KB] | scan <root> [workers] | rescan <root> [cold] | "
                 "parse-only <root> [workers] | latency <megabytes>... | latency-unchanged <megabytes>...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tessaroke::common::tune_allocator();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "generate") {
        return args.size() == 3 ? generate(args[1], std::stoull(args[2]))
                                : generate(args[1], std::stoull(args[2]), std::stoull(args[3]) * 1024);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "scan") {
        return scan(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
    }
    if ((args.size() == 2 || (args.size() == 3 && args[2] == "cold")) && args[0] == "rescan") {
        return rescan(args[1], args.size() == 3);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "parse-only") {
        return parse_only(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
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
