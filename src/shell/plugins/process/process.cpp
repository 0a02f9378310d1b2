/*
 * Records how the process was started, then uses that record to run it again. The record sits in a
 * State shared by the plugin and its command handler: the constructor or setup fills it, and
 * `restart` copies it out and passes it to relaunch. Setup has to succeed before `restart` can
 * work, unless the constructor was given a launch.
 */
#include "shell/plugins/process/process.h"

#include <cerrno>
#include <cstdio>
#include <linux/close_range.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "shell/plugins/updater/install.h"

namespace tessaroke::shell::plugins::process {

struct ProcessPlugin::State {
    std::mutex mutex;
    // Guarded by mutex; stays empty until a launch is supplied or found, and `restart` then
    // answers with an error.
    std::optional<Launch> launch;
};

Result<Launch> current_launch() {
    Launch launch{.executable = TRY(updater::current_executable()), .arguments = {}};
    auto cmdline = common::read_file("/proc/self/cmdline");
    if (!cmdline) return fail(fmt::format("cannot read this process's arguments: {}", cmdline.error()));
    // NUL-separated, argv[0] first.
    std::size_t start = cmdline->find('\0');
    // Each pass takes the text between two NULs. For "app\0--x\0y\0" (10 bytes) start goes 3, 7, 9
    // and yields "--x" and "y"; at 9 nothing follows, so the loop ends. An empty argument is kept,
    // and a last one without a NUL runs to the end.
    while (start != std::string::npos && start + 1 < cmdline->size()) {
        const std::size_t end = cmdline->find('\0', start + 1);
        launch.arguments.push_back(cmdline->substr(start + 1, end == std::string::npos ? end : end - start - 1));
        start = end;
    }
    return launch;
}

Result<void> relaunch(const Launch& launch) {
    std::vector<std::string> argv_text;
    argv_text.push_back(launch.executable.string());
    argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, so it must be complete before this loop and unchanged
    // until execv.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Checked before any descriptor is marked, so a missing or non-executable file leaves the
    // process as it was.
    if (::access(launch.executable.c_str(), X_OK) != 0) {
        return fail(fmt::format("cannot restart {}: {}", common::quote_path(launch.executable),
                                common::os_error_message(errno)));
    }
    // exec discards unwritten stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // Marked rather than closed: should exec fail, the running application keeps its files.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(launch.executable.c_str(), argv.data());
    return fail(fmt::format("cannot restart {}: {}", common::quote_path(launch.executable),
                            common::os_error_message(errno)));
}

ProcessPlugin::ProcessPlugin(std::optional<Launch> launch) : state_(std::make_shared<State>()) {
    state_->launch = std::move(launch);
}

ProcessPlugin::~ProcessPlugin() = default;

Result<void> ProcessPlugin::setup(const AppHandle&, const Json&) {
    std::lock_guard lock(state_->mutex);
    if (state_->launch) return {};
    state_->launch = TRY(current_launch());
    return {};
}

std::map<std::string, ModuleCommand> ProcessPlugin::commands() {
    // The handler holds its own reference, so State outlives the plugin if need be.
    const auto state = state_;
    return {
        {"restart",
         [state](const AppHandle&, const Invocation&, const acl::CollectedScopes&) -> InvokeResult {
             std::optional<Launch> launch;
             {
                 // Copied under the lock and used outside it, so the mutex is not held during
                 // relaunch.
                 std::lock_guard lock(state->mutex);
                 launch = state->launch;
             }
             if (!launch) return std::unexpected(Json("cannot restart: the running executable is unknown"));
             // Control comes back here only on failure, so the result always holds an error.
             auto failed = relaunch(*launch);
             return std::unexpected(Json(failed.error()));
         }},
    };
}

}  // namespace tessaroke::shell::plugins::process
