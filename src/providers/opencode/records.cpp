/*
 * Turns the JSON text of one store record into a project, session, message or part struct.
 * Messages and parts are first read straight from simdjson elements; when that yields nothing, the
 * same text is parsed into an nlohmann tree, whose reader either accepts it or words the error, so
 * both paths must accept the same shapes and give the same values. Projects and sessions use the
 * tree alone. OpenCode 2 messages borrow the direct helpers, and a refused text is written out
 * again from the tree and read directly once more. Results own their texts, since element values
 * end with a later parse.
 */
#include "providers/opencode/records.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/json.h"
#include "providers/common/outcome.h"

namespace tessaroke::providers::opencode::parser {
namespace {

using json = nlohmann::json;

// Returns the bare unexpected, which converts to whatever Result type the calling reader has, so
// one helper serves them all. The text names what was found before what was wanted.
std::unexpected<std::string> wrong_type(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", tessaroke::common::describe_value(value), expected));
}

// The members of one object, read by declared key; absent and null are both "none". The object
// is spent: each record is read once, so its texts are moved out rather than copied.
class Fields {
public:
    // Keeps a reference to the object and a view of the record name, so both must outlive the
    // reader: callers keep the parsed value in a named local and pass a literal as the name.
    Fields(json& object, std::string_view record) : object_(object), record_(record) {}

    // The one place where the shape of the whole value is checked. Without it a lookup in an array
    // or a number would find nothing, and a record with only optional members would read as empty
    // instead of being refused.
    static Result<Fields> of(json& value, std::string_view record) {
        if (!value.is_object()) {
            // The formatted name is a temporary behind a string_view, which holds because
            // wrong_type builds its own text before this statement ends.
            return wrong_type(value, fmt::format("struct {}", record));
        }
        return Fields(value, record);
    }

    // Hands out a mutable pointer although the method is const, because object_ is a reference;
    // callers rely on this to move texts and whole values out of the tree.
    json* find(std::string_view key) const {
        const auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    // Looks the key up itself rather than through find, so that null is told apart from absence:
    // for "role", an empty object gives "missing field `role` in OpenCodeMessage", while a null
    // role gives "invalid type" with "expected a string".
    Result<std::string> text(std::string_view key) const {
        const auto found = object_.find(key);
        if (found == object_.end()) {
            return fail(fmt::format("missing field `{}` in {}", key, record_));
        }
        if (!found->is_string()) {
            return wrong_type(*found, "a string");
        }
        // Leaves a moved-from string in the tree, so a key can be read for its value once; a
        // second read would still pass the type check but give unspecified text.
        return std::move(found->get_ref<std::string&>());
    }

    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            return wrong_type(*value, "a string");
        }
        return std::move(value->get_ref<std::string&>());
    }

    // The unsigned case has to come first, because nlohmann counts unsigned values as integers too
    // and a large one would then be converted without a range check. 9223372036854775807 is
    // accepted, 9223372036854775808 is refused as an invalid value, -5 goes through the signed
    // branch, and 1.5 is refused as a wrong type.
    Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (value->is_number_unsigned()) {
            const auto unsigned_value = value->get<std::uint64_t>();
            if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail(fmt::format("invalid value: integer `{}`, expected i64", unsigned_value));
            }
            return static_cast<std::int64_t>(unsigned_value);
        }
        if (!value->is_number_integer()) {
            return wrong_type(*value, "i64");
        }
        return value->get<std::int64_t>();
    }

    // Absent and null both mean false; a number or a text such as "true" refuses the record
    // instead of being converted.
    Result<bool> flag(std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr) {
            return false;
        }
        if (!value->is_boolean()) {
            return wrong_type(*value, "a boolean");
        }
        return value->get<bool>();
    }

    // Checks a member whose value is not kept. Integers and fractions both pass, and absent or
    // null is no error.
    Result<void> check_optional_number(std::string_view key) const {
        if (const json* value = find(key); value != nullptr && !value->is_number()) {
            return wrong_type(*value, "f64");
        }
        return {};
    }

    // One item that is not a string refuses the whole list, nulls included. An empty array gives
    // an empty list, which stays distinct from none.
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const {
        json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_array()) {
            return wrong_type(*value, "a sequence");
        }
        std::vector<std::string> texts;
        for (auto& item : *value) {
            if (!item.is_string()) {
                return wrong_type(item, "a string");
            }
            texts.push_back(std::move(item.get_ref<std::string&>()));
        }
        return texts;
    }

private:
    json& object_;
    std::string_view record_;
};

// A present but empty object reads well, with four empty times. Whether the object itself must be
// there is decided by the callers, as the text of that error names their record.
Result<OpenCodeTime> read_time(json& value) {
    const Fields fields = TRY(Fields::of(value, "OpenCodeTime"));
    OpenCodeTime time;
    time.created = TRY(fields.optional_integer("created"));
    time.initialized = TRY(fields.optional_integer("initialized"));
    time.updated = TRY(fields.optional_integer("updated"));
    time.completed = TRY(fields.optional_integer("completed"));
    return time;
}

// Takes the reader of the enclosing object, so it serves both a part and the state of a tool call.
// An empty "time" object gives a time with neither end set, not none.
Result<std::optional<OpenCodePartTime>> read_part_time(const Fields& fields) {
    json* value = fields.find("time");
    if (value == nullptr) {
        return std::nullopt;
    }
    const Fields time_fields = TRY(Fields::of(*value, "OpenCodePartTime"));
    OpenCodePartTime time;
    time.start = TRY(time_fields.optional_integer("start"));
    time.end = TRY(time_fields.optional_integer("end"));
    return time;
}

// Step usage is never used, but a malformed one still refuses the part.
Result<void> check_tokens(const Fields& part) {
    json* value = part.find("tokens");
    if (value == nullptr) {
        return {};
    }
    const Fields tokens = TRY(Fields::of(*value, "OpenCodeTokens"));
    // The values are dropped and only the errors matter. The check is for a signed 64-bit integer,
    // so a negative count passes, while 1.5 or a text refuses the part.
    for (const std::string_view key : {"input", "output", "reasoning"}) {
        TRY(tokens.optional_integer(key));
    }
    if (json* cache = tokens.find("cache"); cache != nullptr) {
        const Fields cache_fields = TRY(Fields::of(*cache, "OpenCodeTokenCache"));
        TRY(cache_fields.optional_integer("write"));
        TRY(cache_fields.optional_integer("read"));
    }
    return {};
}

}  // namespace

// Lenient by design of its checks: metadata that is absent or not an object leaves the state
// untouched, and no shape of it can refuse the part. The direct reader has a twin, state_metadata,
// which must be changed together with this one.
void read_state_metadata(const json* metadata, OpenCodeToolState& state) {
    if (metadata == nullptr || !metadata->is_object()) {
        return;
    }
    // A null "exit" is passed on as well, since the lookup goes around Fields::find; exit_code_of
    // decides what counts as a code.
    if (const auto exit = metadata->find("exit"); exit != metadata->end()) {
        state.exit_code = providers::common::outcome::exit_code_of(*exit);
    }
    if (const auto child = metadata->find("sessionID"); child != metadata->end() && child->is_string()) {
        state.child_session = child->get<std::string>();
    }
}

namespace {

// The state may be absent, but once it is there its "status" is required. "output" and "title"
// must be text or null, the title being checked and then dropped, while "error" and "metadata" are
// taken leniently.
Result<std::optional<OpenCodeToolState>> read_state(const Fields& part) {
    json* value = part.find("state");
    if (value == nullptr) {
        return std::nullopt;
    }
    const Fields fields = TRY(Fields::of(*value, "OpenCodeToolState"));
    OpenCodeToolState state;
    state.status = TRY(fields.text("status"));
    if (json* input = fields.find("input"); input != nullptr) {
        // The arguments keep whatever JSON shape they have. Moving them leaves null behind in the
        // tree, which is not read for this key again.
        state.input = std::move(*input);
    }
    state.output = TRY(fields.optional_text("output"));
    // Only a failed call's text is kept; other shapes of "error" are not a result.
    if (json* error = fields.find("error"); error != nullptr && error->is_string()) {
        state.error = std::move(error->get_ref<std::string&>());
    }
    TRY(fields.optional_text("title"));
    state.time = TRY(read_part_time(fields));
    read_state_metadata(fields.find("metadata"), state);
    return state;
}

// A count that is a non-negative integer, else 0.
std::uint64_t lenient_count(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// Unlike check_tokens, this never refuses the record: a "tokens" member that is not an object
// gives none, and a bad count inside an object becomes 0 while its neighbours are kept. With input
// 12 and output "x" the result is 12 and 0.
std::optional<OpenCodeTokens> read_tokens(const json& message) {
    const auto found = message.find("tokens");
    if (found == message.end() || !found->is_object()) {
        return std::nullopt;
    }
    OpenCodeTokens tokens;
    tokens.input = lenient_count(*found, "input");
    tokens.output = lenient_count(*found, "output");
    tokens.reasoning = lenient_count(*found, "reasoning");
    if (const auto cache = found->find("cache"); cache != found->end() && cache->is_object()) {
        tokens.cache_read = lenient_count(*cache, "read");
        tokens.cache_write = lenient_count(*cache, "write");
    }
    return tokens;
}

// Any other shape than a string, null included, counts as none. The text is copied because the
// object is const here.
std::optional<std::string> lenient_text(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

// The same records read straight from the parser, for text parse_strict_view takes: nothing
// whenever anything is not as a record that reads well has it (a missing or mistyped member,
// a count beyond the signed range), and the tree reader below then reads the text and words
// its error. What is read here is what that reader gives for the same text.
namespace view {

namespace dom = simdjson::dom;

// A member, absent and null both none.
std::optional<dom::element> find(dom::object object, std::string_view key) {
    // A failed lookup and an explicit null end the same way, matching Fields::find, so the two
    // readers agree on what absent means.
    dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) {
        return std::nullopt;
    }
    return value;
}

// A member's text when it is one; false when it is there and not one.
bool optional_text(dom::object object, std::string_view key, std::optional<std::string>& out) {
    const auto value = find(object, key);
    if (!value) {
        return true;
    }
    std::string_view text;
    if (value->get(text) != simdjson::SUCCESS) {
        return false;
    }
    // Copies the text, because the view points into parser memory that does not outlast a later
    // parse.
    out.emplace(text);
    return true;
}

// Stands for the tree reader's calls whose result is thrown away. Dropping such a check would let
// a part with a numeric "messageID" through here although the tree reader refuses it.
bool check_text(dom::object object, std::string_view key) {
    const auto value = find(object, key);
    return !value || value->is_string();
}

// Null fails here as a wrong type does; the tree reader then tells the two errors apart. Nothing
// is written to the output unless the text was read.
bool required_text(dom::object object, std::string_view key, std::string& out) {
    dom::element value;
    std::string_view text;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.get(text) != simdjson::SUCCESS) {
        return false;
    }
    out = text;
    return true;
}

bool optional_integer(dom::object object, std::string_view key, std::optional<std::int64_t>& out) {
    const auto value = find(object, key);
    if (!value) {
        return true;
    }
    // A count above the signed range is UINT64 here, which the tree reader refuses.
    if (value->type() != dom::element_type::INT64) {
        return false;
    }
    // The unchecked access is allowed by the type test above it; without that test it would read a
    // value of another type.
    out = value->get_int64().value_unsafe();
    return true;
}

bool flag(dom::object object, std::string_view key, bool& out) {
    const auto value = find(object, key);
    // Set before the lookup because an absent or null member leaves the output untouched, and the
    // default has to be false.
    out = false;
    return !value || value->get(out) == simdjson::SUCCESS;
}

// simdjson splits numbers by how they fit: 3 is INT64, 9223372036854775808 is UINT64 and 0.5 is
// DOUBLE, so all three have to be accepted to match the tree's is_number.
bool is_number(dom::element value) {
    const auto type = value.type();
    return type == dom::element_type::INT64 || type == dom::element_type::UINT64 || type == dom::element_type::DOUBLE;
}

// Fills a local and assigns it at the end, so the output is never left with a start from a time
// whose end was refused.
bool part_time(dom::object object, std::optional<OpenCodePartTime>& out) {
    const auto value = find(object, "time");
    if (!value) {
        return true;
    }
    dom::object fields;
    if (value->get(fields) != simdjson::SUCCESS) {
        return false;
    }
    OpenCodePartTime time;
    if (!optional_integer(fields, "start", time.start) || !optional_integer(fields, "end", time.end)) {
        return false;
    }
    out = time;
    return true;
}

// Writes into the caller's struct as it goes, so after false some times may already be set;
// callers must drop the whole message then, as both do.
bool time_of(dom::object object, OpenCodeTime& time) {
    return optional_integer(object, "created", time.created) && optional_integer(object, "initialized", time.initialized) &&
           optional_integer(object, "updated", time.updated) && optional_integer(object, "completed", time.completed);
}

// What read_state_metadata takes from a tool call's "metadata".
void state_metadata(const std::optional<dom::element>& metadata, OpenCodeToolState& state) {
    dom::object members;
    if (!metadata || metadata->get(members) != simdjson::SUCCESS) {
        return;
    }
    // Looks up directly rather than through find so that a null "exit" reaches exit_code_of, as it
    // does in the tree version. The element is turned into a tree value because that function
    // takes one.
    if (dom::element exit; members.at_key("exit").get(exit) == simdjson::SUCCESS) {
        state.exit_code = providers::common::outcome::exit_code_of(tessaroke::common::to_json(exit));
    }
    if (std::string_view child; members.at_key("sessionID").get(child) == simdjson::SUCCESS) {
        state.child_session.emplace(child);
    }
}

// The output is set only once the whole state has read. False means the part must be given to the
// tree reader, while an absent state is true with the output left empty.
bool state_of(dom::object part, std::optional<OpenCodeToolState>& out) {
    const auto value = find(part, "state");
    if (!value) {
        return true;
    }
    dom::object fields;
    if (value->get(fields) != simdjson::SUCCESS) {
        return false;
    }
    OpenCodeToolState state;
    if (!required_text(fields, "status", state.status)) {
        return false;
    }
    if (const auto input = find(fields, "input")) {
        state.input = tessaroke::common::to_json(*input);
    }
    if (!optional_text(fields, "output", state.output)) {
        return false;
    }
    // An error of another shape is neither kept nor a reason to refuse, just as in read_state.
    if (const auto error = find(fields, "error")) {
        if (std::string_view text; error->get(text) == simdjson::SUCCESS) {
            state.error.emplace(text);
        }
    }
    if (!check_text(fields, "title") || !part_time(fields, state.time)) {
        return false;
    }
    state_metadata(find(fields, "metadata"), state);
    out = std::move(state);
    return true;
}

bool check_tokens(dom::object part) {
    const auto value = find(part, "tokens");
    if (!value) {
        return true;
    }
    dom::object tokens;
    if (value->get(tokens) != simdjson::SUCCESS) {
        return false;
    }
    // One scratch value for all the counts below; what it holds is never looked at, only whether
    // each read succeeded.
    std::optional<std::int64_t> count;
    for (const std::string_view key : {"input", "output", "reasoning"}) {
        if (!optional_integer(tokens, key, count)) {
            return false;
        }
    }
    if (const auto cache = find(tokens, "cache")) {
        dom::object cache_fields;
        return cache->get(cache_fields) == simdjson::SUCCESS && optional_integer(cache_fields, "write", count) &&
               optional_integer(cache_fields, "read", count);
    }
    return true;
}

// Collects into a local, so a bad item in the middle leaves the output empty rather than half
// filled.
bool text_list(dom::object object, std::string_view key, std::optional<std::vector<std::string>>& out) {
    const auto value = find(object, key);
    if (!value) {
        return true;
    }
    dom::array items;
    if (value->get(items) != simdjson::SUCCESS) {
        return false;
    }
    std::vector<std::string> texts;
    for (const dom::element item : items) {
        std::string_view text;
        if (item.get(text) != simdjson::SUCCESS) {
            return false;
        }
        texts.emplace_back(text);
    }
    out = std::move(texts);
    return true;
}

std::optional<OpenCodePart> read_part(std::string_view text) {
    const auto parsed = tessaroke::common::parse_strict_view(text);
    dom::object object;
    if (!parsed || parsed->get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    OpenCodePart part;
    std::optional<std::string> id;
    std::optional<std::int64_t> unused;
    // One chain of the same demands the tree reader makes, stopping at the first that fails. A
    // member added to one reader has to be added to the other, or a part would read differently
    // depending on which of them took its text. A null "cost" passes because find reports it as
    // absent.
    const bool read = optional_text(object, "id", id) && required_text(object, "type", part.type) &&
                      optional_text(object, "text", part.text) && flag(object, "synthetic", part.synthetic) &&
                      flag(object, "ignored", part.ignored) && part_time(object, part.time) &&
                      check_text(object, "messageID") && check_text(object, "sessionID") &&
                      optional_text(object, "tool", part.tool) && optional_text(object, "callID", part.call_id) &&
                      state_of(object, part.state) && check_tokens(object) &&
                      (!find(object, "cost") || is_number(*find(object, "cost"))) &&
                      text_list(object, "files", part.files) && optional_text(object, "hash", part.hash) &&
                      check_text(object, "snapshot") && optional_text(object, "filename", part.filename) &&
                      optional_text(object, "mime", part.mime) && optional_text(object, "url", part.url);
    if (!read) {
        return std::nullopt;
    }
    part.id = id.value_or("");
    // Sits outside the chain because a wrong type is no error here: the field is set only by a
    // real true or false and otherwise keeps its default.
    if (bool automatic = false; object.at_key("auto").get(automatic) == simdjson::SUCCESS) {
        part.auto_compaction = automatic;
    }
    return part;
}

// A count above the signed range is kept here, unlike in optional_integer, because the result is
// unsigned. 7 gives 7, while -3, 2.5, null and an absent member give 0.
std::uint64_t lenient_count(dom::object object, std::string_view key) {
    dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS) {
        return 0;
    }
    if (value.type() == dom::element_type::UINT64) {
        return value.get_uint64().value_unsafe();
    }
    if (value.type() == dom::element_type::INT64 && value.get_int64().value_unsafe() >= 0) {
        return static_cast<std::uint64_t>(value.get_int64().value_unsafe());
    }
    return 0;
}

std::optional<std::string> lenient_text(dom::object object, std::string_view key) {
    std::string_view text;
    if (object.at_key(key).get(text) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return std::string(text);
}

// A reply's usage, read leniently: its "tokens" (counts that are not non-negative integers as
// 0) and its "cost".
void read_usage(dom::object object, OpenCodeMessage& message) {
    if (dom::object tokens; object.at_key("tokens").get(tokens) == simdjson::SUCCESS) {
        OpenCodeTokens counts;
        counts.input = lenient_count(tokens, "input");
        counts.output = lenient_count(tokens, "output");
        counts.reasoning = lenient_count(tokens, "reasoning");
        if (dom::object cache; tokens.at_key("cache").get(cache) == simdjson::SUCCESS) {
            counts.cache_read = lenient_count(cache, "read");
            counts.cache_write = lenient_count(cache, "write");
        }
        message.tokens = counts;
    }
    if (dom::element cost; object.at_key("cost").get(cost) == simdjson::SUCCESS && is_number(cost)) {
        // Goes through the tree value's conversion, which takes an integer as well, so a cost of 2
        // becomes 2.0.
        message.cost = tessaroke::common::to_json(cost).get<double>();
    }
}

// Strict about "id", "role", "sessionID" and "time" alone; usage, model and error are lenient and
// cannot send the message to the tree reader.
std::optional<OpenCodeMessage> read_message(std::string_view text) {
    const auto parsed = tessaroke::common::parse_strict_view(text);
    dom::object object;
    if (!parsed || parsed->get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    OpenCodeMessage message;
    std::optional<std::string> id;
    if (!optional_text(object, "id", id) || !required_text(object, "role", message.role) ||
        !check_text(object, "sessionID")) {
        return std::nullopt;
    }
    message.id = id.value_or("");
    const auto time = find(object, "time");
    dom::object time_fields;
    // The time object is required, and a null one counts as absent. Failing here costs a second
    // parse, after which the tree reader names the cause.
    if (!time || time->get(time_fields) != simdjson::SUCCESS || !time_of(time_fields, message.time)) {
        return std::nullopt;
    }
    read_usage(object, message);
    message.model_id = lenient_text(object, "modelID");
    message.provider_id = lenient_text(object, "providerID");
    bool summary = false;
    // The read succeeds for a boolean only, so an object under "summary" gives false.
    message.summary = object.at_key("summary").get(summary) == simdjson::SUCCESS && summary;
    if (const auto error = find(object, "error")) {
        message.error = tessaroke::common::to_json(*error);
    }
    return message;
}

}  // namespace view

}  // namespace

// Goes straight to the tree reader. The parsed value is held in a local for the whole function
// because the field reader only refers to it.
Result<OpenCodeProject> read_project(std::string_view text) {
    json value = TRY(tessaroke::common::parse_record_fast(text));
    const Fields fields = TRY(Fields::of(value, "OpenCodeProject"));
    OpenCodeProject project;
    // An absent or null id is accepted as empty text, while an id of another type refuses the
    // record.
    project.id = TRY(fields.optional_text("id")).value_or("");
    project.worktree = TRY(fields.text("worktree"));
    project.vcs = TRY(fields.optional_text("vcs"));
    json* time = fields.find("time");
    if (time == nullptr) {
        return fail("missing field `time` in OpenCodeProject");
    }
    project.time = TRY(read_time(*time));
    return project;
}

Result<OpenCodeSession> read_session(std::string_view text) {
    json value = TRY(tessaroke::common::parse_record_fast(text));
    const Fields fields = TRY(Fields::of(value, "OpenCodeSession"));
    OpenCodeSession session;
    session.id = TRY(fields.optional_text("id")).value_or("");
    // Read for its type only: a session's project is the folder that holds it.
    TRY(fields.optional_text("projectID"));
    TRY(fields.optional_text("version"));
    TRY(fields.optional_text("title"));
    session.directory = TRY(fields.optional_text("directory"));
    session.parent_id = TRY(fields.optional_text("parentID"));
    json* time = fields.find("time");
    if (time == nullptr) {
        return fail("missing field `time` in OpenCodeSession");
    }
    // One time is kept, but read_time still checks the other three, so a session with a malformed
    // "created" is refused.
    session.updated = TRY(read_time(*time)).updated;
    return session;
}

Result<OpenCodeMessage> read_message(std::string_view text) {
    // An empty result is not yet an error: the text may be broken, or it may be one that only the
    // more tolerant tree parser takes, and the code below finds out which.
    if (auto message = view::read_message(text)) {
        return std::move(*message);
    }
    json value = TRY(tessaroke::common::parse_record_fast(text));
    const Fields fields = TRY(Fields::of(value, "OpenCodeMessage"));
    OpenCodeMessage message;
    message.id = TRY(fields.optional_text("id")).value_or("");
    message.role = TRY(fields.text("role"));
    TRY(fields.optional_text("sessionID"));
    json* time = fields.find("time");
    if (time == nullptr) {
        return fail("missing field `time` in OpenCodeMessage");
    }
    message.time = TRY(read_time(*time));
    // From here on the members are read from the value itself. That works because the reads above
    // moved out only the texts of "id", "role" and "sessionID", none of which is needed again.
    message.tokens = read_tokens(value);
    if (const auto cost = value.find("cost"); cost != value.end() && cost->is_number()) {
        message.cost = cost->get<double>();
    }
    message.model_id = lenient_text(value, "modelID");
    message.provider_id = lenient_text(value, "providerID");
    // A user message's "summary" is an object of its own; only a reply's true marks a summary.
    const auto summary = value.find("summary");
    message.summary = summary != value.end() && summary->is_boolean() && summary->get<bool>();
    if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
        message.error = std::move(*error);
    }
    return message;
}

// When the direct reader gives nothing, the members are checked one after another and the first
// failure is returned, so for a part with several faults the order of these lines decides which
// one is reported.
Result<OpenCodePart> read_part(std::string_view text) {
    if (auto part = view::read_part(text)) {
        return std::move(*part);
    }
    json value = TRY(tessaroke::common::parse_record_fast(text));
    const Fields fields = TRY(Fields::of(value, "OpenCodePart"));
    OpenCodePart part;
    part.id = TRY(fields.optional_text("id")).value_or("");
    part.type = TRY(fields.text("type"));
    part.text = TRY(fields.optional_text("text"));
    part.synthetic = TRY(fields.flag("synthetic"));
    part.ignored = TRY(fields.flag("ignored"));
    part.time = TRY(read_part_time(fields));
    TRY(fields.optional_text("messageID"));
    TRY(fields.optional_text("sessionID"));
    part.tool = TRY(fields.optional_text("tool"));
    part.call_id = TRY(fields.optional_text("callID"));
    part.state = TRY(read_state(fields));
    TRY(check_tokens(fields));
    TRY(fields.check_optional_number("cost"));
    part.files = TRY(fields.optional_text_list("files"));
    part.hash = TRY(fields.optional_text("hash"));
    TRY(fields.optional_text("snapshot"));
    part.filename = TRY(fields.optional_text("filename"));
    part.mime = TRY(fields.optional_text("mime"));
    part.url = TRY(fields.optional_text("url"));
    if (const auto automatic = value.find("auto"); automatic != value.end() && automatic->is_boolean()) {
        part.auto_compaction = automatic->get<bool>();
    }
    return part;
}

namespace {

// OpenCode 2's messages read straight from the parser, as read_v2_message reads them; nothing
// when the message's data is not taken so (it is then read by the tree as before).
namespace view_v2 {

namespace dom = simdjson::dom;
using view::find;
using view::lenient_text;

// Accepts an element of any type and gives none when it is not an object, so nested lookups can be
// chained without checking each level.
std::optional<dom::element> member(dom::element object, std::string_view key) {
    dom::object fields;
    if (object.get(fields) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return find(fields, key);
}

std::optional<std::string> text_of(dom::element object, std::string_view key) {
    dom::object fields;
    return object.get(fields) == simdjson::SUCCESS ? lenient_text(fields, key) : std::nullopt;
}

std::optional<std::int64_t> lenient_integer(dom::element object, std::string_view key) {
    const auto value = member(object, key);
    if (!value || value->type() != dom::element_type::INT64) {
        return std::nullopt;  // not an integer, or above the signed range
    }
    return value->get_int64().value_unsafe();
}

// Joins the texts with one newline between them, adding none where the text so far is empty or
// already ends in one: "a\n", "b" and "c" give "a\nb\nc", and "a", "" and "b" give "a\nb". Items
// without a text are skipped. None means no item had a text, whereas a single empty text gives an
// empty string.
std::optional<std::string> joined_texts(const std::optional<dom::element>& items) {
    dom::array array;
    if (!items || items->get(array) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::string> joined;
    for (const dom::element item : array) {
        const auto text = member(item, "text");
        std::string_view value;
        if (!text || text->get(value) != simdjson::SUCCESS) {
            continue;
        }
        if (!joined) {
            joined.emplace();
        } else if (!joined->empty() && joined->back() != '\n') {
            *joined += '\n';
        }
        *joined += value;
    }
    return joined;
}

// More lenient than state_of: a state without a status gets an empty one instead of refusing the
// message, and only a state that is absent or not an object gives none.
std::optional<OpenCodeToolState> tool_state(dom::element item) {
    dom::element state;
    dom::object fields;
    if (item.get(fields) != simdjson::SUCCESS || fields.at_key("state").get(state) != simdjson::SUCCESS ||
        !state.is_object()) {
        return std::nullopt;
    }
    OpenCodeToolState tool;
    tool.status = text_of(state, "status").value_or("");
    if (const auto input = member(state, "input")) {
        tool.input = tessaroke::common::to_json(*input);
    }
    tool.output = joined_texts(member(state, "content"));
    // An error of any shape except null is handed on for a reason, unlike in the older records,
    // where only a text is kept.
    if (const auto error = member(state, "error")) {
        tool.error = providers::common::outcome::failure_reason(tessaroke::common::to_json(*error));
    }
    // The time comes from the item, not from its state, with "created" as the start and
    // "completed" as the end. A bad value leaves just that end empty.
    if (const auto time = member(item, "time")) {
        OpenCodePartTime at;
        at.start = lenient_integer(*time, "created");
        at.end = lenient_integer(*time, "completed");
        tool.time = at;
    }
    view::state_metadata(member(state, "metadata"), tool);
    return tool;
}

// The type is a parameter because inline files have it fixed by the caller, while other items name
// it themselves. A type that is absent or not handled below gives none, and callers skip the item
// without failing the message.
std::optional<OpenCodePart> part_of(dom::element item, std::optional<std::string> type) {
    if (!type) {
        return std::nullopt;
    }
    OpenCodePart part;
    part.type = *type;
    if (*type == "text" || *type == "reasoning") {
        part.text = text_of(item, "text");
        if (const auto synthetic = member(item, "synthetic"); synthetic && synthetic->is_bool()) {
            part.synthetic = synthetic->get_bool().value_unsafe();
        }
    } else if (*type == "tool") {
        part.call_id = text_of(item, "id");
        part.tool = text_of(item, "name");
        part.state = tool_state(item);
        // A tool part takes its call id as its own id; the other kinds built here are left without
        // one.
        part.id = part.call_id.value_or("");
    } else if (*type == "file") {
        part.mime = text_of(item, "mime");
        part.url = text_of(item, "url");
        part.filename = text_of(item, "filename");
    } else {
        return std::nullopt;
    }
    return part;
}

// A text the parser does not take as it stands (a name given twice, a surrogate cut in half)
// as the record reader reads it, written out again so that it does: the same values.
std::optional<std::string> rewritten(std::string_view text) {
    auto value = tessaroke::common::parse_record_fast(text);
    return value ? std::optional(value->dump()) : std::nullopt;
}

// A session_part row's item; one that does not read is passed over.
std::optional<OpenCodePart> part_of_row(const std::string& row) {
    // The string's spare capacity is passed as the number of bytes behind the text, the same role
    // readable_after has for the message data; simdjson wants padding after its input.
    auto item = tessaroke::common::parse_strict_view(row, row.capacity() - row.size());
    std::optional<std::string> again;
    // The second attempt is made only after a refusal, and only if the record reader could read
    // the row; otherwise the row is dropped and the rest of the message stands.
    if (!item && (again = rewritten(row))) {
        item = tessaroke::common::parse_strict_view(*again);
    }
    return item ? part_of(*item, text_of(*item, "type")) : std::nullopt;
}

// Gives none in just two cases: the data does not parse to an object, or its "time" is malformed.
// Other odd members are ignored, so the caller has only those two causes to word as errors.
std::optional<OpenCodeV2Message> read(std::string_view type, std::string_view data,
                                      const std::vector<std::string>& part_rows, std::size_t readable_after = 0) {
    const auto value = tessaroke::common::parse_strict_view(data, readable_after);
    dom::object fields;
    if (!value || value->get(fields) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    OpenCodeV2Message read;
    OpenCodeMessage& message = read.message;
    // Unlike in the older message records the time may be absent, and the times then stay empty.
    if (const auto time = find(fields, "time")) {
        dom::object time_fields;
        if (time->get(time_fields) != simdjson::SUCCESS || !view::time_of(time_fields, message.time)) {
            return std::nullopt;
        }
    }
    // The parts of the inline content; the rows' instead when there are any, read once the
    // message's own members are (a row's parse ends the message's values).
    const bool rows = !part_rows.empty();
    if (type == "user") {
        message.role = "user";
        // The text part is added before the files, which fixes the order of the parts of a user
        // message.
        if (auto text = lenient_text(fields, "text"); text && !rows) {
            OpenCodePart part;
            part.type = "text";
            part.text = std::move(text);
            read.parts.push_back(std::move(part));
        }
        if (dom::array files; !rows && fields.at_key("files").get(files) == simdjson::SUCCESS) {
            for (const dom::element file : files) {
                // The object check keeps stray values from becoming file parts with no members.
                // The dereference below it cannot meet an empty result, because part_of returns a
                // part for the type "file" whatever the item holds.
                if (file.is_object()) {
                    read.parts.push_back(*part_of(file, "file"));
                }
            }
        }
    } else if (type == "assistant") {
        message.role = "assistant";
        view::read_usage(fields, message);
        if (const auto model = find(fields, "model")) {
            message.model_id = text_of(*model, "id");
            message.provider_id = text_of(*model, "providerID");
        }
        // An absent "finish" compares unequal, so it does not count as a failure.
        const bool failed = lenient_text(fields, "finish") == "error";
        if (const auto error = find(fields, "error")) {
            message.error = tessaroke::common::to_json(*error);
        } else if (failed) {
            // A reply that finished with an error but carries no error value gets an empty object,
            // so that the failure still shows as an error being present.
            message.error = json::object();
        }
        if (dom::array content; !rows && fields.at_key("content").get(content) == simdjson::SUCCESS) {
            for (const dom::element item : content) {
                if (auto part = part_of(item, text_of(item, "type"))) {
                    read.parts.push_back(std::move(*part));
                }
            }
        }
    } else if (type == "synthetic" || type == "system") {
        message.role = "user";
        if (auto text = lenient_text(fields, "text"); text && !rows) {
            OpenCodePart part;
            part.type = "text";
            part.text = std::move(text);
            // These texts are given the user role, and this mark is what tells them from what a
            // user wrote.
            part.synthetic = true;
            read.parts.push_back(std::move(part));
        }
    } else if (type == "compaction") {
        message.role = "user";
        OpenCodePart boundary;
        boundary.type = "compaction";
        if (const auto automatic = find(fields, "auto"); automatic && automatic->is_bool()) {
            boundary.auto_compaction = automatic->get_bool().value_unsafe();
        }
        read.parts.push_back(std::move(boundary));
        // Returns before the loop over the rows, so a compaction consists of its boundary part
        // alone even when rows were given.
        return read;
    } else {
        // Another message type is not an error: the message is returned with its times, marked as
        // not shown and without parts, and any rows are ignored.
        read.shown = false;
        return read;
    }
    // The parts follow the order of the rows. Nothing after this point may use the message's own
    // elements, so a new member has to be read above the loop.
    for (const auto& row : part_rows) {
        if (auto part = part_of_row(row)) {
            read.parts.push_back(std::move(*part));
        }
    }
    return read;
}

}  // namespace view_v2

}  // namespace

// Tries the data as it stands, then checks it with the record reader, then reads that reader's
// rewritten text. The last two steps run only after a refusal, so an ordinary message is parsed
// once.
Result<OpenCodeV2Message> read_v2_message(std::string_view type, std::string_view data,
                                          const std::vector<std::string>& part_rows, std::size_t readable_after) {
    if (auto read = view_v2::read(type, data, part_rows, readable_after)) {
        return std::move(*read);
    }
    // Refused, or a text only the record reader takes: its errors are that reader's, and what
    // it reads is read again from its own writing.
    json value = TRY(tessaroke::common::parse_record_fast(data));
    // This and the time check below cover the two things the direct reader demands beyond a text
    // that parses, and turn them into worded errors.
    const Fields fields = TRY(Fields::of(value, "OpenCodeV2Message"));
    if (json* time = fields.find("time"); time != nullptr) {
        // Reads integers only and so moves nothing out of the tree; the dump below still writes
        // the complete message.
        TRY(read_time(*time));
    }
    // The dumped text is a temporary gone after this call, which is fine because the result holds
    // copies. Its spare bytes are unknown here, so readable_after keeps its default of 0.
    if (auto read = view_v2::read(type, value.dump(), part_rows)) {
        return std::move(*read);
    }
    // Reached when the record reader accepts the data but the direct reader refuses even the
    // rewritten text, so there is no more exact error to pass on.
    return fail("invalid OpenCode 2 message");
}

}  // namespace tessaroke::providers::opencode::parser
