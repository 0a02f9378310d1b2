#include "providers/claude/watcher.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.h"
#include "common/names.h"
#include "common/utf8.h"
#include "config/provider_config.h"
#include "providers/claude/converter_utils.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/change_classifier.h"
#include "providers/common/git_facts.h"
#include "providers/common/path_filter.h"
#include "providers/claude/scanner.h"
#include "providers/common/rescan.h"
#include "providers/common/session_state.h"

namespace tessaroke::providers::claude::watcher {
namespace {

using Path = std::filesystem::path;
namespace path_filter = providers::common::path_filter;
namespace sink = providers::common::canonical_sink;

constexpr std::string_view kProvider = "claude-code";

void log_line(std::string_view level, std::string_view message) { sink::log_line(kProvider, level, message); }

// "<project>/<session>/subagents/agent-x.jsonl" belongs to "<project>/<session>.jsonl", when
// that exists. A side transcript lying in the project folder itself names no session by its
// place and is left to the next change of the transcript that names it.
std::optional<Path> main_transcript_of(const Path& side) {
    Path subagents = side.parent_path();
    // A workflow's: "<session>/subagents/workflows/<run id>/agent-x.jsonl".
    if (subagents.filename() != "subagents" && subagents.parent_path().filename() == "workflows") {
        subagents = subagents.parent_path().parent_path();
    }
    if (subagents.filename() != "subagents") {
        return std::nullopt;
    }
    const Path session_folder = subagents.parent_path();
    if (session_folder.filename().empty() || path_filter::has_hidden_name(session_folder)) {
        return std::nullopt;
    }
    Path main = session_folder.parent_path() / session_folder.filename();
    main += ".jsonl";
    std::error_code error;
    if (!std::filesystem::is_regular_file(main, error) || error) {
        return std::nullopt;
    }
    return main;
}

// What the processing thread owns: the session state and the conversions it keeps.
class Processor {
public:
    Processor(Path projects_dir, bool follow_new_projects, events::bus::EventBus bus)
        : projects_dir_(std::move(projects_dir)),
          follow_new_projects_(follow_new_projects),
          bus_(std::move(bus)),
          started_(common::rescan::watch_start()) {}

    // A side transcript that changes makes the sessions naming it convert whole next time, so
    // their canonical files stay what a whole conversion writes.
    void on_pass_begin(const std::vector<Path>& touched) {
        for (const auto& path : touched) {
            if (path_filter::name_has_affixes(path, "agent-", ".jsonl")) {
                converter_.side_transcript_changed(path);
                // One made in a workflow run after its naming line was converted is in no index.
                if (path.parent_path().parent_path().filename() == "workflows") {
                    if (const auto main = main_transcript_of(path)) {
                        converter_.source_changed(*main);
                    }
                }
            }
        }
    }

    // What the start-up pass converted is continued by the first change of each session.
    void adopt(converter_utils::StartUpConversions& left) { converter_.adopt(left); }

    void on_change(const common::watcher_core::Change& change) {
        if (change.is_directory) {
            // A project folder made after the start: it is followed from now on.
            if (change.created && follow_new_projects_ && change.path.parent_path() == projects_dir_) {
                log_line("INFO", fmt::format("📂 Watching Claude Code project: {}", change.path.string()));
            }
            return;
        }
        handle_if_transcript(change.path);
    }

    // Notifications were lost below `root`, or `root` was just made and holds files written
    // before its watch was set: every transcript changed since the start may need converting
    // again (unchanged ones cost a look at their size).
    void on_rescan(const Path& root) {
        converter_.forget_all();
        common::rescan::visit_files_modified_since(root, started_,
                                                   [this](const Path& path) { handle_if_transcript(path); });
    }

private:
    void handle_if_transcript(const Path& path) {
        if (path_filter::has_hidden_name(path) || !path_filter::has_extension(path, "jsonl")) {
            return;
        }
        if (path_filter::name_has_affixes(path, "agent-", ".jsonl")) {
            // A sub-agent writes while its session's own transcript stays quiet: the session
            // is converted again (side transcripts folded in) and its update published.
            if (const auto main = main_transcript_of(path)) {
                handle_if_transcript(*main);
            }
            return;
        }
        const auto project_name = path_filter::first_component_below(path, projects_dir_);
        if (!project_name) {
            return;
        }
        const auto session_id = converter_utils::session_id_of(path);
        if (!session_id) {
            // One shared fallback id would merge unrelated transcripts into one session.
            log_line("DEBUG", fmt::format("⏸ Skipping transcript {} - Cannot determine session ID",
                                          tessaroke::common::quote_path(path)));
            return;
        }
        handle_path(path, *project_name, *session_id);
        // Transcripts converted while this one was missing repeat it: they are converted again
        // now, so a reply both hold is counted once.
        for (const auto& reader : converter_utils::take_waiting_for(path)) {
            if (reader != path) {
                converter_.source_changed(reader);
                handle_if_transcript(reader);
            }
        }
    }

    void handle_path(const Path& path, const std::string& project_name, const std::string& session_id) {
        auto converted = converter_.convert(path, session_id);
        if (!converted) {
            log_line("ERROR", fmt::format("Failed to copy to canonical cache: {}", converted.error()));
            return;
        }
        const std::uint64_t size = sink::file_size_or_zero(converted->path);
        sink::FileChangeEvent change{session_id, project_name, converted->path, size};
        common::git_facts::fill_git_facts(change, {.branch = std::move(converted->git_branch)});
        // Published before the state changes and the line is written; a failed publish stops neither.
        sink::publish_session_updated(bus_, kProvider, change);
        common::change_classifier::record_and_log(states_, kChangeTexts, session_id, size);
    }

    inline static const common::change_classifier::ChangeTexts kChangeTexts{std::string(kProvider), "Claude Code"};

    const Path projects_dir_;
    const bool follow_new_projects_;
    const events::bus::EventBus bus_;
    const std::filesystem::file_time_type started_;
    common::session_state::SessionStateManager states_;
    // Every change of a side transcript below the watched folders reaches on_pass_begin.
    converter_utils::IncrementalConverter converter_{converter_utils::IncrementalConverter::SideTranscriptChecks::OnNotice};
};

// The names to follow and whether new project folders join them.
struct Selection {
    std::vector<std::string> names;
    bool all = false;
};

Result<Selection> choose_projects(const config::ProviderConfig& config, const Path& projects_dir) {
    if (config.project_selection == "ALL") {
        // A fresh install has no projects folder until its first session.
        if (!path_filter::exists(projects_dir)) {
            return Selection{{}, true};
        }
        return Selection{TRY(ClaudeWatcher::discover_all_projects(projects_dir)), true};
    }
    Selection selection;
    for (const auto& name : config.selected_projects) {
        // Only a plain folder name stays inside the projects folder.
        if (tessaroke::common::is_plain_file_name(name) && path_filter::is_folder(projects_dir / name)) {
            selection.names.push_back(name);
        }
    }
    if (selection.names.empty()) {
        return fail("No valid projects selected for watching");
    }
    return selection;
}

}  // namespace

// What is followed comes from the provider configuration, not from the names given.
Result<std::unique_ptr<ClaudeWatcher>> ClaudeWatcher::create(const std::vector<std::string>& /*project_names*/,
                                                             std::shared_ptr<upload_queue::UploadQueue> upload_queue,
                                                             events::bus::EventBus event_bus) {
    const auto setup = TRY(common::watcher_core::starting(kProvider, "Claude Code"));
    const Path projects_dir = setup.home / "projects";
    if (!path_filter::exists(projects_dir) && setup.config.project_selection != "ALL") {
        return fail(fmt::format("Claude Code projects directory does not exist: {}", projects_dir.string()));
    }
    const Selection selection = TRY(choose_projects(setup.config, projects_dir));
    log_line("INFO", fmt::format("📁 Monitoring {} Claude Code projects: {}", selection.names.size(),
                                 fmt::join(selection.names, ", ")));

    common::watcher_core::SourceOptions options;
    options.filter = [projects_dir](const Path& path) {
        return path.extension() == ".jsonl" || path.parent_path() == projects_dir;
    };
    auto core = TRY(common::watcher_core::WatcherCore::create(
        common::watcher_core::Texts{std::string(kProvider), "🛑 Stopping Claude Code file monitoring",
                                    "🛑 Claude Code file monitoring stopped"},
        std::move(upload_queue), std::move(options)));

    if (selection.all) {
        // The whole projects folder, so that project folders made later are followed too; until
        // the tool makes it, the home folder is watched for it.
        TRY(core->watch_when_created(projects_dir, fswatch::Recursion::Recursive));
    }
    for (const auto& name : selection.names) {
        const Path folder = projects_dir / name;
        if (!path_filter::is_folder(folder)) {
            log_line("WARN", fmt::format("⚠ Project directory not found: {}", folder.string()));
            continue;
        }
        if (!selection.all) {
            TRY(core->watch(folder, fswatch::Recursion::Recursive));
        }
        log_line("INFO", fmt::format("📂 Watching Claude Code project: {}", folder.string()));
    }

    auto processor = std::make_shared<Processor>(projects_dir, selection.all, std::move(event_bus));
    TRY(core->start(common::watcher_core::handing_over_hooks<converter_utils::StartUpConversions>(kProvider, setup, scanner::scan_sessions_filtered,
                                                                  processor)));
    return std::unique_ptr<ClaudeWatcher>(new ClaudeWatcher(std::move(core)));
}

Result<std::vector<std::string>> ClaudeWatcher::discover_all_projects(const std::filesystem::path& projects_dir) {
    std::error_code error;
    std::filesystem::directory_iterator it(projects_dir, error);
    if (error) {
        return fail(fmt::format("Failed to read projects directory: {}", error.message()));
    }
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code type_error;
        if (!it->is_directory(type_error) || type_error) {
            continue;
        }
        std::string name = it->path().filename().string();
        if (tessaroke::common::is_valid_utf8(name)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace tessaroke::providers::claude::watcher
