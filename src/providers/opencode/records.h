#pragma once
// The records OpenCode writes: projects, sessions, messages and message parts, read the same
// way whether they come from a file of the JSON tree or from a row of the database. Ids are
// not taken from the records: the caller fills them in from file names or row columns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::providers::opencode::parser {

// Epoch milliseconds.
struct OpenCodeTime {
    std::optional<std::int64_t> created;
    std::optional<std::int64_t> initialized;
    std::optional<std::int64_t> updated;
    std::optional<std::int64_t> completed;
};

struct OpenCodeProject {
    std::string id;
    std::string worktree;
    std::optional<std::string> vcs;
    OpenCodeTime time;
};

struct OpenCodeSession {
    std::string id;
    std::string project_id;
    std::optional<std::string> directory;
    std::optional<std::string> parent_id;
    std::optional<std::int64_t> updated;
    // Kept in OpenCode 2's tables (session_v2, session_message, session_part) rather than in
    // the older session, message and part tables.
    bool v2 = false;
};

// An assistant reply's counts; "input" leaves out what was read from or written to the cache.
struct OpenCodeTokens {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t reasoning = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
};

struct OpenCodeMessage {
    std::string id;
    std::string role;
    OpenCodeTime time;
    // Usage and model of an assistant reply; read leniently, since a malformed count must not
    // cost the reply its text.
    std::optional<OpenCodeTokens> tokens;
    std::optional<double> cost;
    std::optional<std::string> model_id;
    std::optional<std::string> provider_id;
    bool summary = false;  // the reply that summarises the conversation at a compaction
    // Why the reply could not be given: the tool's error record, as it wrote it.
    std::optional<nlohmann::json> error;
};

struct OpenCodePartTime {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

struct OpenCodeToolState {
    std::string status;
    std::optional<nlohmann::json> input;  // members in ascending byte order
    std::optional<std::string> output;
    std::optional<std::string> error;  // what a call in state "error" says instead of an output
    std::optional<OpenCodePartTime> time;
    std::optional<std::int64_t> exit_code;  // "metadata.exit" of a command the call ran
    // "metadata.sessionID" of a call that handed work to a sub-agent: the child session.
    std::optional<std::string> child_session;
};

struct OpenCodePart {
    std::string id;
    std::string type;
    std::optional<std::string> text;
    // A text OpenCode put in itself ("synthetic", such as what a read of an attached file
    // gave) or that the model is not to see ("ignored"): not what the person typed.
    bool synthetic = false;
    bool ignored = false;
    std::optional<OpenCodePartTime> time;
    std::optional<std::string> tool;
    std::optional<std::string> call_id;
    std::optional<OpenCodeToolState> state;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> hash;
    std::optional<std::string> filename;
    std::optional<std::string> mime;
    std::optional<std::string> url;
    std::optional<bool> auto_compaction;  // "auto" of a "compaction" part
};

// Each reads one JSON object (the whole text of a file, or a row's "data") under the strict
// rules: a key given twice, a required key missing or any declared key of the wrong type
// refuses the record, with the reader's message. Keys not declared are skipped.
Result<OpenCodeProject> read_project(std::string_view text);
Result<OpenCodeSession> read_session(std::string_view text);
Result<OpenCodeMessage> read_message(std::string_view text);
Result<OpenCodePart> read_part(std::string_view text);

// The facts OpenCode 1 and 2 both keep in a tool call's "state.metadata": the exit code of a
// command, the child session of a sub-agent call.
void read_state_metadata(const nlohmann::json* metadata, OpenCodeToolState& state);

// One message of OpenCode 2 (a session_message row) as the records above: the message and its
// content as parts, in order. `part_rows` (the "data" of its session_part rows, in ordinal
// order) stand for the inline content when there are any. Message types that show nothing
// (the end of a turn, "idle") give no parts and `shown` false. The data is read strictly as a
// whole; its content items leniently, an item of unknown kind passed over.
struct OpenCodeV2Message {
    OpenCodeMessage message;
    std::vector<OpenCodePart> parts;
    bool shown = true;
};
// `readable_after` bytes past `data` may be read, as common::parse_strict_view takes them; the
// capacity of each part row past its size may be read too.
Result<OpenCodeV2Message> read_v2_message(std::string_view type, std::string_view data,
                                          const std::vector<std::string>& part_rows = {},
                                          std::size_t readable_after = 0);

}  // namespace tessaroke::providers::opencode::parser
