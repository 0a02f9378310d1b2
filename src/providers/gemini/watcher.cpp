#include "providers/gemini/watcher.h"

#include <chrono>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/names.h"
#include "common/utf8.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/change_classifier.h"
#include "providers/common/path_filter.h"
#include "providers/gemini/scanner.h"
#include "providers/common/rescan.h"
#include "providers/common/session_state.h"
#include "providers/gemini/converter.h"
#include "providers/gemini/utils.h"

namespace tessaroke::providers::gemini::watcher {
namespace {

using Path = std::filesystem::path;
namespace path_filter = providers::common::path_filter;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = converter::kProvider;

void log_line(std::string_view level, std::string_view message) {
    sink::log_line(kProvider, level, message);
}

// What the processing thread owns: the session state and the live conversions.
class Processor {
public:
    Processor(Path tmp, events::bus::EventBus bus)
        : tmp_(std::move(tmp)),
          bus_(std::move(bus)),
          // File times come from a coarse clock that lags this one.
          started_(common::rescan::watch_start()) {}

    // What the start-up pass converted is continued by the first change of each log.
    void adopt(converter::StartUpConversions& left) { converter_.adopt(left); }

    void on_change(const common::watcher_core::Change& change) {
        if (change.is_directory) {
            if (change.created && change.path.parent_path() == tmp_) {
                log_line("INFO", fmt::format("📂 Watching Gemini project: {}",
                                             tessaroke::common::first_code_points(change.path.filename().string(), 8)));
            }
            return;
        }
        handle_if_session(change.path);
    }

    // Notifications were lost below `root`: every session file changed since the start is
    // converted again.
    void on_rescan(const Path& root) {
        common::rescan::visit_files_modified_since(root, started_, [this](const Path& path) { handle_if_session(path); });
    }

private:
    // Files directly in <tmp>/<project>/chats are sessions; a file in <chats>/<session id>/ is
    // a sub-agent's log, merged into its session's transcript. The tool's own logs are neither.
    void handle_if_session(const Path& path) {
        if (path_filter::has_hidden_name(path)) {
            return;
        }
        if (is_sub_agent_file(path)) {
            handle_sub_agent(path);
            return;
        }
        if (!utils::is_session_file_name(path)) {
            return;
        }
        const auto below = path_filter::components_below(path, tmp_);
        if (!below || below->size() != 3 || (*below)[1] != "chats") {
            return;
        }
        const auto project = path_filter::first_component_below(path, tmp_);
        if (!project) {
            return;
        }
        handle_session(path, session_id_of(path));
    }

    // A header's id, once read, is the file's for good: a change costs no second read of it.
    std::string session_id_of(const Path& path) {
        if (const auto found = ids_.find(path.native()); found != ids_.end()) {
            return found->second;
        }
        std::string id = utils::session_id_of_file(path);
        // The stem stands in while the header is not written yet: not kept.
        if (id != path_filter::stem_or_unknown(path)) {
            ids_.emplace(path.native(), id);
        }
        return id;
    }

    bool is_sub_agent_file(const Path& path) const {
        const auto below = path_filter::components_below(path, tmp_);
        return below && below->size() == 4 && (*below)[1] == "chats" && utils::is_sub_agent_file_name(path);
    }

    // The session a sub-agent folder belongs to is the one whose file name ends in the first
    // eight characters of the folder's name, as the tool names them.
    void handle_sub_agent(const Path& path) {
        const Path chats = path.parent_path().parent_path();
        const std::string folder = path.parent_path().filename().string();
        const std::string suffix = "-" + std::string(tessaroke::common::first_code_points(folder, 8));
        const auto project = path_filter::first_component_below(path, tmp_);
        if (!project) {
            return;
        }
        for (const auto& session : utils::session_files(chats)) {
            if (session.stem().string().ends_with(suffix)) {
                handle_session(session, session_id_of(session));
            }
        }
    }

    void handle_session(const Path& path, const std::string& session_id) {
        // A session recorded under its file's stem is looked for until that is settled, once
        // per file and run.
        if (!moves_settled_.contains(path.native()) && utils::move_file_name_session(path, session_id)) {
            moves_settled_.insert(path.native());
        }
        auto converted = converter_.convert(path, session_id);
        if (!converted) {
            log_line("ERROR", fmt::format("Failed to convert Gemini session {} to canonical format: {}", session_id,
                                          converted.error().text));
            return;
        }
        std::string project_name = std::move(converted->project_name);
        const std::uint64_t size = sink::file_size_or_zero(converted->path);
        sink::publish_session_updated(bus_, kProvider,
                                      sink::FileChangeEvent{session_id, project_name, converted->path, size});
        common::change_classifier::record_and_log(states_, kChangeTexts, session_id, size);
    }

    inline static const common::change_classifier::ChangeTexts kChangeTexts{std::string(kProvider), "Gemini"};

    const Path tmp_;
    const events::bus::EventBus bus_;
    const std::filesystem::file_time_type started_;
    common::session_state::SessionStateManager states_;
    std::unordered_set<std::string> moves_settled_;
    std::unordered_map<std::string, std::string> ids_;  // by session file
    // Appends to a log cost what was appended.
    converter::LiveConverter converter_;
};

}  // namespace

Result<std::unique_ptr<GeminiWatcher>> GeminiWatcher::create(const std::vector<std::string>& projects,
                                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                             events::bus::EventBus event_bus) {
    const auto setup = TRY(common::watcher_core::starting(kProvider, "Gemini Code"));
    const Path tmp = TRY(common::watcher_core::must_exist(setup.home / "tmp", "Gemini Code tmp directory"));
    log_line("INFO", fmt::format("📁 Monitoring {} Gemini Code projects", projects.size()));

    const bool all = setup.config.project_selection == "ALL";
    common::watcher_core::SourceOptions options;
    options.filter = [tmp](const Path& path) {
        return utils::is_session_file_name(path) || utils::is_sub_agent_file_name(path) || path.parent_path() == tmp;
    };
    auto core = TRY(common::watcher_core::WatcherCore::create(
        common::watcher_core::Texts{std::string(kProvider), "🛑 Stopping Gemini Code file monitoring",
                                    "🛑 Gemini Code file monitoring stopped"},
        std::move(upload_queue), std::move(options)));
    if (all) {
        // The whole tmp folder, so that project and chats folders made later are followed too.
        TRY(core->watch(tmp, fswatch::Recursion::Recursive));
    }
    for (const auto& project : projects) {
        // Only a plain folder name stays inside tmp; anything else is never joined into a path.
        if (!tessaroke::common::is_plain_file_name(project)) {
            log_line("WARN", fmt::format("⚠ Project chats directory not found: {}/{}/chats", tmp.string(), project));
            continue;
        }
        const Path chats = tmp / project / "chats";
        if (!path_filter::is_folder(chats)) {
            log_line("WARN", fmt::format("⚠ Project chats directory not found: {}", chats.string()));
            continue;
        }
        if (!all) {
            // Recursive for the sub-agent folders beside the session files.
            TRY(core->watch(chats, fswatch::Recursion::Recursive));
        }
        log_line("INFO",
                 fmt::format("📂 Watching Gemini project: {}", tessaroke::common::first_code_points(project, 8)));
    }

    auto processor = std::make_shared<Processor>(tmp, std::move(event_bus));
    TRY(core->start(common::watcher_core::handing_over_hooks<converter::StartUpConversions>(kProvider, setup, scanner::scan_sessions_filtered,
                                                                  processor)));
    return std::unique_ptr<GeminiWatcher>(new GeminiWatcher(std::move(core)));
}

}  // namespace tessaroke::providers::gemini::watcher
