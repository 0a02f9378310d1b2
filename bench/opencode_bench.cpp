// Benchmarks of the OpenCode provider on generated stores.
//
//   tessaroke_opencode_bench generate <root> <sessions> [v2] [xN]  a store in <root>/.local/share/opencode
//                        as an upgrade leaves it: of every five sessions two only in opencode.db
//                        (written since), two in both (imported, their files left in the
//                        storage/ tree) and one only in the tree (never imported); git projects
//                        and sessions outside git, sub-agents, reasoning, failing tools, patches
//                        and files; working folders under <root>/work. With "v2", the same
//                        sessions as OpenCode 2 writes them: only in its own tables, the content
//                        inline in each message, and every fourth session's content in part rows.
//                        With "xN", every session N times as long (a few long sessions, for
//                        what one session's conversion holds)
//   tessaroke_opencode_bench scan <root> [workers]       the historical scan of that store
//   tessaroke_opencode_bench rows <root>  the scan's rows, one JSON line per session by id, for
//                        comparing two builds' results (the canonical files are in <root>/.tessaroke)
//   tessaroke_opencode_bench rescan <root>  the scan and its rows twice in a fresh database, HOME=<root>
//   tessaroke_opencode_bench parse-only <root> [workers] the floor the scan is held against: every
//                        message and part row's data read from opencode.db and parsed, and the
//                        files of the storage/ tree the scan reads (projects, sessions, and the
//                        messages and parts of the sessions the database lacks) read and parsed
//   tessaroke_opencode_bench latency <megabytes>...      a burst of writes to a session of about
//                        that many megabytes of records in the database, until its session
//                        event, less the quiet time, in a fresh home; and the watcher's peak
//                        resident memory beside what the process held before it started
//   tessaroke_opencode_bench first-change <megabytes>  the first change to a session of about that
//                        many megabytes after a watcher's start-up pass converted it, past the
//                        quiet time, beside the changes after it
//   tessaroke_opencode_bench first-change-unchanged <megabytes> [settle seconds]  the same for a
//                        session the start-up pass found unchanged (a watcher before it recorded it)
//   tessaroke_opencode_bench stream <seconds>  a reply streamed without a pause: how soon the first
//                        session event comes, and the longest gap between two
//   tessaroke_opencode_bench idle <root> [seconds]       the watcher over that unchanging store:
//                        its processor time while nothing changes, as a share of one core
//
// Output lines are "key=value" pairs for bench/run to format.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "bench_support.h"
#include "common/allocator.h"
#include "config/provider_config.h"
#include "database/connection.h"
#include "events/bus.h"
#include "events/handlers.h"
#include "providers/common/db_helpers.h"
#include "providers/common/historical_scan.h"
#include "providers/opencode/scanner.h"
#include "providers/opencode/watcher.h"
#include "shutdown/shutdown.h"

namespace {

using tessaroke::bench::percentile;

using namespace std::chrono_literals;
using Path = std::filesystem::path;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::int64_t kStart = 1767312000000;

const char* const kSchema = R"(
CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT NOT NULL, vcs TEXT, name TEXT, time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL, time_initialized INTEGER, sandboxes TEXT NOT NULL);
CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, slug TEXT NOT NULL,
  directory TEXT NOT NULL, title TEXT NOT NULL, version TEXT NOT NULL, time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL, data TEXT NOT NULL);
CREATE INDEX message_session ON message(session_id);
CREATE INDEX part_session ON part(session_id);
)";

// OpenCode 2's own tables, as a store it created has them (abridged to what is read).
const char* const kSchemaV2 = R"(
CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT NOT NULL, vcs TEXT, name TEXT, time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL, time_initialized INTEGER, sandboxes TEXT NOT NULL);
CREATE TABLE session_v2 (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, parent_id TEXT, slug TEXT NOT NULL,
  directory TEXT NOT NULL, title TEXT, version TEXT NOT NULL, time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL);
CREATE TABLE session_message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL, seq INTEGER NOT NULL,
  time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE session_part (message_id TEXT NOT NULL, session_id TEXT NOT NULL, ordinal INTEGER NOT NULL, type TEXT NOT NULL,
  call_id TEXT, time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL,
  PRIMARY KEY (message_id, ordinal));
CREATE UNIQUE INDEX session_message_session_seq_idx ON session_message (session_id, seq);
CREATE INDEX session_part_session_message_idx ON session_part (session_id, message_id, ordinal);
)";

const std::vector<std::string> kWords{"the",   "build", "test",  "function", "returns", "value",  "error",
                                      "file",  "parse", "query", "session",  "project", "commit", "fix",
                                      "check", "cache", "state", "render",   "module",  "retry"};

class Text {
public:
    explicit Text(unsigned seed) : rng_(seed) {}
    std::string words(std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += (i ? " " : "") + kWords[rng_() % kWords.size()];
        }
        return out;
    }
    std::size_t pick(std::size_t n) { return rng_() % n; }

private:
    std::mt19937 rng_;
};

// A record's id: prefix, then a counter that ascends with creation.
std::string id_of(const char* prefix, std::uint64_t n) { return fmt::format("{}_{:012x}", prefix, n); }

struct Record {
    std::string id;
    std::string owner;  // session of a message, message of a part
    std::int64_t time;
    json data;
};

struct Session {
    std::string id;
    std::string project_id;
    std::string directory;
    std::optional<std::string> parent;
    std::vector<Record> messages;
    std::vector<Record> parts;
    std::uint64_t bytes = 0;
};

// One session of about `messages` messages: user text, then an assistant turn with reasoning,
// text, a tool call (one in five failing), and now and then a patch or a file.
Session make_session(Text& text, std::uint64_t& counter, std::string id, std::string project_id, std::string directory,
                     std::size_t messages, std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max()) {
    Session session{std::move(id), std::move(project_id), std::move(directory), std::nullopt, {}, {}, 0};
    std::int64_t now = kStart + static_cast<std::int64_t>(counter) * 10;
    const auto add_part = [&](const std::string& message, json data) {
        session.bytes += data.dump().size();
        session.parts.push_back({id_of("prt", counter++), message, now++, std::move(data)});
    };
    for (std::size_t m = 0; m < messages && session.bytes < bytes; ++m) {
        const std::string message = id_of("msg", counter++);
        const bool user = m % 2 == 0;
        json data = user ? json{{"role", "user"}, {"time", {{"created", now}}}, {"agent", "build"}}
                         : json{{"role", "assistant"}, {"time", {{"created", now}, {"completed", now + 900}}},
                                {"modelID", "claude-sonnet-4"}, {"providerID", "anthropic"}, {"cost", 0.01},
                                {"tokens", {{"input", 800}, {"output", 200}, {"reasoning", 0}, {"cache", {{"read", 100}, {"write", 0}}}}}};
        session.bytes += data.dump().size();
        session.messages.push_back({message, session.id, now++, std::move(data)});
        if (user) {
            add_part(message, {{"type", "text"}, {"text", text.words(30)}});
            continue;
        }
        add_part(message, {{"type", "step-start"}});
        add_part(message, {{"type", "reasoning"}, {"text", text.words(40)}, {"time", {{"start", now}, {"end", now + 5}}}});
        add_part(message, {{"type", "text"}, {"text", text.words(60)}});
        const bool failing = text.pick(5) == 0;
        json state = {{"status", failing ? "error" : "completed"},
                      {"input", {{"command", text.words(4)}, {"description", text.words(3)}}},
                      {"time", {{"start", now}, {"end", now + 40}}}};
        state[failing ? "error" : "output"] = text.words(failing ? 8 : 120);
        add_part(message, {{"type", "tool"}, {"tool", "bash"}, {"callID", id_of("call", counter)}, {"state", state}});
        if (text.pick(6) == 0) {
            add_part(message, {{"type", "patch"}, {"hash", id_of("h", counter)}, {"files", {session.directory + "/a.ts"}}});
        }
        if (text.pick(10) == 0) {
            add_part(message, {{"type", "file"}, {"mime", "text/plain"}, {"url", "data:text/plain;base64,aGVsbG8="}});
        }
        add_part(message, {{"type", "step-finish"}, {"reason", "stop"}, {"cost", 0.01}});
    }
    return session;
}

// The session's row in `table`, written by OpenCode `version`.
void insert_session(SQLite::Database& db, const Session& s, const char* table, const char* version) {
    SQLite::Statement session(db, fmt::format("INSERT INTO {} VALUES (?, ?, ?, ?, ?, 'Generated', '{}', ?, ?)", table, version));
    session.bind(1, s.id);
    session.bind(2, s.project_id);
    if (s.parent) {
        session.bind(3, *s.parent);
    }
    session.bind(4, s.id);
    session.bind(5, s.directory);
    session.bind(6, kStart);
    session.bind(7, kStart);
    session.exec();
}

void write_to_database(SQLite::Database& db, const Session& s) {
    insert_session(db, s, "session", "1.2.0");
    SQLite::Statement message(db, "INSERT OR REPLACE INTO message VALUES (?, ?, ?, ?, ?)");
    for (const auto& m : s.messages) {
        message.bind(1, m.id);
        message.bind(2, s.id);
        message.bind(3, m.time);
        message.bind(4, m.time);
        message.bind(5, m.data.dump());
        message.exec();
        message.reset();
    }
    SQLite::Statement part(db, "INSERT OR REPLACE INTO part VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& p : s.parts) {
        part.bind(1, p.id);
        part.bind(2, p.owner);
        part.bind(3, s.id);
        part.bind(4, p.time);
        part.bind(5, p.time);
        part.bind(6, p.data.dump());
        part.exec();
        part.reset();
    }
}

void write_file(const Path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_to_tree(const Path& storage, const Session& s) {
    json session{{"id", s.id}, {"projectID", s.project_id}, {"directory", s.directory}, {"title", "Generated"},
                 {"time", {{"created", kStart}, {"updated", kStart}}}};
    if (s.parent) {
        session["parentID"] = *s.parent;
    }
    write_file(storage / "session" / s.project_id / (s.id + ".json"), session.dump(2));
    for (auto m : s.messages) {
        m.data["id"] = m.id;
        m.data["sessionID"] = s.id;
        write_file(storage / "message" / s.id / (m.id + ".json"), m.data.dump(2));
    }
    for (auto p : s.parts) {
        p.data["id"] = p.id;
        p.data["messageID"] = p.owner;
        p.data["sessionID"] = s.id;
        write_file(storage / "part" / p.owner / (p.id + ".json"), p.data.dump(2));
    }
}

SQLite::Database create_database(const Path& file, bool v2 = false) {
    std::filesystem::create_directories(file.parent_path());
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(v2 ? kSchemaV2 : kSchema);
    return db;
}


// A part of the older tables as a content item of an OpenCode 2 message; none for the kinds it
// no longer writes (steps, patches).
std::optional<json> v2_item(const json& part) {
    const std::string type = part.at("type");
    if (type == "text") {
        return json{{"type", "text"}, {"text", part.at("text")}};
    }
    if (type == "reasoning") {
        return json{{"type", "reasoning"}, {"text", part.at("text")},
                    {"time", {{"created", part["time"]["start"]}, {"completed", part["time"]["end"]}}}};
    }
    if (type == "file") {
        return json{{"type", "file"}, {"mime", part.at("mime")}, {"url", part.at("url")}};
    }
    if (type != "tool") {
        return std::nullopt;
    }
    const json& state = part.at("state");
    const bool failing = state.at("status") == "error";
    return json{{"type", "tool"},
                {"id", part.at("callID")},
                {"name", "shell"},
                {"state",
                 {{"status", "completed"},
                  {"input", state.at("input")},
                  {"content", {{{"type", "text"}, {"text", failing ? state.at("error") : state.at("output")}}}},
                  {"metadata", {{"exit", failing ? 1 : 0}}}}},
                {"time", {{"created", state["time"]["start"]}, {"ran", state["time"]["start"]}, {"completed", state["time"]["end"]}}}};
}

// The session as OpenCode 2 writes it: a message row each, its content inline (or, with
// `part_rows`, one part row per item), and the end of each turn as an "idle" row.
void write_v2_to_database(SQLite::Database& db, const Session& s, bool part_rows) {
    insert_session(db, s, "session_v2", "2.2.5");
    SQLite::Statement message(db, "INSERT INTO session_message VALUES (?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement part(db, "INSERT INTO session_part VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    std::int64_t seq = 0;
    const auto add_message = [&](const std::string& id, const std::string& type, std::int64_t time, const json& data) {
        message.bind(1, id);
        message.bind(2, s.id);
        message.bind(3, type);
        message.bind(4, ++seq);
        message.bind(5, time);
        message.bind(6, time);
        message.bind(7, data.dump());
        message.exec();
        message.reset();
    };
    std::size_t next_part = 0;
    for (const auto& m : s.messages) {
        json items = json::array();
        for (; next_part < s.parts.size() && s.parts[next_part].owner == m.id; ++next_part) {
            if (auto item = v2_item(s.parts[next_part].data)) {
                items.push_back(std::move(*item));
            }
        }
        const bool user = m.data.at("role") == "user";
        json data;
        if (user) {
            data = {{"time", {{"created", m.time}}}, {"text", items.empty() ? "" : items[0].value("text", "")},
                    {"files", json::array()}};
        } else {
            data = {{"time", m.data.at("time")},
                    {"agent", "build"},
                    {"model", {{"id", m.data.at("modelID")}, {"providerID", m.data.at("providerID")}}},
                    {"content", part_rows ? json::array() : items},
                    {"finish", "tool-calls"},
                    {"cost", m.data.at("cost")},
                    {"tokens", m.data.at("tokens")}};
        }
        add_message(m.id, user ? "user" : "assistant", m.time, data);
        if (user) {
            continue;
        }
        for (std::size_t ordinal = 0; part_rows && ordinal < items.size(); ++ordinal) {
            const json& item = items[ordinal];
            part.bind(1, m.id);
            part.bind(2, s.id);
            part.bind(3, static_cast<std::int64_t>(ordinal));
            part.bind(4, item.at("type").get<std::string>());
            if (item.contains("id")) {
                part.bind(5, item.at("id").get<std::string>());
            }
            part.bind(6, m.time);
            part.bind(7, m.time);
            part.bind(8, item.dump());
            part.exec();
            part.reset();
            part.clearBindings();
        }
        add_message(m.id + "i", "idle", m.time + 1, {{"time", {{"created", m.time + 1}}}, {"outcome", "succeeded"}});
    }
}

void add_project(SQLite::Database& db, const Path& storage, const std::string& id, const std::string& worktree) {
    SQLite::Statement insert(db, "INSERT INTO project VALUES (?, ?, 'git', NULL, ?, ?, NULL, '[]')");
    insert.bind(1, id);
    insert.bind(2, worktree);
    insert.bind(3, kStart);
    insert.bind(4, kStart);
    insert.exec();
    if (storage.empty()) {
        return;  // a store without the file tree
    }
    write_file(storage / "project" / (id + ".json"),
               json{{"id", id}, {"worktree", worktree}, {"time", {{"created", kStart}}}}.dump(2));
}

int generate(const Path& root, std::size_t count, bool v2, std::size_t scale) {
    const Path data = root / ".local/share/opencode";
    const Path storage = data / "storage";
    auto db = create_database(data / "opencode.db", v2);
    Text text(7);
    std::uint64_t counter = 1;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    const Path tree = v2 ? Path() : storage;
    add_project(db, tree, "global", "/");
    SQLite::Transaction transaction(db);
    for (std::size_t sessions = 0; sessions < count; ++sessions) {
        const bool git = sessions % 3 != 2;
        const std::string project = git ? fmt::format("{:040x}", sessions / 6 + 1) : "global";
        const Path folder = root / "work" / (git ? fmt::format("repo{}", sessions / 6) : fmt::format("scratch{}", sessions));
        std::filesystem::create_directories(folder);
        if (git && sessions % 6 == 0) {
            add_project(db, tree, project, folder.string());
        }
        Session session = make_session(text, counter, id_of("ses", 1'000'000'000 - sessions), project, folder.string(),
                                       (20 + text.pick(280)) * scale);
        if (sessions % 7 == 6) {
            session.parent = id_of("ses", 1'000'000'000 - sessions + 1);  // a sub-agent of the one before
        }
        const std::size_t kind = sessions % 5;
        if (v2) {
            write_v2_to_database(db, session, sessions % 4 == 3);
        } else if (kind < 4) {
            write_to_database(db, session);
        }
        if (!v2 && kind >= 2) {
            write_to_tree(storage, session);
            files += 1 + session.messages.size() + session.parts.size();
        }
        bytes += session.bytes;
    }
    transaction.commit();
    fmt::print("sessions={} record_bytes={} tree_files={}\n", count, bytes, files);
    return 0;
}

int scan(const Path& root, std::size_t workers) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    return tessaroke::bench::timed_scan(workers, [&] { return tessaroke::providers::opencode::scanner::scan_sessions_filtered(root / ".local/share/opencode", std::nullopt); });
}

// Each session's row as the scan gives it, by session id: the reply's form, what the row records
// besides, and the canonical file's digest.
int rows(const Path& root) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    auto sessions = tessaroke::providers::opencode::scanner::scan_sessions_filtered(root / ".local/share/opencode", std::nullopt);
    if (!sessions) {
        std::cerr << "scan failed: " << sessions.error() << '\n';
        return 1;
    }
    std::sort(sessions->begin(), sessions->end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    for (const auto& session : *sessions) {
        auto reply = tessaroke::providers::common::session_info::to_json(session);
        if (!reply) {
            std::cerr << reply.error() << '\n';
            return 1;
        }
        json row{{"signature", session.source_signature.value_or("")}};
        // The facts the recording takes, whether the scan kept them or the file is read for them.
        const auto read = session.canonical_facts ? *session.canonical_facts
                                                  : tessaroke::providers::common::db_helpers::canonical_facts(
                                                        {session.file_path, session.file_size, std::nullopt});
        if (read) {
            const auto& facts = *read;
            row["empty"] = facts.empty;
            row["cwd"] = facts.cwd.value_or("");
            if (facts.timing) {
                row["timing"] = {facts.timing->start.time_since_epoch().count(), facts.timing->end.time_since_epoch().count(),
                                 facts.timing->duration_ms};
            }
        }
        fmt::print("{} {}\n", reply->dump(), row.dump());
    }
    return 0;
}

// What the scan reads of the store, read and parsed and nothing more: the sessions of the
// database (a worker's connection reads the data of a session's rows), then the tree's files.
int parse_only(const Path& root, std::size_t workers) {
    const Path data = root / ".local/share/opencode";
    const Path storage = data / "storage";
    // Opened as the scan opens a store nobody writes: no "-wal" is left beside it for the next run.
    const std::string store = "file:" + (data / "opencode.db").string() + "?mode=ro&immutable=1";
    const int flags = SQLite::OPEN_READONLY | SQLite::OPEN_URI;
    std::vector<std::string> sessions;
    std::set<std::string> held;
    // The rows of a session, of OpenCode 1's tables or (in a store OpenCode 2 made) of its own.
    std::vector<const char*> row_queries = {"SELECT data FROM message WHERE session_id = ?",
                                            "SELECT data FROM part WHERE session_id = ?"};
    {
        SQLite::Database db(store, flags);
        const bool v2 = !db.tableExists("session");
        if (v2) {
            row_queries = {"SELECT data FROM session_message WHERE session_id = ?",
                           "SELECT data FROM session_part WHERE session_id = ?"};
        }
        SQLite::Statement query(db, v2 ? "SELECT id FROM session_v2" : "SELECT id FROM session");
        while (query.executeStep()) {
            sessions.push_back(query.getColumn(0).getString());
            held.insert(sessions.back());
        }
    }
    std::vector<Path> files;
    const auto add_folder = [&](const Path& folder) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".json") {
                files.push_back(it->path());
            }
        }
    };
    add_folder(storage / "project");
    std::error_code error;
    for (std::filesystem::directory_iterator it(storage / "session", error), end; !error && it != end;
         it.increment(error)) {
        const std::size_t before = files.size();
        add_folder(it->path());
        for (std::size_t i = before, count = files.size(); i < count; ++i) {
            const std::string session = files[i].stem().string();
            if (held.contains(session)) {
                continue;
            }
            const std::size_t messages = files.size();
            add_folder(storage / "message" / session);
            for (std::size_t m = messages, last = files.size(); m < last; ++m) {
                add_folder(storage / "part" / files[m].stem());
            }
        }
    }
    return tessaroke::bench::timed_parse_work(
        sessions.size() + files.size(), workers, files.size(), [&] {
            return [&, db = std::optional<SQLite::Database>()](std::size_t i,
                                                                simdjson::dom::parser& parser) mutable {
                if (i >= sessions.size()) {
                    return tessaroke::bench::parse_file(parser, files[i - sessions.size()]);
                }
                if (!db) {
                    db.emplace(store, flags);
                }
                tessaroke::bench::ParsedUnit parsed;
                for (const char* sql : row_queries) {
                    SQLite::Statement rows(*db, sql);
                    rows.bind(1, sessions[i]);
                    while (rows.executeStep()) {
                        const SQLite::Column column = rows.getColumn(0);
                        const std::string_view text(static_cast<const char*>(column.getBlob()),
                                                    static_cast<std::size_t>(column.getBytes()));
                        parsed.bytes += text.size();
                        parsed.values += tessaroke::bench::parse_values(parser, text, false);
                    }
                }
                return parsed;
            };
        });
}

// The same store scanned and recorded twice: the second time nothing changed.
int rescan(const Path& root) {
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    return tessaroke::bench::timed_rescan(root, "opencode", [&] {
        return tessaroke::providers::opencode::scanner::scan_sessions_filtered(root / ".local/share/opencode", std::nullopt);
    });
}

// The provider switched on over the home's default store; false, said on stderr, when it cannot be saved.
bool enable_provider() {
    tessaroke::config::ProviderConfig config;
    config.enabled = true;
    config.home_directory = "~/.local/share/opencode";
    if (auto saved = tessaroke::config::save_provider_config("opencode", config); !saved) {
        std::cerr << saved.error() << '\n';
        return false;
    }
    return true;
}

// A figure of /proc/self/status, in kB; 0 when it cannot be read.
std::uint64_t status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// A temporary home made HOME, with a project folder in it.
struct FreshHome {
    FreshHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaroke-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
        worktree = root / "work/app";
        std::filesystem::create_directories(worktree);
    }
    // Its OpenCode store, holding project "p1" of the worktree.
    SQLite::Database store() const {
        const Path data = root / ".local/share/opencode";
        auto db = create_database(data / "opencode.db");
        add_project(db, data / "storage", "p1", worktree.string());
        return db;
    }
    Path root;
    Path worktree;
};

// A reply to session "ses_bench" begun at `now`.
void add_reply(SQLite::Database& db, const std::string& message, std::int64_t now) {
    SQLite::Statement insert(db, "INSERT INTO message VALUES (?, 'ses_bench', ?, ?, ?)");
    insert.bind(1, message);
    insert.bind(2, now);
    insert.bind(3, now);
    insert.bind(4, json{{"role", "assistant"}, {"time", {{"created", now}}}, {"modelID", "claude-sonnet-4"}}.dump());
    insert.exec();
}

// The reply's text part as it stands at `now`, written over what it held, as a streamed text is.
void stream_text(SQLite::Database& db, const std::string& message, const std::string& part, std::int64_t now,
                 const std::string& text) {
    SQLite::Statement upsert(db, "INSERT OR REPLACE INTO part VALUES (?, ?, 'ses_bench', ?, ?, ?)");
    upsert.bind(1, part);
    upsert.bind(2, message);
    upsert.bind(3, now);
    upsert.bind(4, now);
    upsert.bind(5, json{{"type", "text"}, {"text", text}}.dump());
    upsert.exec();
}

// A streamed reply, the `trial`th: a new message whose one part is rewritten a few times, a few
// milliseconds apart. How long after its last write, past `quiet`, its session event came;
// nothing when none came.
std::optional<double> reply_beyond_quiet(SQLite::Database& db, tessaroke::events::bus::EventReceiver& events, Text& text,
                                         std::uint64_t& counter, int trial, std::chrono::milliseconds quiet) {
    const std::string message = id_of("msg", counter++);
    const std::string part = id_of("prt", counter++);
    add_reply(db, message, kStart + 100'000'000 + trial * 1000);
    Clock::time_point last_write;
    for (int delta = 0; delta < 5; ++delta) {
        stream_text(db, message, part, kStart + 100'000'000 + trial * 1000 + delta, text.words(10 * (delta + 1)));
        last_write = Clock::now();
        std::this_thread::sleep_for(5ms);
    }
    auto received = events.recv_for(120s);
    if (!std::holds_alternative<tessaroke::events::types::SessionEvent>(received)) {
        std::cerr << "no session event\n";
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - last_write - quiet).count();
}

int latency_for(std::uint64_t megabytes) {
    const FreshHome home;
    const Path& root = home.root;
    const Path data = root / ".local/share/opencode";
    const Path& worktree = home.worktree;
    auto db = home.store();
    Text text(static_cast<unsigned>(megabytes));
    std::uint64_t counter = 1;
    const Session session = make_session(text, counter, "ses_bench", "p1", worktree.string(),
                                         std::numeric_limits<std::size_t>::max(), megabytes * kMiB);
    {
        SQLite::Transaction transaction(db);
        write_to_database(db, session);
        transaction.commit();
    }
    // As OpenCode's own checkpoints leave it: the rows in the main file.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t store_bytes = std::filesystem::file_size(data / "opencode.db");

    if (!enable_provider()) {
        return 1;
    }
    // The peak from here on is the watcher's: what making the session took is not counted.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t idle_rss_kb = status_kb("VmRSS");
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    const tessaroke::providers::opencode::watcher::Timing timing;
    auto watcher = tessaroke::providers::opencode::watcher::OpenCodeWatcher::create({}, nullptr, bus, timing);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    const auto read_start = Clock::now();
    {
        // Read in pieces: a buffer of the whole store would be counted in the watcher's peak.
        std::ifstream in(data / "opencode.db", std::ios::binary);
        std::string piece(kMiB, '\0');
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        }
    }
    const double read_ms = std::chrono::duration<double, std::milli>(Clock::now() - read_start).count();

    std::vector<double> beyond_quiet;
    for (int trial = 0; trial < 5; ++trial) {
        const auto took = reply_beyond_quiet(db, events, text, counter, trial, timing.quiet);
        if (!took) {
            return 1;
        }
        beyond_quiet.push_back(*took);
    }
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(20s);
    fmt::print("megabytes={} messages={} parts={} db_bytes={} read_ms={:.3f} median_ms={:.3f} p90_ms={:.3f} "
               "idle_rss_kb={} peak_rss_kb={}\n",
               megabytes, session.messages.size(), session.parts.size(), store_bytes, read_ms,
               percentile(beyond_quiet, 0.5), percentile(beyond_quiet, 0.9), idle_rss_kb, status_kb("VmHWM"));
    std::fflush(stdout);
    std::filesystem::remove_all(root);
    return 0;
}

// The first change to a session of about `megabytes` after a watcher's start, in a fresh home
// with the application's database: the start-up pass converts and records the session (with
// `unchanged`, a first watcher did so and the one measured finds it unchanged, then is given
// `settle` seconds to rebuild what it knows of it), then a reply is written as in `latency`.
// Prints how long past the quiet time its session event came, and the same for the changes
// after it.
int first_change_for(std::uint64_t megabytes, bool unchanged, std::uint64_t settle) {
    const FreshHome home;
    const Path data = home.root / ".local/share/opencode";
    if (!tessaroke::bench::open_database()) {
        return 1;
    }
    auto db = home.store();
    Text text(static_cast<unsigned>(megabytes));
    std::uint64_t counter = 1;
    const Session session = make_session(text, counter, "ses_bench", "p1", home.worktree.string(),
                                         std::numeric_limits<std::size_t>::max(), megabytes * kMiB);
    {
        SQLite::Transaction transaction(db);
        write_to_database(db, session);
        transaction.commit();
    }
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!enable_provider()) {
        return 1;
    }
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    const tessaroke::shutdown::ShutdownCoordinator shutdown;
    std::jthread recorder = tessaroke::events::handlers::DatabaseEventHandler::start({bus, shutdown});
    const tessaroke::providers::opencode::watcher::Timing timing;
    const auto start = [&] { return tessaroke::providers::opencode::watcher::OpenCodeWatcher::create({}, nullptr, bus, timing); };
    const auto release = [](auto& watcher) {
        const auto finished = watcher->finished_waiter();
        watcher.reset();
        finished(60s);
    };
    if (unchanged) {
        auto first = start();
        if (!first || !tessaroke::bench::wait_for_row("ses_bench")) {
            std::cerr << "the first watcher recorded nothing\n";
            return 1;
        }
        release(*first);
    }
    auto watcher = start();
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    if (!tessaroke::bench::wait_for_row("ses_bench")) {
        return 1;
    }
    if (unchanged) {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
    }
    while (std::holds_alternative<tessaroke::events::types::SessionEvent>(events.recv_for(100ms))) {
    }
    std::vector<double> beyond_quiet;
    for (int trial = 0; trial < 4; ++trial) {
        const auto took = reply_beyond_quiet(db, events, text, counter, trial, timing.quiet);
        if (!took) {
            return 1;
        }
        beyond_quiet.push_back(*took);
    }
    release(*watcher);
    recorder.request_stop();
    recorder.join();
    tessaroke::database::reset_for_tests();
    const std::vector<double> later(beyond_quiet.begin() + 1, beyond_quiet.end());
    fmt::print("megabytes={} unchanged={} first_ms={:.3f} later_median_ms={:.3f}\n", megabytes, unchanged ? 1 : 0,
               beyond_quiet.front(), percentile(later, 0.5));
    std::fflush(stdout);
    std::filesystem::remove_all(home.root);
    return 0;
}

// A reply streamed without a pause for `seconds`: its text part rewritten every 50 ms, a new
// message every second, in a fresh home. Prints how long after the first write the first
// session event came, and the longest and median time between two events while it streamed.
int stream(std::uint64_t seconds) {
    const FreshHome home;
    auto db = home.store();
    Text text(3);
    std::uint64_t counter = 1;
    write_to_database(db, make_session(text, counter, "ses_bench", "p1", home.worktree.string(), 20));
    if (!enable_provider()) {
        return 1;
    }
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto events = bus.subscribe();
    auto watcher = tessaroke::providers::opencode::watcher::OpenCodeWatcher::create({}, nullptr, bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    std::this_thread::sleep_for(1s);  // past the start
    while (std::holds_alternative<tessaroke::events::types::SessionEvent>(events.recv_for(100ms))) {
    }
    std::vector<Clock::time_point> seen;
    std::atomic<bool> writing = true;
    std::jthread listener([&] {
        while (writing) {
            if (std::holds_alternative<tessaroke::events::types::SessionEvent>(events.recv_for(50ms)) && writing) {
                seen.push_back(Clock::now());
            }
        }
    });
    const auto start = Clock::now();
    std::string message;
    std::string part;
    for (int tick = 0; Clock::now() - start < std::chrono::seconds(seconds); ++tick) {
        const std::int64_t now = kStart + 200'000'000 + tick * 50;
        if (tick % 20 == 0) {
            message = id_of("msg", counter++);
            part = id_of("prt", counter++);
            add_reply(db, message, now);
        }
        stream_text(db, message, part, now, text.words(5 * (tick % 20 + 1)));
        std::this_thread::sleep_for(50ms);
    }
    writing = false;
    listener.join();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(seen[i] - seen[i - 1]).count());
    }
    const double first = seen.empty() ? -1 : std::chrono::duration<double, std::milli>(seen.front() - start).count();
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(20s);
    fmt::print("stream_seconds={} events={} first_ms={:.1f} median_gap_ms={:.1f} max_gap_ms={:.1f}\n", seconds,
               seen.size(), first, percentile(gaps, 0.5), gaps.empty() ? -1.0 : *std::max_element(gaps.begin(), gaps.end()));
    std::filesystem::remove_all(home.root);
    return 0;
}

int idle(const Path& root, std::uint64_t seconds) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    if (!enable_provider()) {
        return 1;
    }
    auto bus = tessaroke::events::bus::EventBus::create(1000).value();
    auto watcher = tessaroke::providers::opencode::watcher::OpenCodeWatcher::create({}, nullptr, bus);
    if (!watcher) {
        std::cerr << watcher.error() << '\n';
        return 1;
    }
    std::this_thread::sleep_for(1s);  // past the start
    const double cpu_start = tessaroke::bench::cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = tessaroke::bench::cpu_seconds() - cpu_start;
    const auto finished = (*watcher)->finished_waiter();
    watcher->reset();
    finished(20s);
    fmt::print("idle_seconds={} cpu_seconds={:.6f} core_percent={:.3f}\n", seconds, cpu,
               100.0 * cpu / static_cast<double>(seconds));
    return 0;
}

int usage() {
    std::cerr << "usage: tessaroke_opencode_bench generate <root> <sessions> [v2] [xN] | scan <root> [workers] | rows <root> | "
                 "rescan <root> | "
                 "parse-only <root> [workers] | first-change <megabytes> | first-change-unchanged <megabytes> [seconds] | "
                 "latency <megabytes>... | stream <seconds> | idle <root> [seconds]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tessaroke::common::tune_allocator();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 3 && args.size() <= 5 && args[0] == "generate") {
            bool v2 = false;
            std::size_t scale = 1;
            for (std::size_t i = 3; i < args.size(); ++i) {
                if (args[i] == "v2" && !v2) {
                    v2 = true;
                } else if (args[i].size() > 1 && args[i][0] == 'x' && scale == 1) {
                    scale = std::max<std::size_t>(1, std::stoull(args[i].substr(1)));
                } else {
                    return usage();
                }
            }
            return generate(args[1], std::stoull(args[2]), v2, scale);
        }
        if (args.size() == 2 && args[0] == "rows") {
            return rows(args[1]);
        }
        if ((args.size() == 2 || args.size() == 3) && args[0] == "scan") {
            return scan(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
        }
        if (args.size() == 2 && args[0] == "rescan") {
            return rescan(args[1]);
        }
        if ((args.size() == 2 || args.size() == 3) && args[0] == "parse-only") {
            return parse_only(args[1], args.size() == 3 ? std::stoull(args[2]) : 0);
        }
        if (args.size() == 2 && args[0] == "stream") {
            return stream(std::stoull(args[1]));
        }
        if ((args.size() == 2 || args.size() == 3) && args[0] == "idle") {
            return idle(args[1], args.size() == 3 ? std::stoull(args[2]) : 10);
        }
        if (args.size() == 2 && args[0] == "first-change") {
            return first_change_for(std::stoull(args[1]), false, 0);
        }
        if ((args.size() == 2 || args.size() == 3) && args[0] == "first-change-unchanged") {
            return first_change_for(std::stoull(args[1]), true, args.size() == 3 ? std::stoull(args[2]) : 20);
        }
        if (args.size() >= 2 && args[0] == "latency") {
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (const int status = latency_for(std::stoull(args[i])); status != 0) {
                    return status;
                }
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return usage();
}
