#include "providers/opencode/scanner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "common/fd.h"
#include "providers/common/canonical_sink.h"
#include "providers/canonical/message.h"
#include "providers/common/db_helpers.h"
#include "providers/common/historical_scan.h"
#include "providers/opencode/converter.h"
#include "providers/opencode/parser.h"
#include "providers/opencode/scan_projects.h"

namespace tessaroke::providers::opencode::scanner {
namespace {

using common::session_info::SessionInfo;
namespace historical_scan = providers::common::historical_scan;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "opencode";

bool is_selected(const std::string& name, const std::optional<std::vector<std::string>>& selected) {
    return !selected || std::find(selected->begin(), selected->end(), name) != selected->end();
}

// Database connections for the scan's workers: one each at most, opened on first use and
// kept, since opening the store reads its schema again.
class Connections {
public:
    explicit Connections(std::filesystem::path file) : file_(std::move(file)) {}

    // A connection to give back, or none when the store no longer opens.
    std::optional<parser::OpenCodeDatabase> take() {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto db = std::move(idle_.back());
                idle_.pop_back();
                return db;
            }
        }
        auto db = parser::OpenCodeDatabase::open(file_);
        return db ? std::optional(std::move(*db)) : std::nullopt;
    }

    void give_back(parser::OpenCodeDatabase db) {
        const std::lock_guard lock(mutex_);
        idle_.push_back(std::move(db));
    }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<parser::OpenCodeDatabase> idle_;
};

struct Listed {
    const parser::OpenCodeProject* project;
    const parser::ListedSession* session;
};

bool from_database(const Listed& listed) { return listed.session->known && listed.session->known->from_database; }

// Piece `i` of `pieces` of the rowids from zero up to `high`; the first and last are open-ended,
// so rows below zero or added since `high` was read are in one of them.
parser::RowidRange rowid_piece(std::int64_t high, std::size_t i, std::size_t pieces) {
    high = std::max<std::int64_t>(high, 0);  // pieces of a table with no positive rowids stay empty
    const auto bound = [&](std::size_t k) {
        const auto n = static_cast<std::int64_t>(pieces);
        const auto at = static_cast<std::int64_t>(k);
        return high / n * at + high % n * at / n;  // high * k / n without overflow
    };
    parser::RowidRange range;
    if (i > 0) {
        range.after = bound(i);
    }
    if (i + 1 < pieces) {
        range.through = bound(i + 1);
    }
    return range;
}

// What the files of a store were when its rows were read: the database and the files SQLite
// keeps beside it, by device, inode, size, and modification and status-change times.
struct StoreFiles {
    struct Facts {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        bool operator==(const Facts&) const = default;
    };
    std::array<std::optional<Facts>, 3> files;
    bool operator==(const StoreFiles&) const = default;

    static StoreFiles of(const std::filesystem::path& database) {
        StoreFiles seen;
        std::size_t i = 0;
        for (const char* beside : {"", "-wal", "-journal"}) {
            if (const auto info = tessaroke::common::fstatat(AT_FDCWD, (database.native() + beside).c_str(), 0)) {
                seen.files[i] = Facts{info->st_dev, info->st_ino, info->st_size,
                                      info->st_mtim.tv_sec * 1'000'000'000LL + info->st_mtim.tv_nsec,
                                      info->st_ctim.tv_sec * 1'000'000'000LL + info->st_ctim.tv_nsec};
            }
            ++i;
        }
        return seen;
    }

    // Whether every file was last written well before `read_ns`: a write after it then gives a
    // later time, however coarse the clock that stamps files. One written just before might be
    // written again within the same tick, with the same times.
    bool settled_before(std::int64_t read_ns) const {
        constexpr std::int64_t kMargin = 2'000'000'000;
        return std::all_of(files.begin(), files.end(), [&](const std::optional<Facts>& facts) {
            return !facts || (facts->mtime_ns < read_ns - kMargin && facts->ctime_ns < read_ns - kMargin);
        });
    }
};

// The row versions last read of one store, while its files stay as they were: a rescan of a
// store nobody wrote since reads none of its rows again. One store is kept (a home has one); its
// sessions' sums, a few dozen bytes each.
class LastRowVersions {
public:
    static LastRowVersions& instance() {
        static LastRowVersions last;
        return last;
    }

    std::optional<std::map<std::string, parser::SessionSignature>> find(const std::filesystem::path& database,
                                                                         const StoreFiles& files) {
        const std::lock_guard lock(mutex_);
        if (database_ != database || files_ != files) {
            return std::nullopt;
        }
        return signatures_;
    }

    void keep(const std::filesystem::path& database, const StoreFiles& files,
              const std::map<std::string, parser::SessionSignature>& signatures) {
        const std::lock_guard lock(mutex_);
        database_ = database;
        files_ = files;
        signatures_ = signatures;
    }

private:
    std::mutex mutex_;
    std::filesystem::path database_;
    StoreFiles files_;
    std::map<std::string, parser::SessionSignature> signatures_;
};

// The row versions of every session the database holds, read before any session is. The rows
// are read in pieces of their rowids on the scan's workers, each piece on a connection and in a
// snapshot of its own. A row changed meanwhile may so be seen changed in one piece and not in
// another; either way its session's sums are no longer the recorded ones, as after any change,
// so a changed session is never taken for unchanged. The files are looked at before anything is
// read: when they are as they were at the last read, its versions are the store's still.
class RowVersions {
public:
    RowVersions(Connections& connections, std::filesystem::path database)
        : connections_(connections),
          database_(std::move(database)),
          read_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()),
          files_(StoreFiles::of(database_)) {
        if (files_.files[0]) {
            last_ = LastRowVersions::instance().find(database_, files_);
        }
        if (last_) {
            return;
        }
        if (auto db = connections_.take()) {
            if (auto high = db->high_water()) {
                high_ = *high;
                opened_ = true;
            }
            connections_.give_back(std::move(*db));
        }
        const bool rows = high_.message > 0 || high_.part > 0 || high_.v2_message > 0 || high_.v2_part > 0;
        states_.resize(rows ? std::max<std::size_t>(1, historical_scan::worker_count()) : 1);
    }

    std::size_t pieces() const { return states_.size(); }

    // On any thread, once for each piece.
    void read(std::size_t i) {
        if (!opened_) {
            return;
        }
        if (auto db = connections_.take()) {
            std::array<parser::RowidRange, 4> ranges;
            for (const parser::RowTable table : parser::kRowTables) {
                ranges[static_cast<std::size_t>(table)] = rowid_piece(high_.of(table), i, pieces());
            }
            if (auto state = db->state_of(ranges)) {
                states_[i] = std::move(*state);
            }
            connections_.give_back(std::move(*db));
        }
    }

    // Once every piece is read; nothing when any failed, so that no session of the store is
    // signed and every one is converted.
    std::optional<std::map<std::string, parser::SessionSignature>> take() {
        if (last_) {
            return std::move(last_);
        }
        parser::StoreState whole;
        for (auto& state : states_) {
            if (!state) {
                return std::nullopt;
            }
            parser::merge_state(whole, std::move(*state));
        }
        // Kept only when the files were as they are now all along, and settled before.
        if (opened_ && files_.settled_before(read_ns_) && StoreFiles::of(database_) == files_) {
            LastRowVersions::instance().keep(database_, files_, whole.signatures);
        }
        return std::move(whole.signatures);
    }

private:
    Connections& connections_;
    std::filesystem::path database_;
    std::int64_t read_ns_;
    StoreFiles files_;
    std::optional<std::map<std::string, parser::SessionSignature>> last_;
    bool opened_ = false;
    parser::HighWater high_;
    std::vector<std::optional<parser::StoreState>> states_;
};

Result<SessionInfo> convert_session(const parser::OpenCodeParser& reader, Connections& connections, const Listed& listed,
                                    StartUpConversions* left) {
    const std::string& id = listed.session->id;
    // Read and written while the watcher keeps off this session's canonical file.
    const auto writing = sink::lock_session_writes(kProvider, id);
    // Taken before the rows are read: a store replaced meanwhile vouches for nothing.
    const auto store = left != nullptr ? tessaroke::common::file_facts(reader.database()) : std::nullopt;
    std::optional<parser::OpenCodeDatabase> db;
    if (from_database(listed)) {
        db = connections.take();
    }
    // Each line goes to the file as it is made: a session is never held whole.
    converter::UniqueIds ids;
    converter::CanonicalStream out(id, ids);
    std::optional<std::string> out_failure;
    const auto said = [&](const std::string& error) {
        return out.write_failed() ? fmt::format("Failed to write cached JSONL: {}", error) : error;
    };
    const parser::LineSink sink = [&](parser::OpenCodeJsonLEntry line) -> Result<void> {
        if (auto added = out.add(std::move(line)); !added) {
            out_failure = said(added.error());
            return added;
        }
        return {};
    };
    auto session = reader.parse_listed(*listed.session, *listed.project, db ? &*db : nullptr, sink);
    if (db) {
        connections.give_back(std::move(*db));
    }
    if (out_failure) {
        return fail(*out_failure);
    }
    if (!session) {
        return fail(fmt::format("Failed to parse session with OpenCode parser: {}", session.error()));
    }
    auto written = out.commit(session->cwd);
    if (!written) {
        return fail(said(written.error()));
    }
    if (left != nullptr && session->continuation && store) {
        // Vouched for only when the file is what was written and the store the one read.
        const auto facts = tessaroke::common::file_facts(written->path);
        const auto now = tessaroke::common::file_facts(reader.database());
        if (facts && facts->size == written->size && now && now->device == store->device &&
            now->inode == store->inode) {
            const std::int64_t updated_ms = listed.session->known->session.updated.value_or(0);
            left->leave(id, updated_ms * 1'000'000,
                        std::make_unique<Checkpoint>(Checkpoint{std::move(*session->continuation), std::move(ids),
                                                                written->path, *facts, *store}));
        }
    }
    SessionInfo info;
    info.provider = kProvider;
    info.project_name = session->project_name;
    info.session_id = id;
    info.file_name = id + ".jsonl";
    info.session_start_time = session->start_time;
    info.session_end_time = session->end_time;
    info.duration_ms = session->duration_ms;
    info.file_size = written->size;
    info.cwd = session->cwd;
    // Taken from what was just written: recording the row reads nothing of the file again.
    info.canonical_facts = providers::common::db_helpers::canonical_facts(*written);
    info.file_path = std::move(written->path);
    return info;
}

}  // namespace

Result<std::vector<SessionInfo>> scan_sessions_filtered(const std::filesystem::path& home,
                                                        const std::optional<std::vector<std::string>>& selected,
                                                        StartUpConversions* left) {
    const auto data_folder = find_data_folder(home.string());
    if (!data_folder) {
        return std::vector<SessionInfo>{};
    }
    const parser::OpenCodeParser reader(*data_folder);
    auto store = reader.list_store();
    if (!store) {
        return fail(fmt::format("Failed to get OpenCode projects: {}", store.error()));
    }
    std::vector<historical_scan::Candidate> candidates;
    std::unordered_map<std::string, std::vector<Listed>> listed;  // by session id, in candidate order
    const bool has_database = reader.has_database();
    const auto source = has_database ? reader.database() : reader.storage();
    std::vector<Listed> chosen;
    for (const auto& [project, sessions] : *store) {
        if (!sessions) {
            // One project's unreadable session folder (a torn record, a folder without access)
            // costs that project only: the other projects' sessions are still found.
            sink::log_line(kProvider, "WARN",
                           fmt::format("Failed to get sessions for project {}: {}", project.id, sessions.error()));
            continue;
        }
        for (const auto& session : *sessions) {
            const std::string name = parser::project_name_of(project, session.directory);
            if (is_selected(name, selected)) {
                candidates.push_back({name, source, session.id, std::nullopt});
                listed[session.id].push_back({&project, &session});
                chosen.push_back({&project, &session});
            }
        }
    }
    // Each signature is taken before its session is read. A session of the older file tree is
    // signed by its files, every one of them examined, on the worker that looks at it next: a
    // long session's signature runs to megabytes, held only while that session is. The database's
    // sessions are signed by its rows, read first in pieces on the scan's workers.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (!from_database(chosen[i])) {
            candidates[i].sign = [&reader, session = chosen[i]]() -> std::optional<std::string> {
                try {
                    return reader.tree_signature(*session.session, *session.project);
                } catch (const std::exception&) {
                    return std::nullopt;  // unsigned, the session is converted again rather than skipped
                }
            };
        }
    }
    Connections connections(reader.database());
    std::optional<RowVersions> rows;
    if (has_database) {
        rows.emplace(connections, reader.database());
        const std::size_t pieces = rows->pieces();
        std::atomic<std::size_t> next_piece = 0;
        historical_scan::on_workers(pieces, [&] {
            for (std::size_t i; (i = next_piece++) < pieces;) {
                rows->read(i);
            }
        });
    }
    const auto row_versions = rows ? rows->take() : std::nullopt;
    for (std::size_t i = 0; row_versions && i < chosen.size(); ++i) {
        if (!from_database(chosen[i])) {
            continue;
        }
        const auto& project = *chosen[i].project;
        const auto& record = chosen[i].session->known->session;
        const auto sums = row_versions->find(record.id);
        // The project's and the session's folders place the session and name its project.
        candidates[i].signature = fmt::format("db {} {} {:?} {:?} {:?} {:?}", record.updated.value_or(-1),
                                              sums == row_versions->end() ? 0 : sums->second.all,
                                              record.parent_id.value_or(""), project.id, project.worktree,
                                              record.directory.value_or(""));
    }
    historical_scan::ScanTexts texts{std::string(kProvider), "OpenCode"};
    texts.failure_line = [](const historical_scan::Candidate& candidate, const std::string& error) {
        return fmt::format("Failed to parse OpenCode session {}: {}", candidate.session_id, error);
    };
    // Candidates of one session run one after another in candidate order (the scan's promise),
    // so each takes the next listing of its id.
    std::unordered_map<std::string, std::size_t> taken;
    std::mutex taken_mutex;
    auto found = historical_scan::run(texts, candidates, [&](const historical_scan::Candidate& c) {
        Listed next{};
        {
            const std::lock_guard lock(taken_mutex);
            next = listed.at(c.session_id)[taken[c.session_id]++];
        }
        return convert_session(reader, connections, next, from_database(next) ? left : nullptr);
    });
    if (left != nullptr) {
        // The sessions taken from their rows, by the time their records were last written: the
        // database file's own time is every session's.
        const auto kept_reader = std::make_shared<const parser::OpenCodeParser>(reader);
        for (const auto& info : found) {
            const auto at = info.recorded ? listed.find(info.session_id) : listed.end();
            if (at == listed.end() || !from_database(at->second.back())) {
                continue;
            }
            const Listed& last = at->second.back();
            left->pass_over(last.session->known->session.updated.value_or(0) * 1'000'000,
                            [reader = kept_reader, project = *last.project, session = *last.session](StartUpConversions& into) {
                                Connections own(reader->database());
                                (void)convert_session(*reader, own, Listed{&project, &session}, &into);
                            });
        }
    }
    return found;
}

}  // namespace tessaroke::providers::opencode::scanner
