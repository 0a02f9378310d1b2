#include "commands/dispatch.h"

#include <algorithm>
#include <array>

#include "commands/browser_commands.h"
#include "commands/config_commands.h"
#include "commands/setup_guides.h"
#include "shell/runtime.h"

namespace tessaroke::commands {
namespace {

// Kept in byte order of the names; a command joins the table when its body exists.
constexpr std::array kTable{
    CommandEntry{"check_directory_exists", check_directory_exists},
    CommandEntry{"get_session_git_diff", get_session_git_diff},
    CommandEntry{"load_setup_instructions_command", load_setup_instructions_command},
    CommandEntry{"scan_claude_files", scan_claude_files},
    CommandEntry{"scan_context_files", scan_context_files},
};

constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        if (!(kTable[i - 1].name < kTable[i].name)) {
            return false;
        }
    }
    return true;
}
static_assert(sorted_and_unique(), "the command table must be sorted by name without duplicates");

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
    const auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                                     [](const CommandEntry& entry, std::string_view key) { return entry.name < key; });
    return it != kTable.end() && it->name == name ? &*it : nullptr;
}

}  // namespace tessaroke::commands

namespace tessaroke::main {

bool dispatch_command(const shell::AppHandle& app, shell::Invocation& invocation, shell::Responder& reply) {
    const commands::CommandEntry* entry = commands::find_command(invocation.command);
    if (entry == nullptr) {
        return false;
    }
    shell::spawn([app, invocation = std::move(invocation), reply, body = entry->body] {
        commands::CommandResult result;
        try {
            result = body(commands::Call(app, invocation));
        } catch (const std::exception& e) {
            // A body that throws still answers, so the page never waits for ever.
            result = fail(e.what());
        }
        if (result) {
            reply(std::move(*result));
        } else {
            reply(std::unexpected(shell::Json(std::move(result.error()))));
        }
    });
    return true;
}

}  // namespace tessaroke::main
