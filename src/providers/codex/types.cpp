/*
 * Parses single rollout lines into typed messages, turns their payloads back into tagged metadata
 * JSON, and takes the project keys from the TOML config. In the converter, read_line yields either
 * a JSON tree or, for a long compaction, a finished message; parse_rollout_line then maps records
 * without a payload onto the current kinds and sends the rest through message_of to read_payload.
 * The scanner's parse_log_entry is a looser reader that needs no field to be present. Parse errors
 * come back as text in a Result. Payload trees are moved along instead of copied, so named fields
 * must be read before the tree is given away.
 */
#include "providers/codex/types.h"

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/fast_json.h"
#include "common/json.h"

namespace tessaroke::providers::codex {
namespace {

using json = nlohmann::json;

std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", tessaroke::common::describe_value(value), expected));
}

std::unexpected<std::string> missing(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }

// The pointer leads into `object`, so it is good only until that value is changed or moved from.
// Null means the key is absent; a key holding JSON null gives a pointer to that null.
const json* member(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Result<std::string> required_text(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr) {
        return missing(key);
    }
    if (!value->is_string()) {
        return invalid_type(*value, "a string");
    }
    return value->get<std::string>();
}

// JSON null counts as no text, but a value of another type is an error: null gives nothing, 5
// fails.
Result<std::optional<std::string>> optional_text(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return invalid_type(value, "a string");
    }
    return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value == nullptr ? Result<std::optional<std::string>>(std::nullopt) : optional_text(*value);
}

// An empty object is still git information: {} gives a GitInfo whose three fields are absent,
// while null gives no GitInfo at all.
Result<std::optional<converter::GitInfo>> read_git(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_object()) {
        return invalid_type(value, "struct GitInfo");
    }
    return converter::GitInfo{TRY(optional_text(value, "commit_hash")), TRY(optional_text(value, "branch")),
                              TRY(optional_text(value, "repository_url"))};
}

// Reads the payload from an object by key or from an array by position. Both forms need the first
// four texts; cli_version and git may be absent or null.
Result<converter::SessionMetaPayload> read_session_meta(const json& value) {
    converter::SessionMetaPayload meta;
    if (value.is_array()) {
        // The six fields in their order; the last two may be left off.
        if (value.size() < 4 || value.size() > 6) {
            return fail(fmt::format("invalid length {}, expected struct SessionMetaPayload with 6 elements",
                                    value.size()));
        }
        // The pointers stand in the array's order: element 0 fills id, element 3 originator.
        // Reordering them would put texts into the wrong fields without an error, as all four are
        // strings.
        const std::array<std::string*, 4> texts{&meta.id, &meta.timestamp, &meta.cwd, &meta.originator};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!value[i].is_string()) {
                return invalid_type(value[i], "a string");
            }
            *texts[i] = value[i].get<std::string>();
        }
        // Four elements leave both optional fields empty, five add cli_version, and six add git as
        // well.
        if (value.size() > 4) {
            meta.cli_version = TRY(optional_text(value[4]));
        }
        if (value.size() > 5) {
            meta.git = TRY(read_git(value[5]));
        }
        return meta;
    }
    if (!value.is_object()) {
        return invalid_type(value, "struct SessionMetaPayload");
    }
    // Reading stops at the first field that fails, so this order decides which one the error names
    // when several are missing.
    meta.id = TRY(required_text(value, "id"));
    meta.timestamp = TRY(required_text(value, "timestamp"));
    meta.cwd = TRY(required_text(value, "cwd"));
    meta.originator = TRY(required_text(value, "originator"));
    meta.cli_version = TRY(optional_text(value, "cli_version"));
    if (const json* git = member(value, "git")) {
        meta.git = TRY(read_git(*git));
    }
    return meta;
}

// The payload's other keys, for the records that keep them.
json rest_of(json&& object, std::initializer_list<std::string_view> named) {
    for (const auto key : named) {
        if (const auto found = object.find(key); found != object.end()) {
            object.erase(found);
        }
    }
    return std::move(object);
}

// Builds the variant's alternative that `type` names. The type is judged before the payload's
// shape, so an unknown type is reported as such whatever its payload holds. `value` may be emptied
// on the way and must not be used by the caller afterwards.
Result<converter::CodexPayload> read_payload(std::string_view type, json&& value) {
    // Handled ahead of the object check below, because this payload may also be an array.
    if (type == "session_meta") {
        return converter::SessionMeta{TRY(read_session_meta(value))};
    }
    const bool known = type == "response_item" || type == "event_msg" || type == "turn_context" ||
                       type == "compacted" || type == "token_usage_record";
    if (!known) {
        return fail(fmt::format("Unknown message type: {}", type));
    }
    if (!value.is_object()) {
        return invalid_type(value, "a map");
    }
    if (type == "response_item" || type == "event_msg") {
        // The kind is copied out before the tree is moved and its key erased. A payload
        // {"type":"message","role":"user"} becomes kind "message" with data {"role":"user"}, which
        // payload_metadata can join again.
        std::string kind = TRY(required_text(value, "type"));
        json data = rest_of(std::move(value), {"type"});
        if (type == "response_item") {
            return converter::ResponseItem{{std::move(kind), std::move(data)}};
        }
        return converter::EventMsg{{std::move(kind), std::move(data)}};
    }
    if (type == "token_usage_record") {
        // The payload is kept whole; no key in it is required or taken out.
        return converter::TokenUsageRecord{{std::move(value)}};
    }
    if (type == "turn_context") {
        // Both named fields are copied into locals first, since rest_of erases them from the tree
        // and moves it away.
        std::string cwd = TRY(required_text(value, "cwd"));
        std::optional<std::string> model = TRY(optional_text(value, "model"));
        return converter::TurnContext{{std::move(cwd), std::move(model), rest_of(std::move(value), {"cwd", "model"})}};
    }
    // A compaction without a summary text still marks where the history was compacted.
    const auto summary = TRY(optional_text(value, "message"));
    // An absent or null message becomes an empty summary; a message of another type has already
    // failed above.
    return converter::Compacted{{summary.value_or("")}};
}

// Absent text is written as an explicit null, so the key still appears in the metadata.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json with_rest(json object, const json& data) {
    // On a clash the value from `data` replaces the one in `object`. Payloads built by
    // read_payload have no clash, because rest_of took the named keys out.
    for (const auto& [key, value] : data.items()) {
        object[key] = value;
    }
    return object;
}

}  // namespace

namespace converter {

namespace {

// Checks timestamp, type and payload in that order and reports the first that fails. A value that
// is no object is worded as a missing timestamp, and a timestamp or type that is not a string
// counts as missing too. A null payload is present, so its error comes from read_payload.
Result<CodexMessage> message_of(json&& value) {
    if (!value.is_object()) {
        return missing("timestamp");
    }
    CodexMessage message;
    const json* timestamp = member(value, "timestamp");
    if (timestamp == nullptr || !timestamp->is_string()) {
        return missing("timestamp");
    }
    message.timestamp = timestamp->get<std::string>();
    const json* type = member(value, "type");
    if (type == nullptr || !type->is_string()) {
        return missing("type");
    }
    message.type = type->get<std::string>();
    const auto payload = value.find("payload");
    if (payload == value.end()) {
        return missing("payload");
    }
    message.payload = TRY(read_payload(message.type, std::move(*payload)));
    return message;
}

}  // namespace

// Takes only records with timestamp, type and payload; the layouts without a payload are
// understood by parse_rollout_line alone.
Result<CodexMessage> parse_codex_message(std::string_view line) {
    return message_of(TRY(tessaroke::common::parse_record_fast(line)));
}

namespace {

// A compaction's kept history ("replacement_history") runs to megabytes and nothing here reads
// it: a line this long is read straight from the parser, and a compaction's summary is all
// that is taken from it, instead of a tree of the whole record.
constexpr std::size_t kLeanRecordBytes = 64 << 10;

// The compaction `record` holds, as message_of reads it; nothing when it holds none, or when
// message_of has to word why it does not read.
std::optional<CodexMessage> lean_compaction(simdjson::dom::element record) {
    simdjson::dom::object object;
    std::string_view type;
    std::string_view timestamp;
    simdjson::dom::object payload;
    if (record.get(object) != simdjson::SUCCESS || object.at_key("type").get(type) != simdjson::SUCCESS ||
        type != "compacted" || object.at_key("timestamp").get(timestamp) != simdjson::SUCCESS ||
        object.at_key("payload").get(payload) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::string_view summary;
    // Follows the rules read_payload has for a compaction: a text is the summary, while null or no
    // message leaves it empty.
    if (const auto message = payload.at_key("message"); message.error() == simdjson::SUCCESS) {
        if (!message.value_unsafe().is_null() && message.get(summary) != simdjson::SUCCESS) {
            return std::nullopt;  // not a text: its error comes from the tree
        }
    } else if (message.error() != simdjson::NO_SUCH_FIELD) {
        return std::nullopt;
    }
    // The views point into the parser's own memory, so the texts are copied here, before read_line
    // releases that parser.
    CodexMessage compaction;
    compaction.timestamp = std::string(timestamp);
    compaction.type = std::string(type);
    compaction.payload = Compacted{{std::string(summary)}};
    return compaction;
}

// The line's record, by the road its length calls for; a compaction read lean comes apart.
Result<std::variant<json, CodexMessage>> read_line(std::string_view line) {
    // A line of 65,535 bytes goes straight to the tree parser; one of 65,536 tries the view first.
    // When the view cannot be parsed, the line falls through to the tree parser, whose result or
    // error then stands.
    if (line.size() >= kLeanRecordBytes) {
        if (const auto view = tessaroke::common::parse_strict_view(line)) {
            std::variant<json, CodexMessage> read;
            if (auto compaction = lean_compaction(*view)) {
                read = std::move(*compaction);
            } else {
                // A long record of another kind is turned into a tree from the view already
                // parsed, which saves parsing its text a second time.
                read = tessaroke::common::to_json(*view);
            }
            // `read` must own all its data by now, because the view is not to be used once its
            // parser is released.
            tessaroke::common::release_view_parser();
            return read;
        }
    }
    return TRY(tessaroke::common::parse_record_fast(line));
}

}  // namespace

// Tells the layouts apart by the keys a record lacks. An empty optional means a line that is
// skipped on purpose, as opposed to an error. `fallback_timestamp` is used only for a bare item
// that has a type but no timestamp.
Result<std::optional<CodexMessage>> parse_rollout_line(std::string_view line, std::string_view fallback_timestamp) {
    auto read = TRY(read_line(line));
    // A compaction read lean already has its timestamp and payload, so none of the layout checks
    // apply to it.
    if (auto* compaction = std::get_if<CodexMessage>(&read)) {
        return std::move(*compaction);
    }
    json value = std::move(std::get<json>(read));
    if (value.is_object() && !value.contains("payload")) {
        const json* type = member(value, "type");
        // For example, {"record_type":"state"} has neither type nor payload and is left out
        // without an error; with a type it would go on to the checks below.
        if (type == nullptr && value.contains("record_type")) {
            return std::nullopt;
        }
        const json* id = member(value, "id");
        const json* timestamp = member(value, "timestamp");
        // The older bare header, such as {"id":"a","timestamp":"t"}, becomes a session_meta. It
        // fills only id, timestamp and, when present, git; cwd and originator stay empty strings,
        // so a caller has to find the folder elsewhere.
        if (type == nullptr && id != nullptr && id->is_string() && timestamp != nullptr && timestamp->is_string()) {
            CodexMessage header;
            header.timestamp = timestamp->get<std::string>();
            header.type = "session_meta";
            converter::SessionMetaPayload meta;
            meta.id = id->get<std::string>();
            meta.timestamp = header.timestamp;
            if (const json* git = member(value, "git")) {
                meta.git = TRY(read_git(*git));
            }
            header.payload = converter::SessionMeta{std::move(meta)};
            return header;
        }
        // The whole record serves as the payload here: {"type":"message","role":"user"} turns into
        // a response_item of kind "message". The same record with a timestamp is not taken, and
        // fails in message_of for its missing payload.
        if (type != nullptr && type->is_string() && timestamp == nullptr) {
            CodexMessage item;
            item.timestamp = std::string(fallback_timestamp);
            item.type = "response_item";
            item.payload = TRY(read_payload(item.type, std::move(value)));
            return item;
        }
    }
    // Records with a payload end up here, and so do values that match no layout, which gives them
    // message_of's error texts.
    return message_of(std::move(value));
}

// Wraps the payload in an object with a single key naming its kind, so a reader can tell the kinds
// apart by that key.
Result<nlohmann::json> payload_metadata(const CodexPayload& payload) {
    json metadata = json::object();
    if (const auto* meta = std::get_if<SessionMeta>(&payload)) {
        const auto& p = meta->payload;
        // Without git facts the key is still written, as null; facts with no fields set give an
        // object of three nulls.
        json git = nullptr;
        if (p.git) {
            git = json{{"commit_hash", optional_json(p.git->commit_hash)},
                       {"branch", optional_json(p.git->branch)},
                       {"repository_url", optional_json(p.git->repository_url)}};
        }
        metadata["SessionMeta"] = json{{"id", p.id},
                                       {"timestamp", p.timestamp},
                                       {"cwd", p.cwd},
                                       {"originator", p.originator},
                                       {"cli_version", optional_json(p.cli_version)},
                                       {"git", std::move(git)}};
    } else if (const auto* turn = std::get_if<TurnContext>(&payload)) {
        const auto& p = turn->payload;
        metadata["TurnContext"] = with_rest(json{{"cwd", p.cwd}, {"model", optional_json(p.model)}}, p.data);
    } else if (const auto* item = std::get_if<ResponseItem>(&payload)) {
        metadata["ResponseItem"] = with_rest(json{{"type", item->payload.type}}, item->payload.data);
    } else if (const auto* event = std::get_if<EventMsg>(&payload)) {
        metadata["EventMsg"] = with_rest(json{{"type", event->payload.type}}, event->payload.data);
    } else if (const auto* record = std::get_if<TokenUsageRecord>(&payload)) {
        metadata["TokenUsageRecord"] = record->payload.data;
    } else {
        // Reached when no other kind matched, so std::get relies on Compacted being the one left.
        // A new alternative in the variant needs its own branch above, or this throws
        // std::bad_variant_access.
        metadata["Compacted"] = json{{"message", std::get<Compacted>(payload).payload.message}};
    }
    return metadata;
}

}  // namespace converter

namespace scanner {

Result<CodexLogEntry> parse_log_entry(std::string_view line) {
    const json value = TRY(tessaroke::common::parse_record_fast(line));
    if (!value.is_object()) {
        return invalid_type(value, "struct CodexLogEntry");
    }
    CodexLogEntry entry;
    entry.timestamp = TRY(optional_text(value, "timestamp"));
    // A null payload is treated like an absent one, leaving entry.payload empty so that the caller
    // can try the older layout. An object without id and cwd still gives a payload, with both
    // fields empty.
    if (const json* payload = member(value, "payload"); payload != nullptr && !payload->is_null()) {
        if (!payload->is_object()) {
            return invalid_type(*payload, "struct CodexPayload");
        }
        entry.payload = CodexPayload{TRY(optional_text(*payload, "id")), TRY(optional_text(*payload, "cwd"))};
    }
    return entry;
}

}  // namespace scanner

Result<CodexConfig> parse_codex_config(std::string_view text) {
    toml::table table;
#if TOML_EXCEPTIONS
    // toml++ either throws or returns a result, depending on how it is built; both branches turn a
    // syntax error into the same description text and leave the parsed table in `table`.
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return fail(std::string(error.description()));
    }
#else
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        return fail(std::string(parsed.error().description()));
    }
    table = std::move(parsed).table();
#endif
    CodexConfig config;
    const toml::node* projects = table.get("projects");
    // A config without projects is valid and gives an empty list; only a "projects" that is not a
    // table is an error.
    if (projects == nullptr) {
        return config;
    }
    const toml::table* entries = projects->as_table();
    if (entries == nullptr) {
        return fail("invalid type: projects, expected a table");
    }
    for (const auto& [key, value] : *entries) {
        (void)value;
        // Only the key counts, whatever its value holds: [projects."/work/app"] adds "/work/app".
        // Keys are taken as written; whether the folder exists is left to scan_projects.
        config.projects.emplace_back(key.str());
    }
    return config;
}

}  // namespace tessaroke::providers::codex
