/*
 * Serves six Markdown guides that are compiled into the program, so no guide is read from disk and
 * the requested name is never used as a path. The texts are raw string constants, and one table
 * pairs each with the file name it answers to. A request goes from the command to the lookup,
 * which scans that table, and a hit is copied into the JSON reply while a miss becomes a failure
 * that names the file asked for.
 */
#include "commands/setup_guides.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace tessaroke::commands {
namespace {

// A raw literal is shipped byte for byte, line breaks included. The heading starts right after the
// opening parenthesis so that the text does not begin with a blank line. A closing parenthesis
// followed directly by a double quote would end the literal early.
constexpr std::string_view kClaudeCode = R"(# Claude Code Setup

## Installation

Claude Code is Anthropic's official command-line tool for working with Claude.

### Install Claude Code

1. **Visit the official website**: [Claude Code](https://docs.anthropic.com/en/docs/claude-code/overview)
2. **Follow the installation instructions** for your operating system
3. **Authenticate** with your Anthropic account

### Verify Installation

```bash
claude --version
```

### Default Location

- **macOS/Linux**: `~/.claude/`
- **Windows**: `~/.claude/` (works with WSL or Git Bash)

Tessaroke will automatically detect sessions in this directory once Claude Code is installed and you have started using it.
)";

constexpr std::string_view kCodex = R"(# OpenAI Codex Setup

## Installation

OpenAI Codex provides AI-powered code completion and assistance.

### Install Codex

1. **Ensure you have OpenAI API access**
   - See the [Codex CLI documentation](https://developers.openai.com/codex/cli)
2. **Install the Codex CLI** (if available for your platform)
3. **Configure your API key**

### Default Location

- **All platforms**: `~/.codex/`

Tessaroke will automatically detect sessions in this directory once Codex is configured and in use.

### Note

Availability may vary by region and platform. Check the official OpenAI documentation for the latest information.
)";

// The JSON sample keeps its quotes and braces unescaped. That works because the literal is raw and
// the guide is returned as data, never passed to fmt as a format string, where braces would be
// read as placeholders. The warning sign is not ASCII, so this source has to stay UTF-8 for the
// text to be valid in a JSON reply.
constexpr std::string_view kGemini = R"(# Gemini Code Setup

## Installation

1. Visit the [Gemini CLI repository](https://github.com/google-gemini/gemini-cli)
2. After installation, run `gemini` and authenticate with your Google account or API key

## Critical Configuration Required

For Tessaroke to track Gemini sessions, you must configure two settings in Gemini. You can do this with the `/settings` command inside a Gemini session:

1. **Session Retention**: true
2. **Output Format**: json

### Configuration File

These settings should make `~/.gemini/settings.json` contain:

```json
{
  "general": {
    "sessionRetention": {
      "enabled": true
    }
  },
  "output": {
    "format": "json"
  }
}
```

⚠️ **Without these settings, Tessaroke will not be able to track Gemini sessions correctly.**
)";

constexpr std::string_view kOpenCode = R"(# OpenCode Setup

## Installation

OpenCode is an open-source AI coding assistant.

### Install OpenCode

1. **Visit the GitHub repository**: [OpenCode](https://opencode.ai)
2. **Follow the installation instructions** for your platform
3. **Configure** according to the documentation

### Default Location

- **macOS/Linux**: `~/.local/share/opencode/`
- **Windows**: `%LOCALAPPDATA%/opencode/`

Tessaroke will automatically detect sessions in this directory once OpenCode is installed and configured.
)";

// The shell blocks are indented by three spaces so that Markdown keeps them inside their numbered
// steps; at the left margin they would break the list.
constexpr std::string_view kCopilot = R"(# GitHub Copilot Setup

## Installation

GitHub Copilot CLI brings AI-powered assistance to the command line.

### Install GitHub Copilot CLI

1. **Ensure you have a GitHub Copilot subscription**
   - See the [Copilot CLI repository](https://github.com/github/copilot-cli)
2. **Install the CLI**:
   ```bash
   npm install -g @github/copilot
   ```
3. **Authenticate**:
   ```bash
   copilot
   ```

### Default Location

- **All platforms**: `~/.copilot/`

Tessaroke will automatically detect sessions in this directory once you start using Copilot CLI.
)";

// Cursor has a guide too: a Cursor page without one left new users at a dead end.
constexpr std::string_view kCursor = R"(# Cursor Setup

## Installation

Cursor is an AI-powered code editor with a command-line agent.

### Install Cursor

1. **Visit the official website**: [Cursor](https://cursor.com)
2. **Install the Cursor CLI** for your operating system
3. **Sign in** with your Cursor account and start an agent chat in a project

### Default Location

- **macOS/Linux**: `~/.cursor/` (chats in `~/.cursor/chats/`; under `$CURSOR_CONFIG_DIR`, else
  `$XDG_CONFIG_HOME/cursor`, when those are set)
- **Windows**: `%USERPROFILE%\.cursor\`

Tessaroke will automatically detect sessions in this directory once Cursor is installed and in use.
)";

// The size is written out, so it must change with the rows. A seventh row without it does not
// compile, while a larger size than rows leaves empty pairs at the end, and an empty file name
// would then match one of them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kGuides{{
    {"claude-code.md", kClaudeCode},
    {"codex.md", kCodex},
    {"gemini-code.md", kGemini},
    {"opencode.md", kOpenCode},
    {"github-copilot.md", kCopilot},
    {"cursor.md", kCursor},
}};

}  // namespace

// The view points into a string constant, so it stays valid for the whole run and the caller need
// not copy it.
std::optional<std::string_view> setup_guide(std::string_view file_name) {
    for (const auto& [name, text] : kGuides) {
        // The comparison is exact, with case and extension: "codex.md" finds a guide, "Codex.md"
        // and "codex" do not.
        if (name == file_name) {
            return text;
        }
    }
    return std::nullopt;
}

CommandResult load_setup_instructions_command(const Call& call) {
    const std::string file_name = TRY(call.text("fileName"));
    if (auto guide = setup_guide(file_name)) {
        // The JSON value gets a string of its own, made from the view.
        return nlohmann::ordered_json(std::string(*guide));
    }
    return fail(fmt::format("Unknown setup instructions file: {}", file_name));
}

}  // namespace tessaroke::commands
