#include "providers/codex/watcher.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.h"
#include "providers/codex/converter_utils.h"
#include "providers/codex/scanner.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/change_classifier.h"
#include "providers/common/historical_scan.h"
#include "providers/common/path_filter.h"
#include "providers/common/startup_scan.h"
#include "providers/common/rescan.h"
#include "providers/common/session_state.h"

namespace tessaroke::providers::codex::watcher {
namespace {

using Path = std::filesystem::path;
namespace path_filter = providers::common::path_filter;
namespace sink = providers::common::canonical_sink;
using sink::FileChangeEvent;

constexpr std::string_view kProvider = "codex";
constexpr auto kPollInterval = std::chrono::seconds(2);
// The poll looks at the rollouts of this many newest day folders: sessions still running were
// started there (one started before midnight goes on writing in the day before).
constexpr std::size_t kPolledDays = 2;
// A rollout written elsewhere (a resumed session in an old day folder, the archive) is polled
// too for this long after its last change.
constexpr auto kKeptPolled = std::chrono::minutes(10);

void log_line(std::string_view level, std::string_view message) { sink::log_line(kProvider, level, message); }

bool all_digits(const std::string& name, std::size_t length) {
    return name.size() == length && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folders directly in `folder` whose names are `length` ASCII digits, newest (greatest)
// first. Only the folder is read: no entry is examined.
std::vector<Path> dated_folders(const Path& folder, std::size_t length) {
    std::vector<Path> found;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (all_digits(it->path().filename().string(), length) && it->is_directory(type_error) && !type_error) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end(), [](const Path& a, const Path& b) { return a.filename() > b.filename(); });
    return found;
}

// The newest `count` day folders (<year>/<month>/<day>) below the sessions folder, newest first.
std::vector<Path> newest_days(const Path& sessions_dir, std::size_t count) {
    std::vector<Path> days;
    for (const auto& year : dated_folders(sessions_dir, 4)) {
        for (const auto& month : dated_folders(year, 2)) {
            for (auto& day : dated_folders(month, 2)) {
                days.push_back(std::move(day));
                if (days.size() == count) {
                    return days;
                }
            }
        }
    }
    return days;
}

// What the poll compares a rollout by.
struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileFacts&) const = default;
};

std::optional<FileFacts> facts_of(const Path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileFacts{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(info.st_ino)};
}

// What the processing thread owns: the session state, the conversions it keeps, what the
// first lines of each rollout said and what the poll last saw.
class Processor {
public:
    struct Folders {
        Path sessions;
        Path archive;  // where `codex archive` moves finished sessions
        bool archive_existed = false;  // when the watcher started
    };

    Processor(Folders folders, std::optional<std::vector<std::string>> selected, events::bus::EventBus bus,
              bool polls)
        : sessions_dir_(std::move(folders.sessions)),
          archive_dir_(std::move(folders.archive)),
          archive_appeared_(!folders.archive_existed),
          selected_(std::move(selected)),
          bus_(std::move(bus)),
          started_(common::rescan::watch_start()),
          polls_(polls) {}

    void on_change(const common::watcher_core::Change& change) {
        if (change.is_directory) {
            return;
        }
        if (change.created) {
            rollouts_.erase(change.path.string());  // a new file under an old name
        }
        note_seen(change.path);
        handle_if_rollout(change.path, change.created);
    }

    // Changes below `root` may have been missed: every rollout changed since the start is
    // looked at again (an unchanged one costs a look at its head). The archive made while the
    // watcher ran holds only what came after the start, moved in with older times too.
    void on_rescan(const Path& root) {
        converter_.forget_all();
        rollouts_.clear();
        auto since = started_;
        if (root == archive_dir_ && archive_appeared_) {
            archive_appeared_ = false;
            since = std::filesystem::file_time_type::min();
        }
        common::rescan::visit_files_modified_since(root, since, [this](const Path& path) {
            note_seen(path);
            handle_if_rollout(path, true);
        });
    }

    // Every 2 s the rollouts that can be written to now are looked at again (those directly in
    // the sessions folder, in its newest day folders, and those changed lately anywhere): one
    // that differs from the last look is handled as a change. The notifications tell of the
    // rest, so an idle poll costs a few looks, not one per rollout.
    void on_pass_end() {
        const auto now = std::chrono::steady_clock::now();
        if (!polls_ || now < next_poll_) {
            return;
        }
        next_poll_ = now + kPollInterval;
        std::vector<Path> look;
        std::unordered_set<std::string> current;
        std::vector<Path> folders{sessions_dir_};
        for (auto& day : newest_days(sessions_dir_, kPolledDays)) {
            folders.push_back(std::move(day));
        }
        for (const auto& folder : folders) {
            const auto files = tessaroke::common::list_regular_files(folder);
            if (!files) {
                continue;  // gone since it was listed
            }
            for (const auto& name : files->names) {
                Path path = folder / name;
                if (is_followed_name(path) && current.insert(path.string()).second) {
                    look.push_back(std::move(path));
                }
            }
        }
        for (auto it = polled_.begin(); it != polled_.end();) {
            if (current.contains(it->first)) {
                ++it;
            } else if (now - it->second.changed > kKeptPolled) {
                it = polled_.erase(it);
            } else {
                look.emplace_back(it->first);
                ++it;
            }
        }
        for (const auto& path : look) {
            poll_one(path, now);
        }
        baseline_taken_ = true;
    }

    std::optional<std::chrono::steady_clock::time_point> next_due() const {
        return polls_ ? std::optional(next_poll_) : std::nullopt;
    }

private:
    struct Rollout {
        std::string session_id;
        std::string project_name;
        // The header's git facts, recorded as the scan records them.
        std::optional<std::string> git_branch;
        std::optional<std::string> git_commit;
    };

    struct Polled {
        FileFacts facts;
        std::chrono::steady_clock::time_point changed;
    };

    bool is_followed_name(const Path& path) const {
        return !path_filter::has_hidden_name(path) && path_filter::has_extension(path, "jsonl");
    }

    // A rollout of the sessions folder or the archive (the Codex home's own files are not).
    bool is_rollout_path(const Path& path) const {
        return is_followed_name(path) && (path_filter::components_below(path, sessions_dir_) ||
                                          path_filter::components_below(path, archive_dir_));
    }

    // What a change was handled against, so the next poll does not handle it again; and the
    // rollout is polled for a while, as one written to lately.
    void note_seen(const Path& path) {
        if (!polls_ || !is_rollout_path(path)) {
            return;
        }
        if (const auto facts = facts_of(path)) {
            polled_[path.string()] = Polled{*facts, std::chrono::steady_clock::now()};
        }
    }

    void poll_one(const Path& path, std::chrono::steady_clock::time_point now) {
        const std::string key = path.string();
        const auto facts = facts_of(path);
        const auto known = polled_.find(key);
        if (!facts) {
            if (known != polled_.end()) {
                polled_.erase(known);
            }
            return;
        }
        const bool was_known = known != polled_.end();
        if (was_known && known->second.facts == *facts) {
            return;
        }
        const bool appeared = !was_known || known->second.facts.inode != facts->inode;
        polled_[key] = Polled{*facts, now};
        // The first poll only learns what is there: the start-up pass recorded it.
        if (!baseline_taken_ && !was_known) {
            return;
        }
        if (appeared) {
            rollouts_.erase(key);
        }
        handle_if_rollout(path, appeared);
    }

    // The session and project of a rollout, from its name and first lines; nothing (with its
    // lines written) when no session id can be found.
    std::optional<Rollout> identify(const Path& path) {
        const std::string key = path.string();
        if (const auto known = rollouts_.find(key); known != rollouts_.end()) {
            return known->second;
        }
        const auto header = converter_utils::read_header(path);
        auto session_id = converter_utils::session_id_from_name(path);
        if (!session_id) {
            session_id = header.session_id;
        }
        if (!session_id) {
            log_line("ERROR", fmt::format("❌ Failed to extract session ID from: {}", path.string()));
            log_line("ERROR", fmt::format("❌ Failed to extract session ID from filename: {}", path.string()));
            return std::nullopt;
        }
        if (header.forked_from && forks_) {
            (*forks_)[*header.forked_from].insert(key);
        }
        Rollout rollout{std::move(*session_id), scanner::project_name_of(header.cwd), header.git_branch,
                        header.git_commit};
        // A rollout whose first lines are not there yet is looked at again on its next change.
        if (header.cwd) {
            rollouts_.emplace(key, rollout);
        }
        return rollout;
    }

    // `appeared`: the file is new here (made, or moved in), so forks of its session converted
    // before it was there are converted again, now telling their copy of it from their own work.
    void handle_if_rollout(const Path& path, bool appeared) {
        if (!is_rollout_path(path)) {
            return;
        }
        const auto rollout = identify(path);
        if (!rollout) {
            return;
        }
        // Sessions of projects the user did not choose are never recorded or uploaded.
        if (!common::historical_scan::is_selected(rollout->project_name, selected_)) {
            return;
        }
        const std::uint64_t size = sink::file_size_or_zero(path);
        // A rollout just made holds nothing yet: recorded at its first write, not as an empty
        // session of no folder, and that write is when it appears for its forks.
        if (size == 0) {
            if (appeared) {
                empty_on_arrival_.insert(path.string());
            }
            return;
        }
        appeared = empty_on_arrival_.erase(path.string()) > 0 || appeared;
        auto converted = converter_.convert(path, rollout->session_id);
        if (!converted) {
            log_line("ERROR", fmt::format("Failed to convert session {} to canonical format: {}", rollout->session_id,
                                          converted.error()));
            common::change_classifier::record_and_log(states_, kChangeTexts, rollout->session_id, size);
        } else {
            const FileChangeEvent change{rollout->session_id, rollout->project_name, converted->path,
                                         sink::file_size_or_zero(converted->path), rollout->git_branch,
                                         rollout->git_commit};
            sink::publish_session_updated(bus_, kProvider, change);
            common::change_classifier::record_and_log(states_, kChangeTexts, rollout->session_id, size);
        }
        if (appeared) {
            reconvert_forks_of(rollout->session_id, path);
        }
    }

    void reconvert_forks_of(const std::string& session_id, const Path& parent) {
        index_forks();
        const auto found = forks_->find(session_id);
        if (found == forks_->end()) {
            return;
        }
        const std::vector<std::string> forks(found->second.begin(), found->second.end());
        for (const auto& fork : forks) {
            if (fork != parent.string()) {
                converter_.forget(fork);
                handle_if_rollout(fork, false);
            }
        }
    }

    // Which rollouts are forks of which session, read from every rollout's first lines once,
    // when a rollout first appears; identify keeps it up to date from then on.
    void index_forks() {
        if (forks_) {
            return;
        }
        forks_.emplace();
        std::vector<Path> files;
        for (const auto& folder : {sessions_dir_, archive_dir_}) {
            if (path_filter::exists(folder)) {
                (void)scanner::find_session_files(folder, files);  // what can be listed is looked at
            }
        }
        for (const auto& file : files) {
            if (const auto forked_from = converter_utils::read_header(file).forked_from) {
                (*forks_)[*forked_from].insert(file.string());
            }
        }
    }

    inline static const common::change_classifier::ChangeTexts kChangeTexts{std::string(kProvider), "Codex"};

    const Path sessions_dir_;
    const Path archive_dir_;
    bool archive_appeared_;  // made after the start and not yet looked through
    const std::optional<std::vector<std::string>> selected_;
    const events::bus::EventBus bus_;
    const std::filesystem::file_time_type started_;
    const bool polls_;  // false: the notification source polls everything itself
    common::session_state::SessionStateManager states_;
    converter_utils::IncrementalConverter converter_;
    std::unordered_map<std::string, Rollout> rollouts_;  // by path
    std::unordered_map<std::string, Polled> polled_;     // by path
    std::chrono::steady_clock::time_point next_poll_{};
    std::unordered_set<std::string> empty_on_arrival_;  // rollouts that appeared with nothing in them
    bool baseline_taken_ = false;
    std::optional<std::unordered_map<std::string, std::unordered_set<std::string>>> forks_;  // parent id → paths
};

// The source following the sessions folder recursively (so the day folders Codex makes later,
// and resumed sessions in old ones, are seen) and the archive (made later too): archived
// sessions are sessions still, one moved there or resumed there is followed.
Result<std::unique_ptr<common::watcher_core::WatcherCore>> watching_core(
    const Path& sessions_dir, const Path& archive_dir, const std::shared_ptr<upload_queue::UploadQueue>& upload_queue,
    bool polling) {
    common::watcher_core::SourceOptions options;
    if (polling) {
        options.poll_interval = kPollInterval;
    }
    options.filter = [](const Path& path) { return path.extension() == ".jsonl"; };
    common::watcher_core::Texts texts{std::string(kProvider), "🛑 Stopping Codex file monitoring",
                                      "🛑 Codex file monitoring stopped"};
    texts.error_label = "Codex file watcher";
    auto core = TRY(common::watcher_core::WatcherCore::create(std::move(texts), upload_queue, std::move(options)));
    TRY(core->watch(sessions_dir, fswatch::Recursion::Recursive));
    TRY(core->watch_when_created(archive_dir, fswatch::Recursion::Recursive));
    return core;
}

}  // namespace

Result<std::unique_ptr<CodexWatcher>> CodexWatcher::create(const std::vector<std::string>& project_names,
                                                           std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                           events::bus::EventBus event_bus) {
    (void)project_names;  // what is recorded comes from the provider configuration
    const auto setup = TRY(common::watcher_core::starting(kProvider, "Codex"));
    const Path& home = setup.home;
    const Path sessions_dir = TRY(common::watcher_core::must_exist(home / "sessions", "Codex sessions directory"));
    log_line("INFO", fmt::format("📁 Monitoring Codex sessions directory: {}", sessions_dir.string()));
    log_line("INFO", "⚙️ Using a polling watcher for Codex sessions: checks for file changes every 2s");

    const Path archive_dir = home / "archived_sessions";
    const bool archive_existed = path_filter::exists(archive_dir);
    // Notifications tell of every rollout, the poll looks at the few that can be written to now;
    // without notifications (too few watches left) the whole tree is polled.
    auto core = watching_core(sessions_dir, archive_dir, upload_queue, false);
    const bool polls = core.has_value();
    if (!core) {
        log_line("WARN", fmt::format("⚠ Codex file notifications unavailable, polling every rollout: {}", core.error()));
        core = watching_core(sessions_dir, archive_dir, upload_queue, true);
    }
    if (!core) {
        return fail(core.error());
    }
    log_line("INFO", fmt::format("📂 Watching root sessions directory: {}", sessions_dir.string()));
    if (archive_existed) {
        log_line("INFO", fmt::format("📂 Watching archived sessions directory: {}", archive_dir.string()));
    }

    auto processor = std::make_shared<Processor>(Processor::Folders{sessions_dir, archive_dir, archive_existed},
                                                 common::startup_scan::selection_of(setup.config),
                                                 std::move(event_bus), polls);
    TRY((*core)->start(common::watcher_core::processor_hooks(
        processor, common::watcher_core::catch_up_at_start(kProvider, setup, scanner::scan_sessions_filtered))));
    return std::unique_ptr<CodexWatcher>(new CodexWatcher(std::move(*core)));
}

}  // namespace tessaroke::providers::codex::watcher
