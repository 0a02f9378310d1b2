#pragma once
// One GitHub Copilot CLI event into one canonical line. Pure: the session id and the working
// folder come from the caller, nothing is read or kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/canonical/message.h"
#include "providers/copilot/parser.h"
#include "result.h"

namespace tessaroke::providers::copilot::converter {

using canonical::CanonicalMessage;

using parser::ConversionState;

inline constexpr std::string_view kProvider = "github-copilot";
// What a finished tool with nothing to say shows, as other providers' results do.
inline constexpr std::string_view kNoOutput = "(no output)";
// The uuid of a reply's reasoning line is the reply's followed by this.
inline constexpr std::string_view kThinkingSuffix = "_thinking";

// One message on success; two for a compaction that left its summary (boundary, then summary)
// and for a reply with its reasoning (reasoning, then reply).
// The one refusal: a tool result without a call id,
// "Tool result missing required fields: call_id='{id}', result_content length={n}".
Result<std::vector<CanonicalMessage>> convert_event_to_canonical(const parser::CopilotEvent& event,
                                                                 std::string_view session_id,
                                                                 const std::optional<std::string>& cwd,
                                                                 const ConversionState& state = {});

// Whether a tool's "shellExecution"."exitCode" says its command failed: the tool reports such
// a run as a success all the same.
bool command_failed(const nlohmann::json& exit_code);

// A reply the model could not give ("session.error"): a visible error line whose text is the
// reason and whose metadata keeps the record's other fields.
CanonicalMessage convert_error_message(const parser::CopilotEvent& event, std::string_view session_id,
                                       const std::optional<std::string>& cwd);
CanonicalMessage convert_info_message(const parser::CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd);
CanonicalMessage convert_abort_message(const parser::CopilotEvent& event, std::string_view session_id,
                                       const std::optional<std::string>& cwd);
// A turn's start or end, or a change of model: a meta line that keeps the event's data in its
// metadata beside "copilot_type".
bool is_turn_or_model_change(std::string_view type);
CanonicalMessage convert_turn_message(const parser::CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd);
CanonicalMessage convert_unknown_message(const parser::CopilotEvent& event, std::string_view session_id,
                                         const std::optional<std::string>& cwd);

// A segment's token totals ("session.shutdown"): one meta line whose usage holds the input and
// cache tokens of all models, and their output tokens only when no message of the segment had
// its own (`state`), so that every token is counted once. None at all once the log has usage
// records, which count every call.
CanonicalMessage convert_shutdown_message(const parser::CopilotEvent& event, std::string_view session_id,
                                          const std::optional<std::string>& cwd, const ConversionState& state);

// One model call's counts ("session.usage_record"): a meta line whose usage holds them, less the
// output tokens that message lines counted before the log's first record (`state`).
CanonicalMessage convert_usage_record(const parser::CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd, const ConversionState& state);

// What an event of kind `type` (with its "outputTokens", when it has one) changes in what the
// conversion carries on to the next events; the converter and the fast writer both go by it.
void carry_state(ConversionState& state, std::string_view type, std::optional<std::uint64_t> output_tokens);

// The events' canonical lines appended to `out` ("\n" between lines, none after the last; `out`
// may already hold lines, and `lines_before` says that lines written out of it already precede
// it), `state` carried on from earlier events of the same log. An event that cannot be converted
// or written is left out, its reason on standard error. The number of lines added.
std::size_t append_canonical_lines(const std::vector<parser::CopilotEvent>& events, std::string_view session_id,
                                   const std::optional<std::string>& cwd, ConversionState& state, std::string& out,
                                   bool lines_before = false);

}  // namespace tessaroke::providers::copilot::converter
