#pragma once
// The records of a Cursor agent chat: its metadata row and one discovered chat.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::providers::cursor::types {

// The name Cursor gives a chat until it is named.
inline constexpr std::string_view kDefaultName = "New Agent";

// The JSON object of `meta` row '0'. Unknown keys are ignored; a field missing or of another
// type is read as absent: "" for the ids, `kDefaultName`, mode "default", time 0 (unknown).
struct SessionMetadata {
    std::string agent_id;             // "agentId"
    std::string latest_root_blob_id;  // "latestRootBlobId"; "" before the first checkpoint
    std::string name;
    std::string mode;
    std::int64_t created_at = 0;                 // "createdAt", epoch milliseconds; 0: unknown
    std::optional<std::string> last_used_model;  // "lastUsedModel"; absent until a model is chosen
};

// A JSON object's text member: "missing field `key`", or a type error.
Result<std::string> required_text(const nlohmann::json& object, const char* key);

// Hexadecimal text (either case) to bytes; an odd length or a non-hex character is an error.
Result<std::string> decode_hex(std::string_view text);

// One JSON object (a name given twice keeps its last value); anything else is refused.
Result<SessionMetadata> parse_session_metadata(std::string_view json_bytes);

struct CursorSession {
    std::string session_id;        // the chat folder's name
    std::filesystem::path db_path;  // <chat folder>/store.db
    std::string workspace_hash;    // the workspace folder's name
    SessionMetadata metadata;
    std::optional<std::string> cwd;

    // The last component of `cwd` when it has a valid UTF-8 one, else the chat's name.
    std::string project_name() const;
};

}  // namespace tessaroke::providers::cursor::types
