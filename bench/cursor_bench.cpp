// Benchmarks of the Cursor provider on generated chat stores.
//
//   tessaroke_cursor_bench generate <root> <megabytes> [chat KB]  chats as Cursor's CLI writes
//                                                       them under <root>/.cursor/chats: WAL, hex
//                                                       meta, JSON messages with tool calls,
//                                                       protobuf roots; 2 MB each by default
//   tessaroke_cursor_bench scan <root> [workers]        the historical scan of them, HOME=<root>
//   tessaroke_cursor_bench rescan <root>  the scan and its rows twice in a fresh database, HOME=<root>
//   tessaroke_cursor_bench parse-only <root> [workers]  the floor: every chat's blobs read through
//                                                       SQLite and each JSON one parsed, nothing
//                                                       converted or written
//   tessaroke_cursor_bench latency <megabytes>...       a commit to a chat store of that size
//                                                       until its session event is published
//
// Output lines are "key=value" pairs for bench/run to format.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "common/allocator.h"
#include "common/digest.h"
#include "bench_support.h"
#include "config/provider_config.h"
#include "events/bus.h"
#include "providers/common/historical_scan.h"
#include "providers/cursor/scanner.h"
#include "providers/cursor/watcher.h"
#include "sqlite/sqlite.h"

namespace {


using namespace std::chrono_literals;
using Path = std::filesystem::path;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kChatBytes = 2 * kMiB;

std::string varint(std::uint64_t value) {
    std::string out;
    for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
    return out + static_cast<char>(value);
}
std::string field(int number, const std::string& bytes) {
    return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string raw_id(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
std::string hex_of(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

// Words of plausible prose, so that the JSON and the canonical text are of realistic shape.
std::string prose(std::mt19937& random, std::size_t bytes) {
    static const std::vector<std::string> kWords{"the", "build", "test", "function", "returns", "value", "error",
                                                 "file", "module", "update", "config", "parse", "handler", "session"};
    std::string text;
    while (text.size() < bytes) {
        text += kWords[random() % kWords.size()];
        text += ' ';
    }
    return text;
}

std::string uuid_of(std::mt19937& random) {
    return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", random(), random() & 0xffff, random() & 0xfff,
                       random() & 0xfff, (static_cast<std::uint64_t>(random()) << 16) ^ random());
}

class Chat {
public:
    Chat(const Path& root, const std::string& cwd, const std::string& id) : id_(id), cwd_(cwd) {
        const Path folder = root / ".cursor" / "chats" / tessaroke::common::md5_hex(cwd) / id;
        std::filesystem::create_directories(folder);
        db_path_ = folder / "store.db";
        connection_.emplace(std::move(*tessaroke::sqlite::Connection::open(db_path_)));
        (void)connection_->execute_batch(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS blobs (id TEXT PRIMARY "
            "KEY, data BLOB); CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);");
        add(R"({"role":"system","content":"You are a coding agent."})");
        add(R"({"role":"user","content":"<user_info>\nOS: linux\nWorkspace Path: )" + cwd + R"(\n</user_info>"})");
    }

    // One exchange: a prompt, a reply with a tool call, the tool's output. Committed with a new root.
    void exchange(std::mt19937& random, std::size_t bytes) {
        (void)connection_->execute_batch("BEGIN IMMEDIATE");
        const std::string call = fmt::format("call_{}", messages_.size());
        add(R"({"role":"user","content":[{"type":"text","text":"<user_query>\n)" + prose(random, bytes / 8) +
            R"(\n</user_query>"}]})");
        add(R"({"role":"assistant","content":[{"type":"reasoning","text":")" + prose(random, bytes / 8) +
            R"("},{"type":"text","text":")" + prose(random, bytes / 4) + R"("},{"type":"tool-call","toolCallId":")" +
            call + R"(","toolName":"Shell","args":{"command":"make"}}]})");
        add(R"({"role":"tool","content":[{"type":"tool-result","toolCallId":")" + call +
            R"(","toolName":"Shell","result":")" + prose(random, bytes / 2) + R"("}]})");
        std::string root;
        for (const auto& id : messages_) root += field(1, raw_id(id));
        root += field(9, "file://" + cwd_);
        const std::string root_id = put(root);
        const std::string meta = R"({"agentId":")" + id_ + R"(","latestRootBlobId":")" + root_id +
                                 R"(","name":"Bench chat","mode":"default","createdAt":1781000000000})";
        (void)connection_->execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('0', ?)", {hex_of(meta)});
        (void)connection_->execute_batch("COMMIT");
        committed_at_ = Clock::now();
        written_ += bytes;
    }

    // When the last exchange's commit returned: from then on a reader can see it.
    Clock::time_point committed_at() const { return committed_at_; }

    std::size_t written() const { return written_; }
    const std::string& id() const { return id_; }
    const Path& db_path() const { return db_path_; }
    void close() { connection_.reset(); }

private:
    void add(const std::string& json) { messages_.push_back(put(json)); }
    std::string put(const std::string& bytes) {
        const std::string id = tessaroke::common::sha256_hex(bytes);
        (void)connection_->execute("INSERT OR REPLACE INTO blobs (id, data) VALUES (?, ?)",
                                   {id, tessaroke::sqlite::Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
        return id;
    }

    std::string id_;
    std::string cwd_;
    Path db_path_;
    std::optional<tessaroke::sqlite::Connection> connection_;
    std::vector<std::string> messages_;
    std::size_t written_ = 0;
    Clock::time_point committed_at_;
};

int generate(const Path& root, std::uint64_t megabytes, std::uint64_t chat_bytes = kChatBytes) {
    std::mt19937 random(42);
    std::uint64_t total = 0;
    std::size_t chats = 0;
    for (; total < megabytes * kMiB; ++chats) {
        const std::string cwd = (root / "work" / fmt::format("project-{}", chats % 20)).string();
        std::filesystem::create_directories(cwd);
        Chat chat(root, cwd, uuid_of(random));
        while (chat.written() < chat_bytes) chat.exchange(random, 8 * 1024);
        total += chat.written();
    }
    fmt::print("chats={} bytes={}\n", chats, total);
    return 0;
}

int scan(const Path& root, std::size_t workers) {
    setenv("HOME", root.c_str(), 1);
    return tessaroke::bench::timed_scan(workers, [&] {
        return tessaroke::providers::cursor::scanner::scan_sessions_filtered(std::nullopt, root / ".cursor" / "chats");
    });
}

// The same chats scanned and recorded twice: the second time nothing changed.
int rescan(const Path& root) {
    return tessaroke::bench::timed_rescan(root, "cursor", [&] {
        return tessaroke::providers::cursor::scanner::scan_sessions_filtered(std::nullopt, root / ".cursor" / "chats");
    });
}

// The floor the scan is held against: what any reader of the chats must do, each store opened
// read-only, every blob read and the JSON ones parsed; nothing converted or written.
int parse_only(const Path& root, std::size_t workers) {
    std::vector<Path> stores;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / ".cursor" / "chats")) {
        if (entry.is_regular_file() && entry.path().filename() == "store.db") {
            stores.push_back(entry.path());
        }
    }
    std::sort(stores.begin(), stores.end());
    return tessaroke::bench::timed_parse_work(stores.size(), workers, stores.size(), [&] {
        return [&](std::size_t i, simdjson::dom::parser& parser) {
            tessaroke::bench::ParsedUnit parsed;
            auto connection = tessaroke::sqlite::Connection::open(
                "file:" + stores[i].string() + "?mode=ro&immutable=1", tessaroke::sqlite::OpenOptions{.read_only_uri = true});
            if (!connection) {
                return parsed;
            }
            auto statement = connection->prepare("SELECT data FROM blobs");
            if (!statement) {
                return parsed;
            }
            while (statement->step().value_or(false)) {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement->raw(), 0));
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement->raw(), 0));
                parsed.bytes += size;
                if (size > 0 && data[0] == '{' && !parser.parse(data, size, true).error()) {
                    ++parsed.values;
                }
            }
            return parsed;
        };
    });
}

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when absent.
long status_kb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return 0;
}

// bench/run gives each size a process of its own, so that the peak is that store's.
int latency_for(std::uint64_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-cursor-bench-XXXXXX").string();
    const Path root = ::mkdtemp(pattern.data());
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    tessaroke::config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = (root / ".cursor").string();  // where the generator put the chats
    (void)tessaroke::config::save_provider_config("cursor", config);
    std::mt19937 random(7);
    const std::string cwd = (root / "work" / "latency").string();
    std::filesystem::create_directories(cwd);
    Chat chat(root, cwd, uuid_of(random));
    while (chat.written() < megabytes * kMiB) chat.exchange(random, 64 * 1024);

    auto bus = tessaroke::events::bus::EventBus::create(100).value();
    auto events = bus.subscribe();
    auto watcher = tessaroke::providers::cursor::watcher::CursorWatcher::create({}, nullptr, bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    while (!std::holds_alternative<tessaroke::common::Empty>(events.try_recv())) {
    }
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        chat.exchange(random, 4 * 1024);
        const auto start = chat.committed_at();
        auto received = events.recv_for(120s);
        if (!std::holds_alternative<tessaroke::events::types::SessionEvent>(received)) {
            std::cerr << "no event after a commit\n";
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(300ms);  // lets the commit's last notifications settle
        while (!std::holds_alternative<tessaroke::common::Empty>(events.try_recv())) {
        }
    }
    std::sort(times.begin(), times.end());
    // Nothing changes now: what the watcher holds and spends while its poll finds nothing.
    const double idle_from = tessaroke::bench::cpu_seconds();
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(11s);  // two polls
    const double idle_cpu = tessaroke::bench::cpu_seconds() - idle_from;
    const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
    const long idle_kb = status_kb("VmRSS:");
    const long peak_kb = status_kb("VmHWM:");
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(20s);
    chat.close();
    std::filesystem::remove_all(root);
    fmt::print("megabytes={} median_ms={:.3f} p90_ms={:.3f} peak_rss_kb={} idle_rss_kb={} idle_cpu_percent={:.3f}\n",
               megabytes, times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 9 / 10)], peak_kb,
               idle_kb, 100.0 * idle_cpu / idle_wall);
    return 0;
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
    if ((args.size() == 2 || args.size() == 3) && args[0] == "parse-only") {
        return parse_only(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
    }
    if (args.size() == 2 && args[0] == "rescan") {
        return rescan(args[1]);
    }
    if (args.size() >= 2 && args[0] == "latency") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (const int status = latency_for(std::stoull(args[i])); status != 0) {
                return status;
            }
        }
        return 0;
    }
    std::cerr << "usage: tessaroke_cursor_bench generate <root> <MB> [chat KB] | scan <root> [workers] | parse-only <root> [workers] | rescan <root> | latency <MB>...\n";
    return 2;
}
