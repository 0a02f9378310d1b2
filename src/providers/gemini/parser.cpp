/*
 * Turns the text of a session file, one JSON document or a log with a record per line, into a
 * GeminiSession. For a log, LogFold parses each line, sorts the record by its shape and edits a
 * list of raw messages, which are read into typed ones only when a session is asked for. A
 * document goes straight to that last step, and so does a log text in which no header was found.
 * Errors travel up as Result through TRY; with a source path, a message that does not read is
 * logged and skipped, without one it fails the session.
 */
#include "providers/gemini/parser.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/fast_json.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "providers/common/canonical_sink.h"
#include "providers/gemini/converter.h"

namespace tessaroke::providers::gemini::parser {
namespace {

using json = nlohmann::json;

Result<void> read_content(const json& content, std::string& text, std::vector<std::string>* thoughts);
bool is_injected(const json& content, std::string_view text);

// An optional member that is absent or null gives nullptr; a required one fails only when absent,
// so a required null comes back as a value for the caller's type check to refuse. The pointer
// leads into `object` and lives no longer than it.
Result<const json*> member(const json& object, std::string_view key, bool required) {
    const auto found = object.find(key);
    if (found == object.end() || (!required && found->is_null())) {
        if (required) {
            return fail(fmt::format("missing field `{}`", key));
        }
        return nullptr;
    }
    return &*found;
}

Result<std::string> text_value(const json& value, std::string_view key) {
    if (!value.is_string()) {
        return fail(
            fmt::format("invalid type: {}, expected a string for `{}`", tessaroke::common::describe_value(value), key));
    }
    return value.get<std::string>();
}

Result<std::string> required_text(const json& object, std::string_view key) {
    const json* value = TRY(member(object, key, true));
    return text_value(*value, key);
}

Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
    const json* value = TRY(member(object, key, false));
    if (value == nullptr) {
        return std::nullopt;
    }
    return TRY(text_value(*value, key));
}

Result<const json*> optional_array(const json& object, std::string_view key) {
    const json* value = TRY(member(object, key, false));
    if (value != nullptr && !value->is_array()) {
        return fail(fmt::format("invalid type: {}, expected a sequence for `{}`",
                                tessaroke::common::describe_value(*value), key));
    }
    return value;
}

Result<void> require_object(const json& value, std::string_view what) {
    if (!value.is_object()) {
        return fail(
            fmt::format("invalid type: {}, expected struct {}", tessaroke::common::describe_value(value), what));
    }
    return {};
}

// Only an integer in range: fractions, exponents and negatives are refused.
Result<std::uint32_t> count(const json& object, std::string_view key) {
    const json* value = TRY(member(object, key, false));
    if (value == nullptr) {
        return 0u;
    }
    // The JSON library holds a parsed integer without a sign as unsigned, so 4294967295 passes,
    // while 4294967296, -1 and 1.0 do not.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }
    return fail(
        fmt::format("invalid value: {}, expected u32 for `{}`", tessaroke::common::describe_value(*value), key));
}

// A thought without a subject loses only its subject; `subjects_lost` counts them.
Result<Thought> read_thought(const json& value, std::size_t& subjects_lost) {
    TRY(require_object(value, "Thought"));
    // Only an absent or null subject is forgiven; one of another type still fails the thought.
    auto subject = TRY(optional_text(value, "subject"));
    if (!subject) {
        ++subjects_lost;
    }
    return Thought{std::move(subject).value_or(""), TRY(required_text(value, "description")),
                   TRY(required_text(value, "timestamp"))};
}

Result<TokenUsage> read_tokens(const json& value) {
    TRY(require_object(value, "TokenUsage"));
    return TokenUsage{TRY(count(value, "input")),    TRY(count(value, "output")), TRY(count(value, "cached")),
                      TRY(count(value, "thoughts")), TRY(count(value, "tool")),   TRY(count(value, "total"))};
}

// `Json` is `const json` for a record that stays as it is, or `json` for one the caller spends:
// its arguments, results and other members are then moved out rather than copied.
template <typename Json>
Json& as_record(const json& value) {
    // The cast is sound only because `Json` is `json` just where the record itself is not const.
    // With `const json` the later std::move calls bind to a const value and copy.
    return const_cast<Json&>(value);
}

template <typename Json>
Result<ToolCall> read_tool_call(Json& value) {
    TRY(require_object(value, "ToolCall"));
    ToolCall call;
    call.id = TRY(required_text(value, "id"));
    call.name = TRY(required_text(value, "name"));
    if (const json* args = TRY(member(value, "args", false))) {
        call.args = std::move(as_record<Json>(*args));
    }
    if (const json* found = TRY(member(value, "result", false))) {
        Json& result = as_record<Json>(*found);
        // A lone object or string becomes a list of one. An empty array gives a list that is set
        // but empty, while an absent or null result leaves it unset.
        if (result.is_array()) {
            call.result.emplace(std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
        } else if (result.is_object() || result.is_string()) {
            call.result.emplace();
            call.result->push_back(std::move(result));
        } else {
            return fail(fmt::format("invalid type: {}, expected a list of parts for `result`",
                                    tessaroke::common::describe_value(result)));
        }
    }
    call.status = TRY(optional_text(value, "status"));
    // Members without a field of their own are kept in `extra`. The five known keys are passed
    // over by name, as args and result may have been moved from by now.
    for (auto&& [key, item] : value.items()) {
        if (key != "id" && key != "name" && key != "args" && key != "result" && key != "status") {
            call.extra.emplace(key, std::move(item));
        }
    }
    return call;
}

// An absent or null list stays nullopt, apart from an empty one. The first item that does not read
// fails the whole list, and with it the message.
template <typename T, typename Read>
Result<std::optional<std::vector<T>>> read_list(const json& object, std::string_view key, Read read) {
    const json* list = TRY(optional_array(object, key));
    if (list == nullptr) {
        return std::nullopt;
    }
    std::vector<T> items;
    items.reserve(list->size());
    for (const auto& item : *list) {
        items.push_back(TRY(read(item)));
    }
    return items;
}

// `subjects_lost`, when given, counts the message's thoughts that lost their subject.
template <typename Json = const json>
Result<GeminiMessage> read_message(Json& value, std::size_t* subjects_lost = nullptr) {
    std::size_t lost = 0;
    TRY(require_object(value, "GeminiMessage"));
    GeminiMessage message;
    message.id = TRY(required_text(value, "id"));
    message.timestamp = TRY(required_text(value, "timestamp"));
    message.type = TRY(required_text(value, "type"));
    const json& content = *TRY(member(value, "content", true));
    TRY(read_content(content, message.content, &message.thought_parts));
    // Needs the content read first: the test looks at the gathered text as well as at the raw
    // parts. Messages of other types are never marked.
    message.injected = message.type == "user" && is_injected(content, message.content);
    message.tool_calls = TRY(read_list<ToolCall>(value, "toolCalls", [](const json& call) {
        return read_tool_call(as_record<Json>(call));
    }));
    message.thoughts =
        TRY(read_list<Thought>(value, "thoughts", [&](const json& thought) { return read_thought(thought, lost); }));
    if (subjects_lost != nullptr) {
        *subjects_lost = lost;
    }
    if (const json* tokens = TRY(member(value, "tokens", false))) {
        message.tokens = TRY(read_tokens(*tokens));
    }
    message.model = TRY(optional_text(value, "model"));
    return message;
}

// The four header texts and the workspace folders; messages are read by the caller.
Result<GeminiSession> read_header(const json& value) {
    TRY(require_object(value, "GeminiSession"));
    GeminiSession session;
    session.session_id = TRY(required_text(value, "sessionId"));
    session.project_hash = TRY(required_text(value, "projectHash"));
    session.start_time = TRY(required_text(value, "startTime"));
    session.last_updated = TRY(required_text(value, "lastUpdated"));
    // Unlike the four texts above, the folders are optional: a value that is no array is ignored,
    // and so is an entry that is no string.
    if (const auto found = value.find("directories"); found != value.end() && found->is_array()) {
        for (const auto& folder : *found) {
            if (folder.is_string()) {
                session.directories.push_back(folder.get<std::string>());
            }
        }
    }
    return session;
}

// Said once at WARN in the provider's log: what of which record of `source` was left out, and
// why ("{what} {place} of {source}: {error}").
void log_left_out(const std::filesystem::path& source, std::string_view what, std::string_view place,
                  std::string_view error) {
    providers::common::canonical_sink::log_once(converter::kProvider, "WARN",
                                                fmt::format("{} {} of {}: {}", what, place, source.string(), error));
}

std::string line_place(std::size_t line) { return fmt::format("line {}", line); }

// Where a session's records come from: with a source, a message that does not read is left out
// and logged with its place (its line in a log, else its position in the document's list);
// without one it fails the session.
struct Places {
    // Borrowed, like the list below: both must outlive the reading of the session.
    const std::filesystem::path* source = nullptr;
    const std::vector<std::size_t>* lines = nullptr;  // a log's: each message's line
};

// Holds the addresses of its arguments, so it must not be given temporaries. An empty path becomes
// null, which makes a message that does not read fail the session.
Places log_places(const std::filesystem::path& source, const std::vector<std::size_t>& lines) {
    return Places{.source = source.empty() ? nullptr : &source, .lines = &lines};
}

// `messages` is any range of message values (a JSON array, a list of them); spent when it is
// not const.
template <typename Messages>
Result<GeminiSession> read_session(const json& header, Messages& messages, Places places = {}) {
    // Read before any message: `header` may be the very document that holds `messages`, whose
    // values can be moved out in the loop.
    GeminiSession session = TRY(read_header(header));
    session.messages.reserve(messages.size());
    std::size_t index = 0;
    for (auto& message : messages) {
        std::size_t subjects_lost = 0;
        auto read = read_message(message, &subjects_lost);
        // A lambda, so that the place is put into words only when something is logged.
        const auto place = [&] {
            return places.lines != nullptr ? line_place((*places.lines)[index]) : fmt::format("message {}", index + 1);
        };
        if (!read && places.source != nullptr) {
            log_left_out(*places.source, "Failed to convert", place(), read.error());
        } else {
            if (subjects_lost > 0 && places.source != nullptr) {
                log_subject_lost(*places.source, place());
            }
            // Without a source, an error leaves the function here.
            session.messages.push_back(TRY(std::move(read)));
        }
        // Counts the messages left out too, so a place is the one in the input: when the second
        // fails, the next is still "message 3".
        ++index;
    }
    return session;
}

// Decoded size of base64 text, padding left out.
std::size_t decoded_size(std::string_view base64) {
    while (!base64.empty() && base64.back() == '=') {
        base64.remove_suffix(1);
    }
    // Four characters carry three bytes and the division rounds down: "QUJD" gives 3, "QUI=" is
    // cut to three characters and gives 2, "QQ==" gives 1.
    return base64.size() * 3 / 4;
}

std::string media_kind(std::string_view mime_type) {
    for (const auto& [prefix, kind] : {std::pair{"image/", "Image"}, {"audio/", "Audio"}, {"video/", "Video"}}) {
        if (mime_type.starts_with(prefix)) {
            return kind;
        }
    }
    return "File";
}

// Null for an absent member as for one of another type, so append_part() goes on to the next
// shape.
const json* object_member(const json& part, std::string_view key) {
    const auto found = part.find(key);
    return found != part.end() && found->is_object() ? &*found : nullptr;
}

std::string string_member(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only the boolean true marks a thought; a 1 or a "true" in quotes leaves the part ordinary text.
bool is_thought(const json& part) {
    const auto thought = part.find("thought");
    return thought != part.end() && thought->is_boolean() && thought->get<bool>();
}

// One part as the tool shows it; the media itself is never copied. A thought part's text goes
// to `thoughts` when it is given, else it is left out.
Result<void> append_part(const json& part, std::string& out, std::vector<std::string>* thoughts) {
    if (part.is_string()) {
        out += part.get_ref<const std::string&>();
        return {};
    }
    if (!part.is_object()) {
        return fail(fmt::format("invalid type: {}, expected a part", tessaroke::common::describe_value(part)));
    }
    // The first shape that fits wins: a part with both a text and a functionCall shows only the
    // text. `text` stays in scope for the branches below. An object that fits none adds nothing
    // and is no error.
    if (const auto text = part.find("text"); text != part.end() && text->is_string() && is_thought(part)) {
        if (thoughts != nullptr && !text->get_ref<const std::string&>().empty()) {
            thoughts->push_back(text->get<std::string>());
        }
    } else if (text != part.end() && text->is_string()) {
        out += text->get_ref<const std::string&>();
    } else if (const json* call = object_member(part, "functionCall")) {
        out += fmt::format("[Function Call: {}]", string_member(*call, "name"));
    } else if (const json* response = object_member(part, "functionResponse")) {
        out += fmt::format("[Function Response: {}]", string_member(*response, "name"));
    } else if (const json* inline_data = object_member(part, "inlineData")) {
        const std::string mime_type = string_member(*inline_data, "mimeType");
        // For example, 2048 characters of image/png data without padding are 1536 bytes, shown as
        // "[Image: image/png, 1.5 KB]".
        const double kilobytes = static_cast<double>(decoded_size(string_member(*inline_data, "data"))) / 1024.0;
        out += fmt::format("[{}: {}, {:.1f} KB]", media_kind(mime_type), mime_type, kilobytes);
    } else if (const json* file_data = object_member(part, "fileData")) {
        out += fmt::format("[File: {}]", string_member(*file_data, "mimeType"));
    }
    return {};
}

// Parts are joined with nothing between them, so ["a", "b"] reads as "ab". A value that is no
// array counts as a single part. On an error, `text` keeps what came before it.
Result<void> read_content(const json& content, std::string& text, std::vector<std::string>* thoughts) {
    if (content.is_array()) {
        for (const auto& part : content) {
            TRY(append_part(part, text, thoughts));
        }
        return {};
    }
    return append_part(content, text, thoughts);
}

// The tool's own additions to the user's turn: its workspace summary, and the results of
// function calls sent back as parts.
bool is_injected(const json& content, std::string_view text) {
    const std::string_view trimmed = tessaroke::common::trim_unicode_space(text);
    if (trimmed.starts_with("<session_context>") && trimmed.ends_with("</session_context>")) {
        return true;
    }
    // all_of is true for an empty list, so an empty content has to be ruled out first. One part of
    // another kind among the responses is enough to make the turn the user's own.
    if (!content.is_array() || content.empty()) {
        return false;
    }
    return std::ranges::all_of(content, [](const json& part) { return object_member(part, "functionResponse") != nullptr; });
}

}  // namespace

// "Plan" and "read the files" give "Plan: read the files". Without a subject, as when a thought
// lost it, the description stands alone with no colon.
std::string thinking_text(std::string_view subject, std::string_view description) {
    if (subject.empty()) {
        return std::string(description);
    }
    std::string text(subject);
    text += ": ";
    text += description;
    return text;
}

nlohmann::json Thought::to_json() const {
    return json{{"subject", subject}, {"description", description}, {"timestamp", timestamp}};
}

Result<std::string> content_text(const json& content) {
    std::string text;
    // With no list given for them, thought parts are left out of the text.
    TRY(read_content(content, text, nullptr));
    return text;
}

Result<GeminiMessage> read_message_record(const json& value) { return read_message(value); }

void log_subject_lost(const std::filesystem::path& source, std::string_view place) {
    log_left_out(source, "Left out the subject of a thought of", place, "missing field `subject`");
}

// The order of the tests ranks the shapes: a record with a string "id" is a message even if it
// also looks like a header, and "$rewindTo" goes before both. A record of no known shape is passed
// over.
void LogFold::take(json record, std::size_t line) {
    if (!record.is_object()) {
        return;
    }
    if (const auto rewind = record.find("$rewindTo"); rewind != record.end() && rewind->is_string()) {
        rewind_to(rewind->get_ref<const std::string&>());
    } else if (const auto id = record.find("id"); id != record.end() && id->is_string()) {
        upsert(std::move(record), line);
    } else if (const auto set = record.find("$set"); set != record.end() && set->is_object()) {
        merge(std::move(*set), line);
    } else if (is_header(record)) {
        if (!settled_.empty()) {
            lost_ = true;  // it may bring a message list of its own
            return;
        }
        set_header(std::move(record), line);
    }
}

// An unfinished line gets its number without using it up, so the same line has the same number
// when it comes again whole. Blank lines count too, which keeps the numbers those of the file.
void LogFold::take_line(std::string_view line, bool whole) {
    const std::size_t number = next_line_;
    if (whole) {
        ++next_line_;
    }
    if (tessaroke::common::is_blank(line)) {
        return;
    }
    // A last line without its newline is still folded when it parses.
    auto record = tessaroke::common::parse_record_fast(line);
    if (!record) {
        // An unfinished last line is one being written: passed over quietly until it is whole.
        // Before a header nothing tells that this is a log (it may be a document that reads whole).
        if (whole && has_header_ && !source_.empty()) {
            log_left_out(source_, "Failed to parse", line_place(number), record.error());
        }
        return;
    }
    take(std::move(*record), number);
}

// A reply that came back into the conversation, or was settled there, is not counted as removed.
// The empty ones stand for records that did not read.
std::vector<GeminiMessage> LogFold::removed_replies() const {
    std::vector<GeminiMessage> removed;
    for (const auto& [id, reply] : removed_) {
        if (reply && !index_.contains(id) && !settled_.contains(id)) {
            removed.push_back(*reply);
        }
    }
    return removed;
}

// Leaves the last `keep` messages and remembers only the ids of the earlier ones. A later record
// that needs one of those sets lost_, since the fold can no longer apply it.
void LogFold::settle(std::size_t keep) {
    if (messages_.size() <= keep) {
        return;
    }
    const std::size_t leaving = messages_.size() - keep;
    for (std::size_t i = 0; i < leaving; ++i) {
        if (const auto id = messages_[i].find("id"); id != messages_[i].end() && id->is_string()) {
            settled_.insert(id->get<std::string>());
        }
    }
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(leaving));
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(leaving));
    // Every position has shifted: with five messages and `keep` 2, the one at 3 is now at 0.
    reindex();
}

// Their tokens were spent all the same; a later record of the same id replaces the earlier.
// Only what the usage line needs is kept; one that does not read costs only its own count.
void LogFold::keep_removed(std::size_t from) {
    ++removed_version_;
    for (std::size_t i = from; i < messages_.size(); ++i) {
        const json& message = messages_[i];
        const auto type = message.find("type");
        const auto tokens = message.find("tokens");
        const auto id = message.find("id");
        if (type == message.end() || *type != "gemini" || tokens == message.end() || !tokens->is_object() ||
            id == message.end() || !id->is_string()) {
            continue;
        }
        std::optional<GeminiMessage> reply;
        // `message` is const, so this reading copies and the list stays as it was. Content,
        // thoughts and tool calls are dropped with `read`.
        if (auto read = read_message(message)) {
            reply = GeminiMessage{.id = std::move(read->id),
                                  .timestamp = std::move(read->timestamp),
                                  .type = std::move(read->type),
                                  .tokens = read->tokens,
                                  .model = std::move(read->model)};
        } else if (!source_.empty()) {
            log_left_out(source_, "Failed to convert", line_place(lines_[i]), read.error());
        }
        const std::string& key = id->get_ref<const std::string&>();
        // The slot of an id stays where it first was. A later record that does not read empties
        // it, so the earlier count does not stand in for it.
        if (const auto found = removed_index_.find(key); found != removed_index_.end()) {
            removed_[found->second].second = std::move(reply);
        } else {
            removed_index_.emplace(key, removed_.size());
            removed_.emplace_back(key, std::move(reply));
        }
    }
}

bool LogFold::is_header(const json& record) {
    const auto id = record.find("sessionId");
    const auto hash = record.find("projectHash");
    return id != record.end() && id->is_string() && hash != record.end() && hash->is_string();
}

void LogFold::set_header(json record, std::size_t line) {
    if (auto messages = record.find("messages"); messages != record.end() && messages->is_array()) {
        replace_messages(std::move(*messages), line);
        record.erase("messages");
    }
    // What a "$set" merged before the header arrived is kept unless the header has it too.
    if (header_) {
        // emplace leaves a key that is there alone, so the new header's values win. The same holds
        // for a second header: what it lacks is carried over from the first. This must come before
        // header_ is replaced.
        for (auto& [key, value] : header_->items()) {
            record.emplace(key, std::move(value));
        }
    }
    header_ = std::move(record);
    // merge() can fill header_ without setting this, so the flag tells a real header from fields
    // that only a "$set" brought.
    has_header_ = true;
}

void LogFold::merge(json set, std::size_t line) {
    if (auto messages = set.find("messages"); messages != set.end() && messages->is_array()) {
        // Checked before any field is merged, so a record that cannot be applied changes nothing
        // but lost_.
        if (!settled_.empty()) {
            lost_ = true;
            return;
        }
        replace_messages(std::move(*messages), line);
        set.erase("messages");
    }
    if (!header_) {
        header_ = json::object();
    }
    // Merged one level deep: an object in the set replaces the old value whole, and a null is
    // stored as a null, not taken as a removal.
    for (auto& [key, value] : set.items()) {
        (*header_)[key] = std::move(value);
    }
}

void LogFold::upsert(json message, std::size_t line) {
    std::string id = message["id"].get<std::string>();
    if (settled_.contains(id)) {
        lost_ = true;  // its first place is among those left behind
        return;
    }
    if (const auto found = index_.find(id); found != index_.end()) {
        messages_[found->second] = std::move(message);
        lines_[found->second] = line;
        return;
    }
    // Its kept reply stays in removed_; removed_replies() leaves it out for as long as index_ has
    // the id.
    if (removed_index_.contains(id)) {
        ++removed_version_;  // back in the conversation
    }
    // The size before the push is the new message's position, so the index is filled first.
    index_.emplace(std::move(id), messages_.size());
    messages_.push_back(std::move(message));
    lines_.push_back(line);
}

void LogFold::rewind_to(const std::string& id) {
    const auto found = index_.find(id);
    if (settled_.contains(id) || (found == index_.end() && !settled_.empty())) {
        lost_ = true;  // back into what was left behind, or all of it
        return;
    }
    // The named message goes too: a rewind to b in a, b, c leaves only a. An id never seen, with
    // nothing settled, empties the conversation.
    const std::size_t keep = found == index_.end() ? 0 : found->second;
    // Must run before the lists are cut, as it reads the messages and their lines.
    keep_removed(keep);
    // Only the ids of the messages taken out leave the index.
    for (std::size_t i = keep; i < messages_.size(); ++i) {
        if (const auto it = messages_[i].find("id"); it != messages_[i].end() && it->is_string()) {
            // A replaced list can hold an id twice, and the index knows the first. With x, y, x
            // and a rewind to y, the x at 2 leaves, but the entry for x says 0 and has to stay.
            if (const auto entry = index_.find(it->get_ref<const std::string&>());
                entry != index_.end() && entry->second == i) {
                index_.erase(entry);
            }
        }
    }
    messages_.resize(keep);
    lines_.resize(keep);
}

void LogFold::replace_messages(json list, std::size_t line) {
    // All the old messages count as removed for now; those whose ids are in the new list are
    // filtered out by removed_replies() once the index is rebuilt.
    keep_removed(0);
    messages_.clear();
    for (auto& message : list) {
        messages_.push_back(std::move(message));
    }
    // Every message of the list gets the line of the record that brought it, the only place it has
    // in the log.
    lines_.assign(messages_.size(), line);
    reindex();
}

void LogFold::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (const auto id = messages_[i].find("id"); id != messages_[i].end() && id->is_string()) {
            // The first of two equal ids keeps the entry, which rewind_to() relies on. Messages
            // without a string id stay in the list but cannot be found by one.
            index_.try_emplace(id->get<std::string>(), i);
        }
    }
}

LogFold::LogFold(std::filesystem::path source) : source_(std::move(source)) {}

// Const, so the messages are read by copying and the fold can take further lines afterwards.
// Removed replies are not filled in here; session() adds them.
Result<GeminiSession> LogFold::window() const {
    if (!header()) {
        return fail("missing field `sessionId`");
    }
    return read_session(*header(), messages_, log_places(source_, lines_));
}

Result<GeminiSession> LogFold::session() const {
    GeminiSession session = TRY(window());
    session.removed_replies = removed_replies();
    return session;
}

Result<GeminiSession> LogFold::take_session() {
    if (!header()) {
        return fail("missing field `sessionId`");
    }
    // Gathered first, because the next call moves values out of messages_ and the reset then
    // clears the rest. The reset follows a failed reading too; only a missing header leaves the
    // fold as it was.
    std::vector<GeminiMessage> removed = removed_replies();
    auto session = read_session(*header(), messages_, log_places(source_, lines_));
    *this = LogFold(std::move(source_));
    if (session) {
        session->removed_replies = std::move(removed);
    }
    return session;
}

Result<GeminiSession> parse_session(std::string_view text, const std::filesystem::path& source) {
    json document = TRY(tessaroke::common::parse_record_fast(text));
    TRY(require_object(document, "GeminiSession"));
    const json* messages = TRY(member(document, "messages", true));
    if (!messages->is_array()) {
        return fail(fmt::format("invalid type: {}, expected a sequence for `messages`",
                                tessaroke::common::describe_value(*messages)));
    }
    // The document is read once: its messages' arguments and results are moved, not copied.
    return read_session(document, as_record<json>(*messages),
                        Places{.source = source.empty() ? nullptr : &source});
}

// "a\r\nb" gives "a" as a whole line and "b" as an unfinished one. A '\r' is cut only before a
// newline, since at the end of the text the line may still be growing. An empty text gives no
// line.
void fold_lines(std::string_view text, LogFold& fold) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t newline = text.find('\n', at);
        const bool whole = newline != std::string_view::npos;
        const std::size_t end = whole ? newline : text.size();
        std::string_view line = text.substr(at, end - at);
        if (whole && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        fold.take_line(line, whole);
        at = whole ? newline + 1 : text.size();
    }
}

Result<GeminiSession> parse_session_log(std::string_view text, LogFold& fold) {
    fold_lines(text, fold);
    // No header means the text may be a single document, so it is read again as one, and any error
    // is that reading's.
    if (!fold.header()) {
        return parse_session(text, fold.source());
    }
    // The fold is only read, so the caller can go on feeding it.
    return fold.session();
}

Result<GeminiSession> parse_session_log(std::string_view text, const std::filesystem::path& source) {
    LogFold fold(source);
    fold_lines(text, fold);
    if (!fold.header()) {
        return parse_session(text, source);
    }
    // The fold is local and ends here, so its messages can be spent rather than copied.
    return fold.take_session();
}

Result<GeminiSession> parse_session_text(const std::filesystem::path& file, std::string_view text) {
    // Any other extension, or none, is read as a single document.
    if (file.extension() == ".jsonl") {
        return parse_session_log(text, file);
    }
    return parse_session(text, file);
}

}  // namespace tessaroke::providers::gemini::parser
