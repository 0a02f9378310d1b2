#include "providers/cursor/types.h"

#include <limits>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"

namespace tessaroke::providers::cursor::types {
namespace {

using json = nlohmann::json;

}  // namespace

Result<std::string> required_text(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fail(fmt::format("missing field `{}`", key));
    }
    if (!found->is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", tessaroke::common::describe_value(*found)));
    }
    return found->get<std::string>();
}

namespace {

Result<std::int64_t> millis_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fail(fmt::format("missing field `{}`", key));
    }
    if (found->is_number_integer() && !found->is_number_unsigned()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    }
    return fail(fmt::format("invalid type: {}, expected i64", tessaroke::common::describe_value(*found)));
}

}  // namespace

Result<std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return fail("Odd number of digits");
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = tessaroke::common::hex_digit(text[i]);
        const int low = tessaroke::common::hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            const std::size_t at = high < 0 ? i : i + 1;
            return fail(fmt::format("Invalid character {:?} at position {}", text[at], at));
        }
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

Result<SessionMetadata> parse_session_metadata(std::string_view json_bytes) {
    const json value = TRY(tessaroke::common::parse_record(json_bytes));
    if (!value.is_object()) {
        return fail(fmt::format("invalid type: {}, expected struct SessionMetadata",
                                tessaroke::common::describe_value(value)));
    }
    SessionMetadata metadata;
    metadata.agent_id = TRY(required_text(value, "agentId"));
    metadata.latest_root_blob_id = TRY(required_text(value, "latestRootBlobId"));
    metadata.name = TRY(required_text(value, "name"));
    metadata.mode = TRY(required_text(value, "mode"));
    metadata.created_at = TRY(millis_field(value, "createdAt"));
    // Cursor's own schema lets the model be absent (or null) until one is chosen.
    if (const auto model = value.find("lastUsedModel"); model != value.end() && !model->is_null()) {
        metadata.last_used_model = TRY(required_text(value, "lastUsedModel"));
    }
    return metadata;
}

std::string CursorSession::project_name() const {
    if (cwd) {
        const std::string last = std::filesystem::path(*cwd).filename().string();
        if (!last.empty() && tessaroke::common::is_valid_utf8(last)) {
            return last;
        }
    }
    return metadata.name;
}

}  // namespace tessaroke::providers::cursor::types
