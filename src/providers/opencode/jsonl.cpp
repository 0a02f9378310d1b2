/*
 * Turns session entries into single compact JSON lines and reads such lines back. Writing passes
 * each content item to the writer for its kind, wraps the items in the message and adds optional
 * members only when they are set. Reading checks members in a fixed order and returns the first
 * error, so a half-filled entry never reaches the caller. An item's kind is settled by which
 * members it has, not by its "type", so the writer's member names and the reader's order of tries
 * must be changed together.
 */
#include "providers/opencode/jsonl.h"

#include <utility>

#include <fmt/format.h>

#include "common/json.h"

namespace tessaroke::providers::opencode::parser {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// A std::visit visitor with one overload per kind in the variant; a new kind needs its own
// overload here and a branch in read_item. The ordered type keeps members in the order they are
// listed.
struct ItemWriter {
    ordered operator()(const OpenCodeJsonLText& item) const { return {{"type", item.type}, {"text", item.text}}; }
    ordered operator()(const OpenCodeJsonLToolUse& item) const {
        return {{"type", item.type}, {"id", item.id}, {"name", item.name}, {"input", ordered(item.input)}};
    }
    ordered operator()(const OpenCodeJsonLToolResult& item) const {
        ordered written{{"type", item.type}, {"tool_use_id", item.tool_use_id}, {"content", item.content}};
        // Written even when unset, as null, which read_item turns back into an empty optional, so
        // unset stays distinct from false.
        written["is_error"] = item.is_error ? ordered(*item.is_error) : ordered();
        return written;
    }
    ordered operator()(const OpenCodeJsonLFile& item) const {
        return {{"type", item.type}, {"filename", item.filename}, {"mime", item.mime}, {"url", item.url}};
    }
    ordered operator()(const OpenCodeJsonLPatch& item) const {
        return {{"type", item.type}, {"files", item.files}, {"hash", item.hash}};
    }
    ordered operator()(const OpenCodeJsonLThinking& item) const {
        return {{"type", item.type}, {"thinking", item.thinking}};
    }
};

std::unexpected<std::string> wrong_type(const json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", tessaroke::common::describe_value(value), expected));
}

// A required text member, or none when the kind does not fit.
const std::string* text_member(const json& object, std::string_view key) {
    const auto found = object.find(key);
    // Points into the object instead of copying the text, so it is valid only while that object
    // lives unchanged.
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Tries the kinds one after another and takes the first whose members fit; other members are
// dropped. An item with "type", "text" and "thinking" therefore becomes a text item, whatever its
// "type" says.
std::optional<OpenCodeJsonLContent> read_item(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::string* type = text_member(value, "type");
    if (type == nullptr) {
        return std::nullopt;
    }
    if (const auto* text = text_member(value, "text")) {
        return OpenCodeJsonLText{*type, *text};
    }
    const auto* id = text_member(value, "id");
    const auto* name = text_member(value, "name");
    // Only the presence of "input" is tested, since a call without input is stored with null there
    // and must still read as a tool use.
    if (const auto input = value.find("input"); id && name && input != value.end()) {
        return OpenCodeJsonLToolUse{*type, *id, *name, *input};
    }
    const auto* tool_use_id = text_member(value, "tool_use_id");
    const auto* content = text_member(value, "content");
    if (tool_use_id && content) {
        const auto flag = value.find("is_error");
        if (flag == value.end() || flag->is_null()) {
            return OpenCodeJsonLToolResult{*type, *tool_use_id, *content, std::nullopt};
        }
        // A flag of another type, such as "yes", does not end the reading: the item falls through
        // to the kinds below and may still fit one of them.
        if (flag->is_boolean()) {
            return OpenCodeJsonLToolResult{*type, *tool_use_id, *content, flag->get<bool>()};
        }
    }
    const auto* filename = text_member(value, "filename");
    const auto* mime = text_member(value, "mime");
    const auto* url = text_member(value, "url");
    if (filename && mime && url) {
        return OpenCodeJsonLFile{*type, *filename, *mime, *url};
    }
    const auto files = value.find("files");
    const auto* hash = text_member(value, "hash");
    if (files != value.end() && files->is_array() && hash) {
        OpenCodeJsonLPatch patch{*type, {}, *hash};
        // One entry that is not a string rules out the whole kind and the partly filled patch is
        // dropped; an empty array fits.
        bool all_texts = true;
        for (const auto& file : *files) {
            all_texts = all_texts && file.is_string();
            if (all_texts) {
                patch.files.push_back(file.get<std::string>());
            }
        }
        if (all_texts) {
            return patch;
        }
    }
    if (const auto* thinking = text_member(value, "thinking")) {
        return OpenCodeJsonLThinking{*type, *thinking};
    }
    return std::nullopt;
}

// Null counts as a wrong type here, unlike in optional_text, where it means the same as an absent
// member.
Result<std::string> required_text(const json& object, std::string_view key, std::string_view record) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fail(fmt::format("missing field `{}` in {}", key, record));
    }
    if (!found->is_string()) {
        return wrong_type(*found, "a string");
    }
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return wrong_type(*found, "a string");
    }
    return found->get<std::string>();
}

}  // namespace

std::string write_entry(const OpenCodeJsonLEntry& entry) {
    ordered content = ordered::array();
    for (const auto& item : entry.message.content) {
        content.push_back(std::visit(ItemWriter{}, item));
    }
    // The four fixed members come first, then whichever optional ones are set, in the order of the
    // checks below; unset ones leave no key at all.
    ordered line{{"sessionId", entry.session_id},
                 {"timestamp", entry.timestamp},
                 {"type", entry.type},
                 {"message", ordered{{"role", entry.message.role}, {"content", std::move(content)}}}};
    if (entry.cwd) {
        line["cwd"] = *entry.cwd;
    }
    if (entry.uuid) {
        line["uuid"] = *entry.uuid;
    }
    if (entry.usage) {
        line["usage"] = ordered(*entry.usage);
    }
    if (entry.model) {
        line["model"] = *entry.model;
    }
    if (entry.metadata) {
        line["metadata"] = ordered(*entry.metadata);
    }
    return tessaroke::common::dump_compact(line);
}

// Members it does not know are ignored. When several are bad, the order of the checks decides
// which error is reported: a line lacking both "sessionId" and "message" reports "sessionId".
Result<OpenCodeJsonLEntry> read_entry(std::string_view line) {
    const json value = TRY(tessaroke::common::parse_strict(line));
    if (!value.is_object()) {
        return wrong_type(value, "struct OpenCodeJsonLEntry");
    }
    OpenCodeJsonLEntry entry;
    entry.session_id = TRY(required_text(value, "sessionId", "OpenCodeJsonLEntry"));
    entry.timestamp = TRY(required_text(value, "timestamp", "OpenCodeJsonLEntry"));
    entry.type = TRY(required_text(value, "type", "OpenCodeJsonLEntry"));
    const auto message = value.find("message");
    if (message == value.end()) {
        return fail("missing field `message` in OpenCodeJsonLEntry");
    }
    if (!message->is_object()) {
        return wrong_type(*message, "struct OpenCodeJsonLMessage");
    }
    entry.message.role = TRY(required_text(*message, "role", "OpenCodeJsonLMessage"));
    const auto content = message->find("content");
    if (content == message->end()) {
        return fail("missing field `content` in OpenCodeJsonLMessage");
    }
    if (!content->is_array()) {
        return wrong_type(*content, "a sequence");
    }
    // A single item of no known kind fails the whole line, while an empty array passes, as lines
    // that only mark a completion or carry usage have no content.
    for (const auto& element : *content) {
        auto item = read_item(element);
        if (!item) {
            return fail("data did not match any variant of untagged enum OpenCodeJsonLContent");
        }
        entry.message.content.push_back(std::move(*item));
    }
    entry.cwd = TRY(optional_text(value, "cwd"));
    entry.uuid = TRY(optional_text(value, "uuid"));
    // Both members follow one rule: absent or null leaves the target unset, an object is copied,
    // and anything else fails the line.
    for (auto [key, target] : {std::pair{"usage", &entry.usage}, {"metadata", &entry.metadata}}) {
        if (const auto found = value.find(key); found != value.end() && !found->is_null()) {
            if (!found->is_object()) {
                return wrong_type(*found, "a map");
            }
            *target = *found;
        }
    }
    entry.model = TRY(optional_text(value, "model"));
    return entry;
}

std::string make_text(const std::vector<OpenCodeJsonLEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        std::string line = write_entry(entry);
        if (line.empty()) {
            continue;
        }
        // The separator goes before every line but the first, so two lines A and B give "A\nB",
        // and no entries give an empty text.
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

}  // namespace tessaroke::providers::opencode::parser
