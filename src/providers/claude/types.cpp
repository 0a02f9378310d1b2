/*
 * Turns a transcript record into a typed entry by two routes that share the tables of kinds and
 * keys below. The strict route copies what it reads into an entry that owns its data, and words
 * the first error it meets. The view route borrows texts and values from a simdjson document and
 * answers with nothing, and no reason, when it cannot take the record. Both address a field by its
 * position in kKeys, so reordering that table means renumbering both. Sorting lines by their kind
 * needs only the type's text.
 */
#include "providers/claude/types.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/json.h"

namespace tessaroke::providers::claude::types {
namespace {

using json = nlohmann::json;

// Read in both directions: variant_named looks for the text, to_string for the kind. The same
// texts are spelled out by hand in unknown_variant, so a new kind has to be added there too.
constexpr std::array<std::pair<ClaudeEntryType, std::string_view>, 6> kTypes{{
    {ClaudeEntryType::User, "user"},
    {ClaudeEntryType::Assistant, "assistant"},
    {ClaudeEntryType::Meta, "meta"},
    {ClaudeEntryType::System, "system"},
    {ClaudeEntryType::FileHistorySnapshot, "file-history-snapshot"},
    {ClaudeEntryType::Summary, "summary"},
}};

// The record's keys in field order, which is also the order of its array form.
constexpr std::array<std::string_view, 18> kKeys{
    "uuid",      "timestamp", "type",      "sessionId", "cwd",     "gitBranch", "version",   "parentUuid",    "isSidechain",
    "userType",  "message",   "requestId", "subtype",   "isMeta",  "content",   "messageId", "snapshot",      "toolUseResult",
};


// The bare error converts to a Result of whatever type the caller returns, so the readers of
// texts, flags and kinds can share it.
std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", tessaroke::common::describe_value(value), expected));
}

std::unexpected<std::string> unknown_variant(std::string_view name) {
    return fail(fmt::format("unknown variant `{}`, expected one of `user`, `assistant`, `meta`, `system`, "
                            "`file-history-snapshot`, `summary`",
                            name));
}

// The match is exact: "user" gives User, while "User" is an unknown variant. line_kind uses only
// whether this succeeds, not the error text.
Result<ClaudeEntryType> variant_named(std::string_view name) {
    for (const auto& [type, text] : kTypes) {
        if (text == name) {
            return type;
        }
    }
    return unknown_variant(name);
}

// The kind: its text, or an object whose one key is the kind and whose value is null.
Result<ClaudeEntryType> read_type(const json& value) {
    if (value.is_string()) {
        return variant_named(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        // Checked before begin() is dereferenced, since an empty object has no first member.
        // {"user": null} reads as User, {"user": 1} is refused for its value, and {} or two keys
        // are refused here.
        if (value.size() != 1) {
            return fail("invalid value: map, expected map with a single key");
        }
        const auto member = value.begin();
        const auto type = TRY(variant_named(member.key()));
        if (!member.value().is_null()) {
            return invalid_type(member.value(), "unit variant");
        }
        return type;
    }
    return invalid_type(value, "variant identifier");
}

// Null and a wrong type part ways here: null is an absent text, while a number such as 5 is an
// error that fails the whole entry.
Result<std::optional<std::string>> read_text(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return invalid_type(value, "a string");
    }
    return value.get<std::string>();
}

Result<std::optional<bool>> read_flag(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_boolean()) {
        return invalid_type(value, "a boolean");
    }
    return value.get<bool>();
}

// Takes a value of whatever shape, so it cannot fail. The result is a copy that does not depend on
// the parsed tree, and null becomes absent rather than a stored JSON null.
std::optional<json> read_value(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The bookkeeping names are tried first, and the order matters: "file-history-snapshot" is also in
// kTypes and would otherwise count as Conversation. "summary" is only in kTypes, so it is
// Conversation; a name in neither place is Unknown.
LineKind line_kind(std::string_view type) {
    // Written beside the conversation; none of them is a message.
    static constexpr std::array<std::string_view, 16> kBookkeeping{
        "file-history-snapshot", "queue-operation", "progress",   "attachment",   "custom-title", "ai-title",
        "last-prompt",           "tag",             "permission-mode", "mode",    "pr-link",      "content-replacement",
        "cost-state",            "tools-used",      "call-started", "atis-latch",
    };
    // The request records of each model call: "api-request", "api-request-blob", ...
    if (std::find(kBookkeeping.begin(), kBookkeeping.end(), type) != kBookkeeping.end() ||
        type == "api-request" || type.starts_with("api-request-")) {
        return LineKind::Bookkeeping;
    }
    return variant_named(type) ? LineKind::Conversation : LineKind::Unknown;
}

// A value outside the table falls back to "user", so the caller always gets a text. The view
// points at a literal and never expires.
std::string_view to_string(ClaudeEntryType type) {
    for (const auto& [kind, text] : kTypes) {
        if (kind == type) {
            return text;
        }
    }
    return "user";
}

Result<ClaudeEntry> read_claude_entry(const json& value) {
    if (!value.is_object() && !value.is_array()) {
        return invalid_type(value, "struct ClaudeEntry");
    }
    // The array form has no names to tell what was left out, so all 18 places must be there, with
    // null for an absent one; 17 elements are refused. This also keeps value[index] within bounds
    // in the lookup below.
    if (value.is_array() && value.size() != kKeys.size()) {
        return fail(fmt::format("invalid length {}, expected struct ClaudeEntry with 18 elements", value.size()));
    }
    // Static because the lookup returns a reference: a missing member needs a null that outlives
    // the call of the lambda.
    static const json null_value;
    // A missing member reads as null: absent for every field but "type".
    auto field = [&](std::size_t index) -> const json& {
        if (value.is_array()) {
            return value[index];
        }
        const auto found = value.find(kKeys[index]);
        return found == value.end() ? null_value : *found;
    };
    // Without this check a missing type would read as null and be reported as a wrong type instead
    // of a missing field. A type that is present but null still ends in that other error, from
    // read_type.
    if (value.is_object() && !value.contains("type")) {
        return fail("missing field `type`");
    }

    ClaudeEntry entry;
    // The numbers are positions in kKeys, for example 2 for "type" and 17 for "toolUseResult".
    // Each TRY returns at once, so when several fields are bad the lowest position is the one
    // reported.
    entry.uuid = TRY(read_text(field(0)));
    entry.timestamp = TRY(read_text(field(1)));
    entry.type = TRY(read_type(field(2)));
    entry.session_id = TRY(read_text(field(3)));
    entry.cwd = TRY(read_text(field(4)));
    entry.git_branch = TRY(read_text(field(5)));
    entry.version = TRY(read_text(field(6)));
    entry.parent_uuid = TRY(read_text(field(7)));
    entry.is_sidechain = TRY(read_flag(field(8)));
    entry.user_type = TRY(read_text(field(9)));
    entry.message = read_value(field(10));
    entry.request_id = TRY(read_text(field(11)));
    entry.subtype = TRY(read_text(field(12)));
    entry.is_meta = TRY(read_flag(field(13)));
    entry.content = TRY(read_text(field(14)));
    entry.message_id = TRY(read_text(field(15)));
    entry.snapshot = read_value(field(16));
    entry.tool_use_result = read_value(field(17));
    // Newer than the array form, so only an object line can carry it.
    if (value.is_object()) {
        // A value that is neither a boolean nor null refuses the entry here, unlike the members
        // read through the lenient lookup below, whose wrong types are passed over.
        const auto found = value.find("isCompactSummary");
        entry.is_compact_summary = TRY(read_flag(found == value.end() ? null_value : *found));
        const auto metadata = value.find("compactMetadata");
        entry.compact_metadata = read_value(metadata == value.end() ? null_value : *metadata);
        // Gives a pointer into the record, or nullptr for a missing or null member. It never
        // fails, so an unexpected shape in these members costs only that member and not the entry.
        const auto lenient = [&](std::string_view key) -> const json* {
            const auto found = value.find(key);
            return found == value.end() || found->is_null() ? nullptr : &*found;
        };
        if (const json* flag = lenient("isApiErrorMessage"); flag != nullptr && flag->is_boolean()) {
            entry.is_api_error_message = flag->get<bool>();
        }
        if (const json* origin = lenient("origin"); origin != nullptr && origin->is_object()) {
            if (const auto kind = origin->find("kind"); kind != origin->end() && kind->is_string()) {
                entry.origin_kind = kind->get<std::string>();
            }
        }
        if (const json* source = lenient("promptSource"); source != nullptr && source->is_string()) {
            entry.prompt_source = source->get<std::string>();
        }
        // Needs the type and subtype read above. Present facts are copied with whatever type they
        // have and absent or null ones are left out, so the object may be empty; that still
        // differs from an entry with no failure set.
        if (entry.type == ClaudeEntryType::System && entry.subtype == "api_error") {
            json facts = json::object();
            for (const char* key : {"cause", "error", "retryAttempt", "maxRetries", "retryInMs"}) {
                if (const json* fact = lenient(key)) {
                    facts[key] = *fact;
                }
            }
            entry.failure = std::move(facts);
        }
        // "summary" is looked at for this kind alone; on a line of another kind it is ignored,
        // even with a wrong type.
        if (entry.type == ClaudeEntryType::Summary) {
            const auto summary = value.find("summary");
            entry.summary = TRY(read_text(summary == value.end() ? null_value : *summary));
        }
    }
    return entry;
}

// The parsed tree ends with this call. The entry holds copies, so it can outlive both the tree and
// the line.
Result<ClaudeEntry> parse_claude_entry(std::string_view line) {
    const json value = TRY(tessaroke::common::parse_record_fast(line));
    return read_claude_entry(value);
}

namespace {

// One field of the view read from `value`; false for a value the strict reader refuses there.
bool read_view_field(ClaudeEntryView& entry, std::size_t index, simdjson::dom::element value) {
    // A text or a flag: null leaves it absent, a value of another type is refused.
    const auto scalar = [&]<class T>(std::optional<T> ClaudeEntryView::*field) {
        if (value.is_null()) {
            return true;
        }
        // simdjson converts no types here: the text "true" is not taken for a flag, nor a number
        // for a text. A text read this way is a view into the document's own storage.
        T read{};
        if (value.get(read) != simdjson::SUCCESS) {
            return false;
        }
        entry.*field = read;
        return true;
    };
    const auto generic = [&](std::optional<simdjson::dom::element> ClaudeEntryView::*field) {
        if (!value.is_null()) {
            entry.*field = value;
        }
        return true;
    };
    switch (index) {
    case 0: return scalar(&ClaudeEntryView::uuid);
    case 1: return scalar(&ClaudeEntryView::timestamp);
    // Only the text form is taken. The one-key object form that read_type accepts gives false
    // here, so such a record yields no view although the strict reader can read it.
    case 2: {
        if (!value.is_string()) {
            return false;
        }
        const auto type = variant_named(value.get_string().value_unsafe());
        if (!type) {
            return false;
        }
        entry.type = *type;
        return true;
    }
    case 3: return scalar(&ClaudeEntryView::session_id);
    case 4: return scalar(&ClaudeEntryView::cwd);
    case 5: return scalar(&ClaudeEntryView::git_branch);
    case 6: return scalar(&ClaudeEntryView::version);
    case 7: return scalar(&ClaudeEntryView::parent_uuid);
    case 8: return scalar(&ClaudeEntryView::is_sidechain);
    case 9: return scalar(&ClaudeEntryView::user_type);
    case 10: return generic(&ClaudeEntryView::message);
    case 11: return scalar(&ClaudeEntryView::request_id);
    case 12: return scalar(&ClaudeEntryView::subtype);
    case 13: return scalar(&ClaudeEntryView::is_meta);
    case 14: return scalar(&ClaudeEntryView::content);
    case 15: return scalar(&ClaudeEntryView::message_id);
    case 16: return generic(&ClaudeEntryView::snapshot);
    // Stands for position 17, the last one, since the caller passes only positions within kKeys.
    default: return generic(&ClaudeEntryView::tool_use_result);
    }
}

}  // namespace

// The result borrows from the parsed document, so it must not be used after the parser is
// destroyed or parses again. The array form is not read here and gives nothing.
std::optional<ClaudeEntryView> read_claude_entry_view(simdjson::dom::element value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    ClaudeEntryView entry;
    bool typed = false;
    const simdjson::dom::object members = value.get_object().value_unsafe();
    // Walks the record's members once and looks each up in kKeys, so their order in the line does
    // not matter. A key that matches none is passed over.
    for (const simdjson::dom::key_value_pair member : members) {
        // A compaction's summary carries a mark into its metadata; rare enough for the strict way.
        if (member.key == "isCompactSummary" || member.key == "isApiErrorMessage" || member.key == "origin" ||
            member.key == "promptSource") {
            return std::nullopt;
        }
        for (std::size_t index = 0; index < kKeys.size(); ++index) {
            if (member.key != kKeys[index]) {
                continue;
            }
            if (!read_view_field(entry, index, member.value)) {
                return std::nullopt;
            }
            // Set only after the type was read successfully. Without it, a record lacking "type"
            // would pass with whatever kind the view starts with.
            typed = typed || index == 2;
            break;
        }
    }
    if (!typed) {
        return std::nullopt;
    }
    return entry;
}

// A missing value, one that is not an object, and a member that is absent or not a text all give
// nothing, so callers need no checks of their own. The text returned is a copy.
std::optional<std::string> text_member(const std::optional<json>& value, std::string_view key) {
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const auto found = value->find(key);
    if (found == value->end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The same answers for a view, but the text is borrowed from the document and lives only as long
// as it does.
std::optional<std::string_view> text_member(const std::optional<simdjson::dom::element>& value, std::string_view key) {
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const auto found = value->get_object().value_unsafe().at_key(key);
    if (found.error() != simdjson::SUCCESS || !found.value_unsafe().is_string()) {
        return std::nullopt;
    }
    return found.value_unsafe().get_string().value_unsafe();
}

// A tool result {"agentId": "a1"} gives "a1"; a result that is plain text or a list names no
// agent.
std::optional<std::string_view> named_agent_id(const ClaudeEntryView& entry) {
    return text_member(entry.tool_use_result, "agentId");
}

std::optional<std::string> named_agent_id(const ClaudeEntry& entry) { return text_member(entry.tool_use_result, "agentId"); }

}  // namespace tessaroke::providers::claude::types
