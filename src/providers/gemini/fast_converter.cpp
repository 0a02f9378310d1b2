/*
 * Turns a session's text into canonical transcript lines through views into simdjson values
 * instead of a parsed object per message, and answers nothing or false where it can't, leaving the
 * session to the ordinary parser and converter. FastSession::read comes first: a log is folded by
 * LineFold to one line of text per surviving message, while a legacy document only has its header
 * and message list checked. write_transcript then reads each message again into MessageParts and
 * has LineWriter append its lines; visit_messages goes over the same messages as parser objects.
 * The session keeps views into the caller's text, so that text must stay in place as long as the
 * session is used.
 */
#include "providers/gemini/fast_converter.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <simdjson.h>

#include "common/fast_json.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "providers/canonical/message_view.h"
#include "providers/gemini/converter.h"

namespace tessaroke::providers::gemini::fast_converter {
namespace {

namespace dom = simdjson::dom;
using canonical::ContentBlockView;
using canonical::MessageType;
using canonical::MessageView;

// What parser::read_message reads of a message, as views into the fast reader's value.
struct CallParts {
    std::string_view id;
    std::string_view name;
    std::optional<dom::element> args;    // null reads as absent
    std::optional<dom::element> result;  // a list of parts, one part or a text
    std::optional<std::string_view> status;
};

struct ThoughtParts {
    std::string_view subject;
    std::string_view description;
    std::string_view timestamp;
};

// `content` may point into `built` of the same object, so a copied or moved MessageParts would
// have a view into the old one. LineFold and LineWriter each keep one and refill it.
struct MessageParts {
    std::string_view id;
    std::string_view timestamp;
    std::string_view type;
    std::string_view content;  // the text as the tool shows it; in `built` when made of parts
    std::string built;
    std::vector<std::string_view> thought_parts;
    bool injected = false;
    bool has_calls = false;
    std::vector<CallParts> calls;
    bool has_thoughts = false;
    std::vector<ThoughtParts> thoughts;
    std::optional<parser::TokenUsage> tokens;
    std::optional<std::string_view> model;

    // Emptied for the next message, its room kept.
    void clear() {
        // `id`, `timestamp` and `type` are not reset here, because read_message fails unless it
        // has written all three anew.
        built.clear();
        thought_parts.clear();
        calls.clear();
        thoughts.clear();
        content = {};
        injected = has_calls = has_thoughts = false;
        tokens.reset();
        model.reset();
    }
};

// By value: a range over the reader's temporary answer would outlive it. Only for a value
// known to be of that kind.
dom::object object_of(dom::element value) { return value.get_object().value_unsafe(); }
dom::array array_of(dom::element value) { return value.get_array().value_unsafe(); }

// Nothing both for a missing key and for a value that is no object, so lookups can be chained
// without checks between them. A member that is null is still found, and callers that treat null
// as missing test for it themselves.
std::optional<dom::element> member(dom::element value, std::string_view key) {
    dom::element found;
    if (!value.is_object() || object_of(value).at_key(key).get(found) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return found;
}

bool is_text(const std::optional<dom::element>& value) { return value && value->is_string(); }

// Whether one of a message's thoughts has no subject (none, or null), which it then loses.
bool loses_a_subject(dom::element message) {
    // An empty subject is not a loss: {"subject":""} answers false, while a missing or null one
    // answers true. write_transcript asks only after the writer has accepted the message, so by
    // then each thought is known to be an object.
    const auto thoughts = member(message, "thoughts");
    if (!thoughts || !thoughts->is_array()) {
        return false;
    }
    for (const dom::element thought : array_of(*thoughts)) {
        if (const auto subject = member(thought, "subject"); !subject || subject->is_null()) {
            return true;
        }
    }
    return false;
}

std::string_view text(dom::element value) { return value.get_string().value_unsafe(); }

// A member that must be there as a text.
bool required_text(const std::optional<dom::element>& value, std::string_view& out) {
    // Null fails here just as a missing member does, and `out` is then left as it was.
    if (!is_text(value)) {
        return false;
    }
    out = text(*value);
    return true;
}

// A member that may be missing or null; anything else but a text does not read.
bool optional_text(const std::optional<dom::element>& value, std::optional<std::string_view>& out) {
    // `out` is not touched for a missing or null member, so it has to be empty beforehand: clear()
    // resets the model, and each call is read into a new item.
    if (!value || value->is_null()) {
        return true;
    }
    if (!value->is_string()) {
        return false;
    }
    out = text(*value);
    return true;
}

bool present(const std::optional<dom::element>& value) { return value && !value->is_null(); }

// Only an integer in range, 0 when missing or null.
bool count(const std::optional<dom::element>& value, std::uint32_t& out) {
    out = 0;
    if (!present(value)) {
        return true;
    }
    if (value->type() != dom::element_type::INT64) {
        return false;  // an unsigned one beyond the signed range is beyond u32 too
    }
    // 4294967295 is the largest count taken; 4294967296 and -1 fail. A number written as 3.0 has
    // already failed above, since it is held as a double.
    const std::int64_t number = value->get_int64().value_unsafe();
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    out = static_cast<std::uint32_t>(number);
    return true;
}

// One bad count fails the whole message, so the counts filled in before it are not used.
bool read_tokens(dom::element value, parser::TokenUsage& tokens) {
    if (!value.is_object()) {
        return false;
    }
    return count(member(value, "input"), tokens.input) && count(member(value, "output"), tokens.output) &&
           count(member(value, "cached"), tokens.cached) && count(member(value, "thoughts"), tokens.thoughts) &&
           count(member(value, "tool"), tokens.tool) && count(member(value, "total"), tokens.total);
}

// Only a literal true marks a thought; 1 or the text "true" leaves the part an ordinary text.
bool is_thought(dom::element part) {
    const auto thought = member(part, "thought");
    return thought && thought->is_bool() && thought->get_bool().value_unsafe();
}

// One part as the tool shows it. Parts other than texts are rare: their placeholder is the
// parser's own, from the part as the strict reader holds it.
bool append_part(dom::element part, MessageParts& message) {
    if (part.is_string()) {
        message.built += text(part);
        return true;
    }
    if (!part.is_object()) {
        return false;
    }
    // A text member decides the matter, whatever else the part holds. Thought texts are set aside
    // for thinking blocks and stay out of the shown content; an empty one leaves no trace.
    if (const auto part_text = member(part, "text"); is_text(part_text)) {
        if (!is_thought(part)) {
            message.built += text(*part_text);
        } else if (!text(*part_text).empty()) {
            message.thought_parts.push_back(text(*part_text));
        }
        return true;
    }
    // The parser's function takes a record of the strict reader, not a simdjson value, so the part
    // is printed to JSON and read again. A part that fails either step fails the message.
    const auto record = tessaroke::common::parse_record_fast(simdjson::minify(part));
    const auto placeholder = record ? parser::content_text(*record) : Result<std::string>(fail(""));
    if (!placeholder) {
        return false;
    }
    message.built += *placeholder;
    return true;
}

bool read_content(dom::element content, MessageParts& message) {
    if (content.is_string()) {
        // Plain text is only viewed, without a copy; `built` is used just for content made of
        // parts.
        message.content = text(content);
        return true;
    }
    if (content.is_array()) {
        for (const dom::element part : array_of(content)) {
            if (!append_part(part, message)) {
                return false;
            }
        }
    } else if (!append_part(content, message)) {
        return false;
    }
    // Set only once the last part is in, because appending to `built` can move its characters and
    // would leave an earlier view dangling. An empty list ends here with empty content, which is
    // valid, while null content has already failed in append_part.
    message.content = message.built;
    return true;
}

// The tool's workspace summary, or only function responses sent back.
bool is_injected(dom::element content, std::string_view shown) {
    // This test looks at the shown text, so it holds for content given as one text and for content
    // given as parts. Both tags must be there: a message that merely opens with the first one is
    // an ordinary user message.
    const std::string_view trimmed = tessaroke::common::trim_unicode_space(shown);
    if (trimmed.starts_with("<session_context>") && trimmed.ends_with("</session_context>")) {
        return true;
    }
    // An empty list has to be ruled out here, since the loop below would find no counterexample in
    // it and call it injected.
    if (!content.is_array() || array_of(content).size() == 0) {
        return false;
    }
    for (const dom::element part : array_of(content)) {
        // One part of another kind is enough to make the message a real one, for example a text
        // typed next to a function response.
        const auto response = member(part, "functionResponse");
        if (!response || !response->is_object()) {
            return false;
        }
    }
    return true;
}

bool read_call(dom::element value, CallParts& call) {
    if (!value.is_object()) {
        return false;
    }
    std::optional<dom::element> id, name, status;
    for (const dom::key_value_pair field : object_of(value)) {
        if (field.key == "id") {
            id = field.value;
        } else if (field.key == "name") {
            name = field.value;
        } else if (field.key == "args") {
            if (!field.value.is_null()) {
                call.args = field.value;
            }
        } else if (field.key == "result") {
            if (!field.value.is_null()) {
                // A number or a boolean as result fails the whole message. A null result counts as
                // none, and the call then gets no result line.
                if (!field.value.is_array() && !field.value.is_object() && !field.value.is_string()) {
                    return false;
                }
                call.result = field.value;
            }
        } else if (field.key == "status") {
            status = field.value;
        }
    }
    return required_text(id, call.id) && required_text(name, call.name) && optional_text(status, call.status);
}

bool read_thought(dom::element value, ThoughtParts& thought) {
    std::optional<std::string_view> subject;
    if (!value.is_object() || !optional_text(member(value, "subject"), subject)) {
        return false;
    }
    // A thought without a subject is kept with an empty one, whereas a missing description or
    // timestamp fails the message.
    thought.subject = subject.value_or("");
    return required_text(member(value, "description"), thought.description) &&
           required_text(member(value, "timestamp"), thought.timestamp);
}

// A list member that may be missing or null; each item read by `read` into a new one of `items`.
template <typename Item, typename Read>
bool read_list(const std::optional<dom::element>& value, bool& has, std::vector<Item>& items, Read read) {
    if (!present(value)) {
        return true;
    }
    if (!value->is_array()) {
        return false;
    }
    // Set before the items are read, so an empty list counts as present: "toolCalls":[] gives
    // has_tool_calls true with no call lines. Missing and null leave the flag as clear() set it.
    has = true;
    for (const dom::element item : array_of(*value)) {
        // The item is added before it is known to be good. After a failure the half-filled one
        // stays in the list, so the message must be dropped, as the callers of read_message do.
        if (!read(item, items.emplace_back())) {
            return false;
        }
    }
    return true;
}

// False wherever parser::read_message refuses the message.
bool read_message(dom::element value, MessageParts& message) {
    message.clear();
    if (!value.is_object()) {
        return false;
    }
    // Filled in one pass over the fields rather than by a search per key. Keys not named below are
    // ignored, and a repeated key leaves its last value.
    std::optional<dom::element> id, timestamp, type, content, calls, thoughts, tokens, model;
    for (const dom::key_value_pair field : object_of(value)) {
        const std::string_view key = field.key;
        auto* slot = key == "id"          ? &id
                     : key == "timestamp" ? &timestamp
                     : key == "type"      ? &type
                     : key == "content"   ? &content
                     : key == "toolCalls" ? &calls
                     : key == "thoughts"  ? &thoughts
                     : key == "tokens"    ? &tokens
                     : key == "model"     ? &model
                                          : nullptr;
        if (slot != nullptr) {
            *slot = field.value;
        }
    }
    // Content is read before the injected test below, which needs the finished shown text. Empty
    // texts pass as id, timestamp or type; what matters is that they are texts.
    if (!required_text(id, message.id) || !required_text(timestamp, message.timestamp) ||
        !required_text(type, message.type) || !content || !read_content(*content, message)) {
        return false;
    }
    message.injected = message.type == "user" && is_injected(*content, message.content);
    if (!read_list(calls, message.has_calls, message.calls, read_call) ||
        !read_list(thoughts, message.has_thoughts, message.thoughts, read_thought)) {
        return false;
    }
    // The counts are created first and then filled, so `tokens` stays empty only when the member
    // is missing or null. An empty object gives usage with zeros throughout.
    if (present(tokens) && !read_tokens(*tokens, message.tokens.emplace())) {
        return false;
    }
    return optional_text(model, message.model);
}

// The session's four texts and its workspace folders, as parser::read_header reads them.
bool read_header(dom::element value, parser::GeminiSession& session) {
    std::string_view id, hash, start, last;
    if (!required_text(member(value, "sessionId"), id) || !required_text(member(value, "projectHash"), hash) ||
        !required_text(member(value, "startTime"), start) || !required_text(member(value, "lastUpdated"), last)) {
        return false;
    }
    session.session_id = id;
    session.project_hash = hash;
    session.start_time = start;
    session.last_updated = last;
    // The folders are optional: a value that is no list is ignored, and entries that are not texts
    // are skipped without failing the header.
    if (const auto folders = member(value, "directories"); folders && folders->is_array()) {
        for (const dom::element folder : array_of(*folders)) {
            if (folder.is_string()) {
                session.directories.emplace_back(text(folder));
            }
        }
    }
    return true;
}

// Bytes that may be read after `part`, which lies inside `text`: the rest of the text and the
// `after` bytes past it.
std::size_t readable_after(std::string_view text, std::size_t after, std::string_view part) {
    // With a text of 100 bytes, a part that ends at byte 40 and 64 readable bytes past the text,
    // the answer is 60 + 64 = 124. For a part outside the text the difference would mean nothing.
    return static_cast<std::size_t>(text.data() + text.size() - (part.data() + part.size())) + after;
}

// The records of a log folded as parser::LogFold folds them, each message kept as its line; the
// header and what "$set" merges into it go to a LogFold of their own, which never holds a message.
class LineFold {
public:
    LineFold(std::string_view text, std::size_t readable_after) : text_(text), readable_after_(readable_after) {}

    // False for a record the fast way does not fold: one that replaces the message list, or
    // takes out a reply that does not read.
    bool take(std::string_view line, dom::element record) {
        // A record that is no object is skipped without ending the fold. For the others the order
        // of tests matters: a rewind comes first, then a record with an id as a message, and only
        // then the header and "$set".
        if (!record.is_object()) {
            return true;
        }
        if (const auto rewind = member(record, "$rewindTo"); is_text(rewind)) {
            // The id is copied because the rewind reads other lines, and must not depend on the
            // value of this record while it does so.
            return rewind_to(std::string(text(*rewind)));
        }
        if (const auto id = member(record, "id"); is_text(id)) {
            upsert(std::string(text(*id)), line);
            return true;
        }
        const auto set = member(record, "$set");
        const bool merged = set && set->is_object();
        // Without "$set", a record counts as a header only with both a session id and a project
        // hash as texts. Anything else is passed over.
        if (!merged && !(is_text(member(record, "sessionId")) && is_text(member(record, "projectHash")))) {
            return true;
        }
        if (const auto list = member(merged ? *set : record, "messages"); list && list->is_array()) {
            return false;
        }
        // The fast reader read it, so the strict one reads it, and to the same value.
        auto value = tessaroke::common::parse_record_fast(line);
        if (!value) {
            return false;
        }
        headers_.take(std::move(*value));
        return true;
    }

    const parser::LogFold& headers() const { return headers_; }
    const std::vector<std::string_view>& lines() const { return lines_; }

    std::vector<parser::GeminiMessage> removed_replies() const {
        std::vector<parser::GeminiMessage> removed;
        for (const auto& [id, reply] : removed_) {
            // A reply whose id was written again after the rewind is back in the conversation and
            // carries its own usage, so listing it here as well would count that usage twice.
            if (reply && !index_.contains(id)) {
                removed.push_back(*reply);
            }
        }
        return removed;
    }

private:
    void upsert(std::string id, std::string_view line) {
        if (const auto found = index_.find(id); found != index_.end()) {
            // A later record with a known id takes the place of the first one: a, b, then a again
            // leaves the new a before b.
            lines_[found->second] = line;
            return;
        }
        // The position is taken before the line is added, and the id is copied into the index
        // before it is moved into `ids_`. `lines_` and `ids_` must stay the same length.
        index_.emplace(id, lines_.size());
        ids_.push_back(std::move(id));
        lines_.push_back(line);
    }

    bool rewind_to(const std::string& id) {
        const auto found = index_.find(id);
        // The named message goes too, with all that follow it: with a, b, c, a rewind to b gives
        // keep = 1 and leaves only a. An id that isn't there gives 0, which empties the
        // conversation.
        const std::size_t keep = found == index_.end() ? 0 : found->second;
        // The replies are saved in a pass of their own, while the lines are still there. A failure
        // ends the whole fold, so what was saved up to then does not matter.
        for (std::size_t i = keep; i < lines_.size(); ++i) {
            if (!keep_removed(lines_[i])) {
                return false;
            }
        }
        for (std::size_t i = keep; i < lines_.size(); ++i) {
            // Drops the index entry of each line taken out. One left behind would make a later
            // upsert of that id write past the shortened list instead of adding a line.
            if (const auto entry = index_.find(ids_[i]); entry != index_.end() && entry->second == i) {
                index_.erase(entry);
            }
        }
        lines_.resize(keep);
        ids_.resize(keep);
        return true;
    }

    // A reply with tokens taken out: what the usage line needs of it.
    bool keep_removed(std::string_view line) {
        // Only the line's text was kept, so it is read again here, with the readable room worked
        // out from its place in the whole text.
        const auto record = tessaroke::common::parse_strict_view(line, readable_after(text_, readable_after_, line));
        if (!record) {
            return false;
        }
        const auto type = member(*record, "type");
        const auto tokens = member(*record, "tokens");
        const auto id = member(*record, "id");
        // Only a "gemini" reply whose tokens are an object has usage to save; other messages may
        // vanish without a trace, which is no failure.
        if (!is_text(type) || text(*type) != "gemini" || !tokens || !tokens->is_object() || !is_text(id)) {
            return true;
        }
        // Whether the strict reader refuses it is for that reader to tell.
        if (!read_message(*record, parts_)) {
            return false;
        }
        // Copied into strings, because `parts_` holds views and is refilled for the next reply.
        // Content, calls and thoughts are left out.
        parser::GeminiMessage reply{.id = std::string(parts_.id),
                                    .timestamp = std::string(parts_.timestamp),
                                    .type = std::string(parts_.type),
                                    .tokens = parts_.tokens,
                                    .model = parts_.model ? std::optional<std::string>(*parts_.model) : std::nullopt};
        std::string key(text(*id));
        // A reply taken out, written again and taken out once more keeps its first place but takes
        // the newer values, so one id gives one entry.
        if (const auto found = removed_index_.find(key); found != removed_index_.end()) {
            removed_[found->second].second = std::move(reply);
        } else {
            removed_index_.emplace(key, removed_.size());
            removed_.emplace_back(std::move(key), std::move(reply));
        }
        return true;
    }

    std::string_view text_;
    std::size_t readable_after_;
    parser::LogFold headers_;
    std::vector<std::string_view> lines_;
    std::vector<std::string> ids_;  // of each line's message
    // From a message's id to its position in `lines_` and `ids_`.
    std::unordered_map<std::string, std::size_t> index_;
    // In the order in which the ids were first taken out; `removed_index_` gives an id's position
    // here.
    std::vector<std::pair<std::string, std::optional<parser::GeminiMessage>>> removed_;
    std::unordered_map<std::string, std::size_t> removed_index_;
    MessageParts parts_;
};

// A null of the fast reader, for a tool call without arguments.
dom::element null_value() {
    // A simdjson element points into its parser's document, so the parser has to live as long as
    // the element. Both last as long as the thread, and "null" is read once in each.
    thread_local dom::parser parser;
    thread_local const dom::element value = parser.parse("null", 4).value_unsafe();
    return value;
}

// The lines converter::to_transcript writes for each message, straight into `out`.
class LineWriter {
public:
    // Keeps views into the header and the working folder and a reference to `out`, so all three
    // must outlive the writer.
    LineWriter(const parser::GeminiSession& header, const std::optional<std::string>& cwd, std::string& out)
        : session_id_(header.session_id), out_(out) {
        if (cwd) {
            cwd_ = *cwd;
        }
    }

    bool write(dom::element value) {
        if (!read_message(value, message_)) {
            return false;
        }
        // The calls go before the message's own line, each followed at once by its result. Lines
        // already written stay in `out` when a later step fails.
        for (const CallParts& call : message_.calls) {
            if (!write_call(call)) {
                return false;
            }
        }
        // Nothing to show means no line of its own, as for a reply that only calls tools. A
        // thoughts list, even an empty one, still makes a line.
        if (message_.content.empty() && !message_.has_thoughts && message_.thought_parts.empty()) {
            return true;
        }
        if (message_.type == "error") {
            return false;  // a failed reply, which the converter marks as one
        }
        return write_message();
    }

    bool any() const { return lines_ > 0; }

private:
    // What all lines of a message share. The views taken from `message_` hold only until the next
    // message is read, so a line has to be written before that.
    MessageView base(std::string_view uuid, MessageType type, std::string_view role) const {
        MessageView line;
        line.uuid = uuid;
        line.timestamp = message_.timestamp;
        line.type = type;
        line.session_id = session_id_;
        line.provider = converter::kProvider;
        line.cwd = cwd_;
        line.user_type = "external";
        line.message.role = role;
        line.message.model = message_.model;
        return line;
    }

    // The line, its blocks taken from `blocks_` and given back after.
    bool put(MessageView& line, bool with_blocks) {
        if (with_blocks) {
            // The vector is lent to the line and taken back below, so its room serves the next
            // line too. It is given back and emptied even when writing fails.
            line.message.content = std::move(blocks_);
        }
        // The break goes before each line but the first, so the text does not end in one.
        if (lines_ > 0) {
            out_ += '\n';
        }
        const bool written = canonical::append_view_line(line, out_);
        if (with_blocks) {
            blocks_ = std::move(std::get<std::vector<ContentBlockView>>(line.message.content));
            blocks_.clear();
        }
        ++lines_;
        return written;
    }

    bool write_call(const CallParts& call) {
        MessageView line = base(call.id, MessageType::Assistant, "assistant");
        // The call's id serves as the line's id and as the id of the tool use, which the result
        // block below names again. A call without arguments is written with null.
        blocks_.emplace_back(canonical::ToolUseView{call.id, call.name, call.args.value_or(null_value())});
        metadata_ = R"({"gemini_type":"tool_call","tool_status":)";
        if (call.status) {
            canonical::append_json_text(metadata_, *call.status);
        } else {
            metadata_ += "null";
        }
        metadata_ += '}';
        line.provider_metadata_json = metadata_;
        if (!put(line, true)) {
            return false;
        }
        if (!call.result) {
            return true;
        }
        auto content = result_text(*call.result);
        // The test comes after the check for a result, so an empty id is refused only when there
        // is a result to tie to it.
        if (call.id.empty()) {
            return false;  // the converter's refusal
        }
        uuid_.assign(call.id);
        uuid_ += "_result";
        MessageView result = base(uuid_, MessageType::User, "user");
        // Only the exact status "success" can count as success; a missing status compares unequal
        // and so counts as failed. This must be worked out before `content` is moved into the
        // block below.
        const bool failed =
            call.status != "success" ||
            converter::shell_command_failed(call.name, std::visit([](const auto& text) -> std::string_view { return text; },
                                                                  content));
        blocks_.emplace_back(canonical::ToolResultView{call.id, std::move(content), failed});
        result.provider_metadata_json = R"({"gemini_type":"tool_result"})";
        return put(result, true);
    }

    // Only the first part is looked into: the function's output, else the innermost object there is.
    std::variant<std::string_view, std::string> result_text(dom::element result) const {
        const bool list = result.is_array();
        // A lone object or text counts as one part. For an empty list `front` is the list itself,
        // which is not looked into and is printed as [].
        const std::size_t parts = list ? array_of(result).size() : 1;
        const dom::element front = list && parts > 0 ? array_of(result).at(0).value_unsafe() : result;
        // A single text is the answer as it stands, whether bare or alone in a list. A list of two
        // texts falls through and is printed as JSON.
        if (parts == 1 && front.is_string()) {
            return text(front);
        }
        const auto printed = [](dom::element value, bool as_list) {
            std::string out = as_list ? "[" : "";
            canonical::append_generic_value(out, value);
            if (as_list) {
                out += ']';
            }
            return out;
        };
        const auto response = parts > 0 ? member(front, "functionResponse") : std::nullopt;
        if (!response) {
            // Wraps a lone part in brackets so that it prints like a list: {"text":"x"} becomes
            // [{"text":"x"}], while a list keeps its own brackets.
            return printed(result, !list);
        }
        const auto inner = member(*response, "response");
        if (!inner) {
            return printed(*response, false);
        }
        // So {"functionResponse":{"response":{"output":"ok"}}} gives ok, and a response holding
        // only {"error":"x"} is printed whole as that object.
        const auto output = member(*inner, "output");
        if (!output) {
            return printed(*inner, false);
        }
        if (output->is_string()) {
            return text(*output);
        }
        return printed(*output, false);
    }

    bool write_message() {
        const bool is_user = message_.type == "user";
        // An injected message is Meta but keeps the role "user". A type such as "info" is Meta
        // too, with the role "assistant".
        const MessageType kind = is_user && !message_.injected ? MessageType::User
                                 : (message_.type == "gemini" || message_.type == "assistant") ? MessageType::Assistant
                                                                                               : MessageType::Meta;
        MessageView line = base(message_.id, kind, is_user ? "user" : "assistant");
        if (message_.injected) {
            line.is_meta = true;
        }
        // Decides between a list of blocks and plain text. An empty thoughts list alone does not
        // call for blocks.
        const bool blocks = (message_.has_thoughts && !message_.thoughts.empty()) || !message_.thought_parts.empty();
        if (blocks) {
            // All the texts are made before the first block is, so no later change of `thinking_`
            // can move a string that a block refers to.
            thinking_.resize(message_.thoughts.size());
            for (std::size_t i = 0; i < message_.thoughts.size(); ++i) {
                thinking_[i] = parser::thinking_text(message_.thoughts[i].subject, message_.thoughts[i].description);
            }
            for (const std::string& thought : thinking_) {
                blocks_.emplace_back(canonical::ThinkingView{thought});
            }
            for (const std::string_view thought : message_.thought_parts) {
                blocks_.emplace_back(canonical::ThinkingView{thought});
            }
        } else {
            line.message.content = message_.content;
        }
        if (message_.tokens) {
            line.message.usage = converter::usage_of(*message_.tokens);
        }
        // A reply's reasoning goes on a line of its own before the answer, which keeps the usage
        // and the metadata.
        if (blocks && !message_.content.empty()) {
            // For the id "m1" this line is "m1_thinking" and the answer stays "m1". With no
            // content there is no split: the reasoning goes on the main line, together with the
            // usage.
            uuid_.assign(message_.id);
            uuid_ += "_thinking";
            MessageView thinking = line;
            thinking.uuid = uuid_;
            // Left in place, the usage would stand on both lines and count twice.
            thinking.message.usage.reset();
            metadata_ = R"({"gemini_type":"thought","messageId":)";
            canonical::append_json_text(metadata_, message_.id);
            metadata_ += '}';
            thinking.provider_metadata_json = metadata_;
            if (!put(thinking, true)) {
                return false;
            }
        }
        // The thinking line has emptied `blocks_`, so the answer's line holds only this text
        // block.
        if (blocks && !message_.content.empty()) {
            blocks_.emplace_back(canonical::TextView{message_.content});
        }
        // Built only after the thinking line is written, as that one used the same buffer. The
        // keys go in by hand in alphabetical order, inside each thought as well; another order
        // would change the bytes written.
        metadata_ = "{";
        if (message_.has_thoughts) {
            metadata_ += R"("gemini_thoughts":[)";
            for (std::size_t i = 0; i < message_.thoughts.size(); ++i) {
                const ThoughtParts& thought = message_.thoughts[i];
                metadata_ += i > 0 ? R"(,{"description":)" : R"({"description":)";
                canonical::append_json_text(metadata_, thought.description);
                metadata_ += R"(,"subject":)";
                canonical::append_json_text(metadata_, thought.subject);
                metadata_ += R"(,"timestamp":)";
                canonical::append_json_text(metadata_, thought.timestamp);
                metadata_ += '}';
            }
            // The comma can be written here without a test, since "gemini_type" follows in any
            // case.
            metadata_ += "],";
        }
        metadata_ += R"("gemini_type":)";
        canonical::append_json_text(metadata_, message_.type);
        metadata_ += message_.has_thoughts ? R"(,"has_thoughts":true)" : R"(,"has_thoughts":false)";
        metadata_ += message_.has_calls ? R"(,"has_tool_calls":true})" : R"(,"has_tool_calls":false})";
        line.provider_metadata_json = metadata_;
        return put(line, blocks);
    }

    std::string_view session_id_;
    std::optional<std::string_view> cwd_;
    std::string& out_;
    std::size_t lines_ = 0;
    MessageParts message_;
    std::vector<ContentBlockView> blocks_;
    std::vector<std::string> thinking_;  // "subject: description" of each thought
    std::string uuid_;
    std::string metadata_;
};

}  // namespace

std::optional<FastSession> FastSession::read(std::string_view text, bool log, std::size_t readable_after) {
    FastSession session;
    session.text_ = text;
    session.readable_after_ = readable_after;
    session.log_ = log;
    if (!log) {
        const auto document = tessaroke::common::parse_strict_view(text, readable_after);
        if (!document || !document->is_object() || !read_header(*document, session.header_)) {
            return std::nullopt;
        }
        // Checked here once, because write_transcript and visit_messages later use the list
        // without testing that it is there. Only the header is kept from this reading; both read
        // the text again.
        const auto messages = member(*document, "messages");
        if (!messages || !messages->is_array()) {
            return std::nullopt;
        }
        return session;
    }
    LineFold fold(text, readable_after);
    bool folded = true;
    // `folded` holds the answer for the last record visited, so the visit has to end at the first
    // false, which is why each path returns that same value.
    tessaroke::common::visit_lines(text, [&](std::string_view line) {
        if (tessaroke::common::is_blank(line)) {
            return true;
        }
        const auto record =
            tessaroke::common::parse_strict_view(line, fast_converter::readable_after(text, readable_after, line));
        if (!record) {
            // Passed over when it does not read at all and is the last line, unfinished (one
            // being written), as the parser does; a whole line that does not read is left to the
            // parser, which says so.
            const bool last = line.data() + line.size() >= text.data() + text.size();
            folded = last && !tessaroke::common::parse_record(line).has_value();
            return folded;
        }
        folded = fold.take(line, *record);
        return folded;
    });
    // Without a header the parser reads the log as one legacy document.
    if (!folded || fold.headers().header() == nullptr) {
        return std::nullopt;
    }
    auto header = fold.headers().session();
    if (!header) {
        return std::nullopt;
    }
    session.header_ = std::move(*header);
    // Set after the header is moved in, since that assignment replaces the whole session and would
    // wipe them.
    session.header_.removed_replies = fold.removed_replies();
    session.lines_ = fold.lines();
    return session;
}

// False means that something did not read, not that the visitor stopped: a stop asked for by
// `visit` ends the walk with true. Messages before a bad one have been visited by then.
bool FastSession::visit_messages(const std::function<bool(const parser::GeminiMessage&)>& visit) const {
    const auto visit_record = [&](std::string_view record, bool& stop) {
        const auto value = tessaroke::common::parse_record_fast(record);
        const auto message = value ? parser::read_message_record(*value) : Result<parser::GeminiMessage>(fail(""));
        if (!message) {
            return false;
        }
        stop = visit(*message);
        return true;
    };
    bool stop = false;
    if (log_) {
        for (const std::string_view line : lines_) {
            if (!visit_record(line, stop)) {
                return false;
            }
            if (stop) {
                return true;
            }
        }
        return true;
    }
    // The list needs no check, because `read` accepted this same text only with its messages in
    // place.
    const auto document = tessaroke::common::parse_strict_view(text_, readable_after_);
    if (!document) {
        return false;
    }
    // Each message printed back and read as the strict reader reads the whole document.
    for (const dom::element message : array_of(*member(*document, "messages"))) {
        if (!visit_record(simdjson::minify(message), stop)) {
            return false;
        }
        if (stop) {
            return true;
        }
    }
    return true;
}

// Adds to `out` without emptying it. After false, `out` may hold the lines of the messages before
// the one that failed, so the caller can't use it as a transcript.
bool FastSession::write_transcript(const std::optional<std::string>& cwd, std::string& out,
                                   std::vector<std::string>* subjects_lost) const {
    LineWriter writer(header_, cwd, out);
    if (log_) {
        for (const std::string_view line : lines_) {
            const auto record = tessaroke::common::parse_strict_view(line, readable_after(text_, readable_after_, line));
            if (!record || !writer.write(*record)) {
                return false;
            }
            if (subjects_lost != nullptr && loses_a_subject(*record)) {
                const auto number = std::count(text_.data(), line.data(), '\n') + 1;
                subjects_lost->push_back(fmt::format("line {}", number));
            }
        }
    } else {
        const auto document = tessaroke::common::parse_strict_view(text_, readable_after_);
        if (!document) {
            return false;
        }
        std::size_t index = 0;
        for (const dom::element message : array_of(*member(*document, "messages"))) {
            if (!writer.write(message)) {
                return false;
            }
            // Raised before use, so the first message is number 1, and raised for each message
            // whether or not it lost a subject.
            if (++index; subjects_lost != nullptr && loses_a_subject(message)) {
                subjects_lost->push_back(fmt::format("message {}", index));
            }
        }
    }
    if (header_.removed_replies.empty()) {
        return true;
    }
    // Few, and written as the converter writes them: the header holds no message.
    const auto lines = converter::to_transcript(header_, cwd, header_.session_id);
    if (!lines) {
        return false;
    }
    // The break is needed only after lines of the writer's own; a session whose messages were all
    // taken out starts directly with the usage lines.
    if (writer.any()) {
        out += '\n';
    }
    out += *lines;
    return true;
}

}  // namespace tessaroke::providers::gemini::fast_converter
