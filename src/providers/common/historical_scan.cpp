#include "providers/common/historical_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <iterator>
#include <span>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/allocator.h"
#include "common/sync_batch.h"
#include "common/fast_json.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/write_failure.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "project_metadata/project_metadata.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/db_helpers.h"
#include "providers/common/source_signature.h"
#include "providers/providers.h"

namespace tessaroke::providers::common::historical_scan {
namespace {

using Clock = std::chrono::system_clock;
using session_info::SessionInfo;

std::atomic<std::size_t> configured_workers{0};
// What read_first_record reads at first; most first lines end well within it.
constexpr std::size_t kFirstRead = 4096;
// Small enough that the lines' times stay close to when their sessions were done.
constexpr std::size_t kSessionsPerLogWrite = 64;
thread_local UnreadTally* active_tally = nullptr;
// How often the scans' workers hand what they freed back to the system while they run.
constexpr std::chrono::milliseconds kGiveBackEvery{50};
std::atomic<std::int64_t> last_give_back_ms{0};  // on the steady clock
std::atomic_flag giving_back = ATOMIC_FLAG_INIT;
// The rows gather_candidates read for the run that follows it on this thread.
thread_local std::optional<std::pair<std::string, std::future<source_signature::Recorded>>> prefetched_rows;

source_signature::Recorded recorded_rows(std::string_view provider) {
    auto prefetched = std::exchange(prefetched_rows, std::nullopt);
    if (prefetched && prefetched->first == provider) {
        return prefetched->second.get();
    }
    return source_signature::Recorded::load(provider);
}

// The order the workers take the units in: the units of each source folder spread evenly over
// the whole run, in their order within it. Sessions of one source folder mostly go to one cache
// folder, and files made in one folder at once queue for its lock; taken folder after folder,
// every worker would be writing into the same one.
std::vector<std::size_t> spread_over_folders(const std::vector<Candidate>& candidates,
                                             const std::vector<std::vector<std::size_t>>& units) {
    std::unordered_map<std::string, std::vector<std::size_t>> by_folder;
    std::vector<const std::vector<std::size_t>*> folders;  // in order of first appearance
    for (std::size_t u = 0; u < units.size(); ++u) {
        auto [at, added] = by_folder.try_emplace(candidates[units[u].front()].source.parent_path().native());
        if (added) {
            folders.push_back(&at->second);
        }
        at->second.push_back(u);
    }
    // The j-th of a folder's n units goes to the place (j + 1/2) / n of the run; ties keep the
    // folders' order, so the result depends on the candidates alone.
    std::vector<std::tuple<double, std::size_t, std::size_t>> places;
    places.reserve(units.size());
    for (std::size_t f = 0; f < folders.size(); ++f) {
        const auto& members = *folders[f];
        for (std::size_t j = 0; j < members.size(); ++j) {
            places.emplace_back((static_cast<double>(j) + 0.5) / static_cast<double>(members.size()), f, members[j]);
        }
    }
    std::sort(places.begin(), places.end());
    std::vector<std::size_t> order;
    order.reserve(places.size());
    for (const auto& place : places) {
        order.push_back(std::get<2>(place));
    }
    return order;
}

// What a worker frees between sessions (a long record's line and parser buffers, mostly) stays
// with its malloc arena, and each arena keeps room for its own worst moment: with a worker per
// core that freed room is about half of what the scans hold at their peak. A walk of every
// arena costs, so one worker at a time gives it back, a few times a second.
void give_back_freed_memory() {
    const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    if (now_ms() - last_give_back_ms.load() < kGiveBackEvery.count() || giving_back.test_and_set()) {
        return;
    }
    if (now_ms() - last_give_back_ms.load() >= kGiveBackEvery.count()) {
        tessaroke::common::return_freed_memory();
        last_give_back_ms.store(now_ms());
    }
    giving_back.clear();
}

}  // namespace

std::optional<Clock::time_point> own_modification_time(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}


Result<std::vector<config::ProjectInfo>> list_project_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return fail(error.message());
    }
    std::vector<std::pair<Clock::time_point, config::ProjectInfo>> found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        const auto& entry = *it;
        std::error_code type_error;
        if (!entry.is_directory(type_error) || type_error) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (!tessaroke::common::is_valid_utf8(name)) {
            continue;
        }
        const auto modified = own_modification_time(entry.path());
        if (!modified) {
            continue;
        }
        found.emplace_back(*modified, config::ProjectInfo{name, tessaroke::common::lossy_utf8(entry.path().string()),
                                                          tessaroke::common::format_rfc3339_auto(*modified)});
    }
    return providers::sort_projects_by_modified(std::move(found));
}

std::optional<std::filesystem::path> find_home(std::string_view home_directory, std::string_view default_folder) {
    std::vector<std::filesystem::path> candidates{paths::expand_tilde(home_directory)};
    if (const auto home = paths::home_dir()) {
        candidates.push_back(*home / default_folder);
    }
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!candidate.empty() && std::filesystem::exists(candidate, error) && !error) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool is_selected(std::string_view project_name, const std::optional<std::vector<std::string>>& selected) {
    return !selected || std::find(selected->begin(), selected->end(), project_name) != selected->end();
}

void set_times(SessionInfo& info, const std::optional<std::string>& start, const std::optional<std::string>& end) {
    const auto parse = [&](const std::optional<std::string>& text) -> std::optional<session_info::DateTime> {
        const auto millis = text ? tessaroke::common::parse_rfc3339_millis(*text) : std::nullopt;
        if (!millis) {
            return std::nullopt;
        }
        auto time = tessaroke::common::time_from_millis(*millis);
        if (!time) {
            // Kept absent rather than wrapped into a wrong year and a negative duration.
            canonical_sink::log_line(info.provider.empty() ? std::string_view("database") : info.provider, "WARN",
                                     fmt::format("⚠ Ignored timestamp {} of session {}: outside {}",
                                                 *text, info.session_id, tessaroke::common::kClockRange));
        }
        return time;
    };
    info.session_start_time = parse(start);
    info.session_end_time = parse(end);
    if (info.session_start_time && info.session_end_time) {
        // In milliseconds before subtracting: two times near the clock's ends are further
        // apart than its own unit can count.
        const auto millis = [](session_info::DateTime time) {
            return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
        };
        info.duration_ms = (millis(*info.session_end_time) - millis(*info.session_start_time)).count();
    }
}

EndTimes find_end_times(std::string_view content,
                        const std::function<Result<std::optional<std::string>>(std::string_view line)>& timestamp_of) {
    EndTimes times;
    std::size_t total = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    if (!content.empty() && content.back() != '\n') {
        ++total;  // an unfinished last line counts
    }
    // True when the line settles the end being looked for.
    const auto look = [&](std::string_view line, std::size_t number, std::optional<std::string>& found) {
        if (tessaroke::common::is_blank(line)) {
            return false;
        }
        auto time = timestamp_of(line);
        if (!time) {
            times.skipped.push_back({number, std::move(time.error())});
            return false;
        }
        if (!*time) {
            return false;
        }
        const auto millis = tessaroke::common::parse_rfc3339_millis(**time);
        if (!millis) {
            return false;  // a time that does not read is no time
        }
        if (!tessaroke::common::time_from_millis(*millis)) {
            times.skipped.push_back(
                {number, fmt::format("its time {} is outside {}", **time, tessaroke::common::kClockRange)});
            return false;
        }
        found = std::move(*time);
        return true;
    };
    std::size_t number = 0;
    std::size_t first_number = 0;
    tessaroke::common::visit_lines(content, [&](std::string_view line) {
        ++number;
        if (look(line, number, times.first)) {
            first_number = number;
            return false;
        }
        return true;
    });
    if (!times.first) {
        return times;  // no line has a time: the backward pass would find none either
    }
    number = total + 1;
    tessaroke::common::visit_lines_backward(content, [&](std::string_view line) {
        --number;
        // The first timed line ends the pass: the lines before it were read already.
        return number > first_number && !look(line, number, times.last);
    });
    if (!times.last) {
        times.last = times.first;
    }
    return times;
}

std::optional<std::string> text_at(const nlohmann::json& record, std::initializer_list<std::string_view> keys) {
    return text_at(record, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::optional<std::string> text_at(const nlohmann::json& record, std::span<const std::string_view> keys) {
    const nlohmann::json* at = &record;
    for (const std::string_view key : keys) {
        if (!at->is_object()) {
            return std::nullopt;
        }
        const auto member = at->find(key);
        if (member == at->end()) {
            return std::nullopt;
        }
        at = &*member;
    }
    if (!at->is_string() || at->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return at->get<std::string>();
}

std::optional<nlohmann::json> read_first_record(const std::filesystem::path& path, std::size_t limit) {
    auto opened = tessaroke::common::open_regular_file(path);
    if (!opened) {
        return std::nullopt;
    }
    // A first line is short: read a little first and more, up to the limit, only while no line
    // feed has come, so the common case neither clears nor reads the whole limit.
    std::string head;
    std::size_t newline = std::string::npos;
    for (std::size_t want = std::min<std::size_t>(limit, kFirstRead); newline == std::string::npos;
         want = std::min(limit, want * 8)) {
        const std::size_t had = head.size();
        head.resize(want);
        const auto got =
            tessaroke::common::pread(opened->fd.get(), std::span<char>(head.data() + had, want - had), had);
        if (!got) {
            return std::nullopt;
        }
        head.resize(had + *got);
        newline = head.find('\n', had);
        if (head.size() < want || want == limit) {
            break;  // the file's end, or the limit
        }
    }
    if (newline == std::string::npos) {
        return std::nullopt;  // cut off, or still being written
    }
    auto record = tessaroke::common::parse_record_fast(std::string_view(head).substr(0, newline));
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

UnreadTally::UnreadTally() : outer_(active_tally) { active_tally = this; }

UnreadTally::~UnreadTally() { active_tally = outer_; }

void UnreadTally::add_unwritten(std::uint64_t sessions, std::string_view first_reason) {
    if (sessions == 0) {
        return;
    }
    if (unwritten_reason_.empty()) {
        unwritten_reason_ = first_reason;
    }
    unwritten_ += sessions;
}

std::size_t worker_count() {
    if (const std::size_t set = configured_workers.load(); set > 0) {
        return set;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void set_worker_count(std::size_t workers) { configured_workers.store(workers); }

WorkerSeats::Held::~Held() {
    if (!seats_) {
        return;
    }
    {
        const std::lock_guard lock(seats_->mutex_);
        --seats_->taken_;
    }
    seats_->changed_.notify_all();
}

std::size_t WorkerSeats::seats() const { return seats_ > 0 ? seats_ : worker_count(); }

WorkerSeats::Held WorkerSeats::take() {
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(lock, [&] { return ticket == serving_ && taken_ < seats(); });
        ++serving_;
        ++taken_;
    }
    changed_.notify_all();  // the next in the queue may find a seat too
    return Held(*this);
}

std::size_t WorkerSeats::taken() const {
    const std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t WorkerSeats::waiting() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

WorkerSeats& worker_seats() {
    static WorkerSeats seats(0);
    return seats;
}

void on_workers(std::size_t items, const std::function<void()>& work) {
    const std::size_t workers = std::min(worker_count(), items);
    // None of it runs on the calling thread, a watcher's that lives on: what a scan thread keeps
    // for its next session (parsers grown to the largest record, buffers) goes with the thread.
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&work] {
            const auto seat = worker_seats().take();
            work();
        });
    }
}  // joined as the pool goes

std::vector<Candidate> gather_candidates(std::string_view provider, std::size_t count,
                                         const std::function<void(std::size_t source, std::vector<Candidate>&)>& gather) {
    // Thousands of rows take about as long to read as the folders to look at: both at once.
    auto rows = std::async(std::launch::async,
                           [id = std::string(provider)] { return source_signature::Recorded::load(id); });
    std::vector<std::vector<Candidate>> found(count);
    std::atomic<std::size_t> next{0};
    on_workers(count, [&] {
        for (std::size_t source = next++; source < count; source = next++) {
            gather(source, found[source]);
        }
    });
    std::size_t total = 0;
    for (const auto& some : found) {
        total += some.size();
    }
    std::vector<Candidate> candidates;
    candidates.reserve(total);
    for (auto& some : found) {
        std::move(some.begin(), some.end(), std::back_inserter(candidates));
    }
    prefetched_rows.emplace(std::string(provider), std::move(rows));
    return candidates;
}

std::vector<SessionInfo> run(const ScanTexts& texts, const std::vector<Candidate>& candidates,
                             const std::function<Result<SessionInfo>(const Candidate&)>& process) {
    return run_selecting(texts, candidates, [&](const Candidate& candidate) -> Result<std::optional<SessionInfo>> {
        return TRY(process(candidate));
    });
}

std::vector<SessionInfo> run_selecting(const ScanTexts& texts, const std::vector<Candidate>& candidates,
                                       const std::function<Result<std::optional<SessionInfo>>(const Candidate&)>& process,
                                       const std::optional<std::vector<std::string>>& selected) {
    // The units of work are fixed before any starts: one per candidate, except that the
    // sources of one session form one unit, run in candidate order, since they write one file.
    std::vector<std::vector<std::size_t>> units;
    std::unordered_map<std::string_view, std::size_t> unit_of_session;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& id = candidates[i].session_id;
        if (!id.empty()) {
            if (const auto [at, added] = unit_of_session.try_emplace(id, units.size()); !added) {
                units[at->second].push_back(i);
                continue;
            }
        }
        units.push_back({i});
    }

    const std::vector<std::size_t> order = spread_over_folders(candidates, units);

    // Results go to their candidate's slot, so the order below never depends on which
    // worker finished first.
    std::vector<std::optional<Result<std::optional<SessionInfo>>>> results(candidates.size());
    // Asked about from the workers at once, each row by the one unit of its session.
    auto recorded = recorded_rows(texts.provider_id);
    // Taken from its row: it was neither converted nor written.
    std::vector<char> kept(candidates.size(), 0);
    // Failed because its canonical file could not be written: what failed, and why.
    std::vector<std::optional<tessaroke::common::WriteFailure>> write_failed(candidates.size());
    std::atomic<std::size_t> next_unit{0};
    // The canonical files are made durable together once every worker is done, before the scan
    // hands out the sessions whose rows will point at them.
    tessaroke::common::SyncBatch written;
    project_metadata::ScanCache projects;
    const auto work = [&] {
        const tessaroke::common::DeferringSync deferring(written);
        const project_metadata::UsingScanCache probing(projects);
        // A session's log lines are written together, with those of the sessions this worker
        // finished just before it: one write for a run of sessions rather than one per session.
        logging::LineBatch session_lines;
        std::size_t unwritten = 0;
        for (std::size_t next = next_unit++; next < units.size(); next = next_unit++) {
            give_back_freed_memory();
            if (unwritten++ == kSessionsPerLogWrite) {
                session_lines.flush();
                unwritten = 1;
            }
            const std::vector<std::size_t>& unit = units[order[next]];
            for (const std::size_t i : unit) {
                const Candidate& candidate = candidates[i];
                source_signature::SignNamed sign_named;
                if (texts.sign_named) {
                    sign_named = [&](const std::string& named) { return texts.sign_named(candidate, named); };
                }
                try {
                    // A signature taken only now is held only while its candidate is looked at.
                    std::optional<std::string> signed_now;
                    if (!candidate.signature && candidate.sign) {
                        signed_now = candidate.sign();
                    }
                    const std::optional<std::string>& signature = candidate.signature ? candidate.signature : signed_now;
                    if (signature && !candidate.session_id.empty()) {
                        // A session of one source is asked about once: its row's texts move into it.
                        if (auto row = unit.size() == 1
                                           ? recorded.take_unchanged(candidate.session_id, *signature, sign_named)
                                           : recorded.unchanged(candidate.session_id, *signature, sign_named)) {
                            kept[i] = 1;
                            results[i] = Result<std::optional<SessionInfo>>(
                                is_selected(row->project_name, selected) ? std::move(row) : std::optional<SessionInfo>());
                            continue;
                        }
                    }
                    const tessaroke::common::WriteFailureWatch writes;
                    std::optional<source_signature::ContentWatch> content;
                    if (signature) {
                        content.emplace(*signature);
                    }
                    auto result = process(candidate);
                    if (!result && writes.first()) {
                        write_failed[i] = *writes.first();
                    }
                    if (result && *result) {
                        db_helpers::set_recorded_times(**result);
                        // Recorded only for the session the signature was taken for.
                        if (signature && (*result)->session_id == candidate.session_id) {
                            (*result)->source_signature = source_signature::recorded_form(
                                *signature, (*result)->named_sessions, sign_named, content->digest());
                        }
                    }
                    results[i] = std::move(result);
                } catch (const std::exception& error) {
                    // One session that cannot be processed never ends the scan or the process.
                    results[i] = fail(error.what());
                }
            }
        }
    };
    on_workers(units.size(), work);
    const tessaroke::common::WriteFailureWatch flush;
    if (auto synced = written.sync(); !synced) {
        // Not durable, so not recorded: each session that was written fails with the reason.
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!kept[i] && results[i] && *results[i] && **results[i]) {
                results[i] = fail(synced.error());
                write_failed[i] = flush.first();
            }
        }
    }

    std::vector<SessionInfo> sessions;
    sessions.reserve(candidates.size());  // moved in once, never copied on growth
    std::unordered_set<std::string_view> unread;  // session ids already counted
    std::uint64_t unread_count = 0;
    std::uint64_t unwritten_count = 0;
    std::string first_unwritten;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& session = *results[i];
        if (!session) {
            const std::string& id = candidates[i].session_id;
            const bool first_of_session = id.empty() || unread.insert(id).second;
            if (const auto& failure = write_failed[i]) {
                // Read well, but the cache refused it: not a fault of the session's own files.
                const std::string reason = fmt::format("{}: {}", failure->path.string(), failure->reason);
                unwritten_count += first_of_session;
                if (first_unwritten.empty()) {
                    first_unwritten = reason;
                }
                canonical_sink::log_line(texts.provider_id, "WARN",
                                         fmt::format("⚠ Failed to write session {}: {}", candidates[i].source.string(),
                                                     reason));
                continue;
            }
            unread_count += first_of_session;
            canonical_sink::log_line(texts.provider_id, "WARN",
                                     texts.failure_line
                                         ? texts.failure_line(candidates[i], session.error())
                                         : fmt::format("{} {}: {}", texts.failure, candidates[i].source.string(),
                                                       session.error()));
            continue;
        }
        if (*session) {
            sessions.push_back(std::move(**session));
        }
    }
    if (active_tally) {
        active_tally->add(unread_count);
        active_tally->add_unwritten(unwritten_count, first_unwritten);
    }
    if (const auto unchanged = std::count(kept.begin(), kept.end(), 1); unchanged > 0) {
        canonical_sink::log_line(texts.provider_id, "INFO",
                                 fmt::format("↷ {} {} sessions unchanged since they were recorded", unchanged,
                                             texts.display_name));
    }
    canonical_sink::log_line(texts.provider_id, "INFO",
                             fmt::format("📊 Found {} {} sessions", sessions.size(), texts.display_name));
    return sessions;
}

}  // namespace tessaroke::providers::common::historical_scan
