#pragma once
// One decoded Cursor blob becomes zero, one or several canonical messages: tool calls and tool
// results each get a message of their own, text and reasoning are gathered around them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/canonical/converter.h"
#include "providers/canonical/message.h"
#include "providers/cursor/protobuf.h"
#include "result.h"

namespace tessaroke::providers::cursor::converter {

using canonical::CanonicalMessage;
using canonical::ContentValue;
using canonical::MessageType;

struct CursorMessageWithRaw {
    const protobuf::CursorMessage& message;
    std::string_view raw_bytes;
    std::int64_t created_at = 0;  // the chat's creation, epoch milliseconds
    std::int64_t sequence = 0;    // position in the chat's conversion order
    // With the sequence these name every message made here, so an unchanged chat converts to
    // the same uuids every time.
    std::string_view session_id;
    std::string_view blob_id;
    // The message's own time, epoch milliseconds, when the chat's turns give one; else the
    // time is made from `created_at` and `sequence`.
    std::optional<std::int64_t> time_ms = std::nullopt;

    // created_at plus `sequence` seconds, "2025-03-01T10:00:07.250Z"; the current time when
    // the creation time is out of range.
    static std::string calculate_timestamp(std::int64_t created_at, std::int64_t sequence);

    // The time every message made from this blob carries.
    std::string timestamp() const;

    canonical::converter::Conversion to_canonical() const;
    Result<std::vector<CanonicalMessage>> to_canonical_split() const;

    // The uuid of the `index`-th message made from this blob.
    std::string derived_uuid(std::size_t index) const;

private:
    std::vector<CanonicalMessage> compaction_lines(CanonicalMessage summary) const;
};

// A user message that Cursor wrote for the model's context (only `<user_info>` and the like),
// not one the user typed.
bool is_context_message(const protobuf::JsonMessage& message);

// The blocks of a JSON message's content array; `role` as stored, `message_id` may be "".
ContentValue parse_content_array(const nlohmann::json& content, std::string_view role, std::string_view message_id);

}  // namespace tessaroke::providers::cursor::converter
