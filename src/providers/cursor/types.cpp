#include "providers/cursor/types.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"
#include "providers/common/json_lookup.h"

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
    // Cursor's schema changed over the years and its records are not ours: a field of an
    // unexpected type is read as absent, and the chat is kept.
    namespace lookup = providers::common::json_lookup;
    const auto text_or = [&](const char* key, std::string_view fallback) {
        const std::string* found = lookup::text(value, key);
        return found ? *found : std::string(fallback);
    };
    SessionMetadata metadata;
    metadata.agent_id = text_or("agentId", "");
    metadata.latest_root_blob_id = text_or("latestRootBlobId", "");
    metadata.name = text_or("name", kDefaultName);
    metadata.mode = text_or("mode", "default");
    metadata.created_at = lookup::integer(value, "createdAt").value_or(0);
    if (const std::string* model = lookup::text(value, "lastUsedModel")) {
        metadata.last_used_model = *model;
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
