#pragma once
// One GitHub Copilot CLI event into one canonical line. Pure: the session id and the working
// folder come from the caller, nothing is read or kept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/canonical/message.h"
#include "providers/copilot/parser.h"
#include "result.h"

namespace tessaroke::providers::copilot::converter {

using canonical::CanonicalMessage;

// Exactly one message on success. The one refusal: a tool result without a call id,
// "Tool result missing required fields: call_id='{id}', result_content length={n}".
Result<std::vector<CanonicalMessage>> convert_event_to_canonical(const parser::CopilotEvent& event,
                                                                 std::string_view session_id,
                                                                 const std::optional<std::string>& cwd);

CanonicalMessage convert_info_message(const parser::CopilotEvent& event, std::string_view session_id,
                                      const std::optional<std::string>& cwd);
CanonicalMessage convert_abort_message(const parser::CopilotEvent& event, std::string_view session_id,
                                       const std::optional<std::string>& cwd);
CanonicalMessage convert_unknown_message(const parser::CopilotEvent& event, std::string_view session_id,
                                         const std::optional<std::string>& cwd);

// The events' canonical lines appended to `out` ("\n" between lines, none after the last; `out`
// may already hold lines). An event that cannot be converted or written is left out, its
// reason on standard error. The number of lines added.
std::size_t append_canonical_lines(const std::vector<parser::CopilotEvent>& events, std::string_view session_id,
                                   const std::optional<std::string>& cwd, std::string& out);

}  // namespace tessaroke::providers::copilot::converter
