#pragma once
// How the tools say that something failed: the exit code of a command they ran, and the reason a
// reply could not be given. Each provider says where its tool keeps these; the rules are here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/canonical/message.h"

namespace tessaroke::providers::common::outcome {

// An exit code written as a JSON integer or as a decimal text ("1", "-2"); nothing otherwise.
std::optional<std::int64_t> exit_code_of(const nlohmann::json& value);

// The exit code that a line of `text` states in one of the forms the tools write: "Exit code: N",
// "Exit Code: N", "Process exited with code N", "Exited with code N". The first such line wins.
// Pass only the part of an output that the tool writes itself (a header, a trailer), so that a
// command which prints such a line cannot speak for its own result.
std::optional<std::int64_t> exit_code_in_text(std::string_view text);

// A command failed when it exited with a code other than 0; no code says nothing.
constexpr bool failed(std::optional<std::int64_t> code) { return code.has_value() && *code != 0; }

// The reason a failed reply's error record gives: the record itself when it is a text, else its
// "message", else its "data.message"; nothing when it has none (or only blanks).
std::optional<std::string> failure_reason(const nlohmann::json& error);

// Makes `line` the visible line of a reply the model could not give: a meta line whose text is
// the reason and whose providerMetadata "error" is `details` with "message" set to the reason.
// The line's other providerMetadata members are kept.
void mark_failed_reply(canonical::CanonicalMessage& line, std::string reason,
                       nlohmann::json details = nlohmann::json::object());

}  // namespace tessaroke::providers::common::outcome
