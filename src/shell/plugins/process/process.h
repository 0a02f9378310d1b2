#pragma once
// The process feature module: `restart` runs the application's executable again, in place of
// the running process, with the arguments it was started with.
//
// Commands ("plugin:process|<name>"): restart {} -> does not return when it succeeds.
// The page may not end the application: there is no exit command to grant.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace tessaroke::shell::plugins::process {

struct Launch {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // argv[1..]
};

// How this process was started: the executable's path (read now, before an update can
// replace the file) and the arguments from /proc/self/cmdline.
Result<Launch> current_launch();

// Replaces the process image with `launch`; returns only with the reason it could not.
// Descriptors the application holds are closed on the way, so a listening port is free for
// the new image.
Result<void> relaunch(const Launch& launch);

class ProcessPlugin final : public Plugin {
public:
    // A launch given here is used instead of the one found at set-up (tests).
    explicit ProcessPlugin(std::optional<Launch> launch = std::nullopt);
    ~ProcessPlugin() override;

    std::string name() const override { return "process"; }
    std::map<std::string, ModuleCommand> commands() override;
    Result<void> setup(const AppHandle& app, const Json& settings) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessaroke::shell::plugins::process
