#pragma once
// The self-update feature module: asks the configured endpoint for a release manifest, offers
// a newer release, downloads its package with progress events, verifies the package's minisign
// signature against the configured public key and only then puts it in place of the executable.
//
// Commands ("plugin:updater|<name>"):
//   check {} -> null, or {rid, currentVersion, version, date, body, rawJson}
//   download {rid, progressEvent?} -> null: the package is fetched and verified, kept in memory
//   install {rid} -> null: a downloaded, verified package replaces the executable
//   download_and_install {rid, progressEvent?} -> null: both in one step
// Progress goes to the calling window as the event named by `progressEvent`, with payloads
// {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}} and
// {event: "Finished"}.
// Settings: {"endpoints": [template, ...], "pubkey": base64 of a minisign public-key file}.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"

namespace tessaroke::shell::plugins::updater {

struct UpdaterOptions {
    // The file an install replaces; none: the running executable as found at set-up.
    std::optional<std::filesystem::path> executable;
    // Certificate authorities to trust instead of the system's (a test's own authority).
    std::string ca_file;
};

class UpdaterPlugin final : public Plugin {
public:
    explicit UpdaterPlugin(UpdaterOptions options = {});
    ~UpdaterPlugin() override;

    std::string name() const override { return "updater"; }
    std::map<std::string, ModuleCommand> commands() override;
    Result<void> setup(const AppHandle& app, const Json& settings) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessaroke::shell::plugins::updater
