#include "providers/codex/watcher.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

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

void log_line(std::string_view level, std::string_view message) { sink::log_line(kProvider, level, message); }

// What the processing thread owns: the session state, the conversions it keeps and what the
// first lines of each rollout said.
class Processor {
public:
    Processor(Path sessions_dir, Path archive_dir, std::optional<std::vector<std::string>> selected,
              events::bus::EventBus bus)
        : sessions_dir_(std::move(sessions_dir)),
          archive_dir_(std::move(archive_dir)),
          selected_(std::move(selected)),
          bus_(std::move(bus)),
          started_(common::rescan::watch_start()) {}

    void on_change(const common::watcher_core::Change& change) {
        if (change.is_directory) {
            return;
        }
        if (change.created) {
            rollouts_.erase(change.path.string());  // a new file under an old name
        }
        handle_if_rollout(change.path);
    }

    // Changes below `root` may have been missed: every rollout changed since the start is
    // looked at again (an unchanged one costs a look at its head).
    void on_rescan(const Path& root) {
        converter_.forget_all();
        rollouts_.clear();
        common::rescan::visit_files_modified_since(root, started_, [this](const Path& path) { handle_if_rollout(path); });
    }

private:
    struct Rollout {
        std::string session_id;
        std::string project_name;
        // The header's git facts, recorded as the scan records them.
        std::optional<std::string> git_branch;
        std::optional<std::string> git_commit;
    };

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
        Rollout rollout{std::move(*session_id), scanner::project_name_of(header.cwd), header.git_branch,
                        header.git_commit};
        // A rollout whose first lines are not there yet is looked at again on its next change.
        if (header.cwd) {
            rollouts_.emplace(key, rollout);
        }
        return rollout;
    }

    void handle_if_rollout(const Path& path) {
        if (path_filter::has_hidden_name(path) || !path_filter::has_extension(path, "jsonl") ||
            (!path_filter::components_below(path, sessions_dir_) &&
             !path_filter::components_below(path, archive_dir_))) {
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
        auto converted = converter_.convert(path, rollout->session_id);
        if (!converted) {
            log_line("ERROR", fmt::format("Failed to convert session {} to canonical format: {}", rollout->session_id,
                                          converted.error()));
            common::change_classifier::record_and_log(states_, kChangeTexts, rollout->session_id, size);
            return;
        }
        const FileChangeEvent change{rollout->session_id, rollout->project_name, converted->path,
                                     sink::file_size_or_zero(converted->path), rollout->git_branch,
                                     rollout->git_commit};
        sink::publish_session_updated(bus_, kProvider, change);
        common::change_classifier::record_and_log(states_, kChangeTexts, rollout->session_id, size);
    }

    inline static const common::change_classifier::ChangeTexts kChangeTexts{std::string(kProvider), "Codex"};

    const Path sessions_dir_;
    const Path archive_dir_;  // where `codex archive` moves finished sessions
    const std::optional<std::vector<std::string>> selected_;
    const events::bus::EventBus bus_;
    const std::filesystem::file_time_type started_;
    common::session_state::SessionStateManager states_;
    converter_utils::IncrementalConverter converter_;
    std::unordered_map<std::string, Rollout> rollouts_;  // by path
};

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

    common::watcher_core::SourceOptions options;
    options.poll_interval = kPollInterval;
    options.filter = [](const Path& path) { return path.extension() == ".jsonl"; };
    common::watcher_core::Texts texts{std::string(kProvider), "🛑 Stopping Codex file monitoring",
                                      "🛑 Codex file monitoring stopped"};
    texts.error_label = "Codex file watcher";
    auto core =
        TRY(common::watcher_core::WatcherCore::create(std::move(texts), std::move(upload_queue), std::move(options)));
    // Recursively, so the day folders Codex makes later (and resumed sessions in old ones) are seen.
    TRY(core->watch(sessions_dir, fswatch::Recursion::Recursive));
    log_line("INFO", fmt::format("📂 Watching root sessions directory: {}", sessions_dir.string()));
    // Archived sessions are sessions still: one moved there (or resumed there) is followed too.
    const Path archive_dir = home / "archived_sessions";
    if (path_filter::exists(archive_dir)) {
        TRY(core->watch(archive_dir, fswatch::Recursion::Recursive));
        log_line("INFO", fmt::format("📂 Watching archived sessions directory: {}", archive_dir.string()));
    }

    auto processor = std::make_shared<Processor>(sessions_dir, archive_dir,
                                                 common::startup_scan::selection_of(setup.config), std::move(event_bus));
    TRY(core->start(common::watcher_core::processor_hooks(
        processor, common::watcher_core::catch_up_at_start(kProvider, setup, scanner::scan_sessions_filtered))));
    return std::unique_ptr<CodexWatcher>(new CodexWatcher(std::move(core)));
}

}  // namespace tessaroke::providers::codex::watcher
