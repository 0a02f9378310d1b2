#pragma once
// Configuration commands: the account configuration, the per-provider configurations, a folder
// check and a provider's project list. Each is one call into the configuration services or the
// project scan, with the callee's error text passed on unchanged.

#include "commands/call.h"

namespace tessaroke::commands {

// No arguments. The account configuration, all seven keys (null when absent).
CommandResult load_config_command(const Call& call);
// `config`: the account configuration record. Null.
CommandResult save_config_command(const Call& call);
// No arguments. Saves the all-absent configuration. Null.
CommandResult clear_config_command(const Call& call);
// `providerId`: one of the six ids. The provider's configuration, or the defaults.
CommandResult load_provider_config_command(const Call& call);
// `providerId`, `config`: the provider configuration record. Null.
CommandResult save_provider_config_command(const Call& call);
// `providerId`. Removes the provider's file; a missing file is success. Null.
CommandResult delete_provider_config_command(const Call& call);
// `path`: text. True when anything exists there after "~" expansion; lookup errors count as false.
CommandResult check_directory_exists(const Call& call);
// `providerId`: one of the six ids; `homeDirectory`: the home field's text. The folders the
// provider's sessions are read from, "~" expanded: {"home": ..., "sessions": ...}.
CommandResult get_provider_folders(const Call& call);
// `providerId`, `directory`. The provider's projects, newest first.
CommandResult scan_projects_command(const Call& call);

}  // namespace tessaroke::commands
