/*
 * Turns OpenCode entries into canonical JSON lines, either as one string held in memory or piece
 * by piece into a file. Both ways go through append_entry, which has to_message build the message
 * and then writes it after a newline where one is needed. The UniqueIds passed along is shared by
 * the lines of a conversion, so a repeated id gets a numbered suffix. Entries are spent on the
 * way: their strings are moved out, so the order of steps in to_message matters. CanonicalStream
 * takes its entries through add and must be ended with commit, which writes what is still pending
 * and settles the file.
 */
#include "providers/opencode/converter.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_path.h"
#include "providers/common/outcome.h"
#include "providers/opencode/jsonl.h"

namespace tessaroke::providers::opencode::converter {
namespace {

namespace canonical = providers::canonical;
using namespace parser;

// Tool results count as the user's side and tool calls as the assistant's; a type not named here,
// such as "compaction", becomes Meta rather than an error.
canonical::MessageType type_of(const std::string& type) {
    if (type == "user" || type == "tool_result") {
        return canonical::MessageType::User;
    }
    if (type == "assistant" || type == "tool_use") {
        return canonical::MessageType::Assistant;
    }
    return canonical::MessageType::Meta;
}

// Spends the item: a line's texts and tool inputs are moved into its blocks, never copied.
struct BlockOf {
    std::optional<canonical::ContentBlock> operator()(OpenCodeJsonLText& item) const {
        return canonical::TextBlock{std::move(item.text)};
    }
    std::optional<canonical::ContentBlock> operator()(OpenCodeJsonLToolUse& item) const {
        return canonical::ToolUseBlock{std::move(item.id), std::move(item.name), std::move(item.input)};
    }
    std::optional<canonical::ContentBlock> operator()(OpenCodeJsonLToolResult& item) const {
        // A result without a call id or without content gives no block, and content_of leaves it
        // out.
        if (item.tool_use_id.empty() || item.content.empty()) {
            return std::nullopt;
        }
        return canonical::ToolResultBlock{std::move(item.tool_use_id), std::move(item.content), item.is_error};
    }
    std::optional<canonical::ContentBlock> operator()(const OpenCodeJsonLFile& item) const {
        return canonical::TextBlock{fmt::format("[File: {} ({})] URL: {}", item.filename, item.mime, item.url)};
    }
    std::optional<canonical::ContentBlock> operator()(const OpenCodeJsonLPatch& item) const {
        return canonical::TextBlock{
            fmt::format("[Patch: {} files, hash: {}] Files: {}", item.files.size(), item.hash, fmt::join(item.files, ", "))};
    }
    std::optional<canonical::ContentBlock> operator()(OpenCodeJsonLThinking& item) const {
        return canonical::ThinkingBlock{std::move(item.thinking)};
    }
};

// A lone text stays a plain string; anything else becomes a list of blocks. When every item was
// dropped the result is an empty string, the same as for no items, so an empty block list is not
// returned. The items are left moved-from.
canonical::ContentValue content_of(std::vector<OpenCodeJsonLContent>& items) {
    if (items.empty()) {
        return std::string();
    }
    if (items.size() == 1) {
        if (auto* text = std::get_if<OpenCodeJsonLText>(&items.front())) {
            return std::move(text->text);
        }
    }
    std::vector<canonical::ContentBlock> blocks;
    blocks.reserve(items.size());
    for (auto& item : items) {
        if (auto block = std::visit(BlockOf{}, item)) {
            blocks.push_back(std::move(*block));
        }
    }
    if (blocks.empty()) {
        return std::string();
    }
    return blocks;
}

// A missing key, a negative number, a fraction or a string gives no count instead of zero. A count
// too large for 32 bits is capped: 5000000000 becomes 4294967295 rather than wrapping round to
// 705032704.
std::optional<std::uint32_t> count_of(const nlohmann::json& usage, std::string_view key) {
    const auto found = usage.find(key);
    if (found == usage.end() || !found->is_number_unsigned()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(found->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
}

canonical::TokenUsage usage_of(const nlohmann::json& usage) {
    return canonical::TokenUsage{count_of(usage, "input_tokens"), count_of(usage, "output_tokens"),
                                 count_of(usage, "cache_creation_input_tokens"),
                                 count_of(usage, "cache_read_input_tokens")};
}

// The id comes from the entry's own uuid, else from session id and timestamp, else it is random.
// Session "s1" at "T" gives "s1-T", and a second such entry "s1-T-1". It has to be settled first,
// because the timestamp and session id are moved into the message right after.
canonical::CanonicalMessage to_message(OpenCodeJsonLEntry entry, UniqueIds& ids) {
    canonical::CanonicalMessage message;
    if (entry.uuid && !entry.uuid->empty()) {
        message.uuid = ids.take(std::move(*entry.uuid));
    } else if (!entry.session_id.empty()) {
        message.uuid = ids.take(entry.session_id + "-" + entry.timestamp);
    } else {
        message.uuid = ids.take(tessaroke::common::new_uuid_v4());
    }
    message.timestamp = std::move(entry.timestamp);
    message.type = type_of(entry.type);
    message.session_id = std::move(entry.session_id);
    message.provider = "opencode";
    message.cwd = std::move(entry.cwd);
    message.user_type = "external";
    // A tool result is given the role "user" whatever its message says, to agree with its User
    // type.
    message.message.role = entry.type == "tool_result" ? std::string("user") : std::move(entry.message.role);
    message.message.content = content_of(entry.message.content);
    message.message.model = std::move(entry.model);
    if (entry.usage) {
        message.message.usage = usage_of(*entry.usage);
    }
    if (entry.type == "compaction" || entry.type == "usage" || entry.type == kSyntheticType ||
        entry.type == kCompletedType) {
        message.is_meta = true;
    }
    // Remembered here because entry.type is moved into the metadata below and can't be compared
    // afterwards.
    const bool failed = entry.type == kFailedType;
    // The type is spent last: the metadata takes it rather than a copy.
    nlohmann::json metadata = entry.metadata ? std::move(*entry.metadata) : nlohmann::json::object();
    metadata["opencode_type"] = std::move(entry.type);
    message.provider_metadata = std::move(metadata);
    if (failed) {
        std::string reason;
        // Only plain string content serves as the reason; with a list of blocks the reason stays
        // empty.
        if (auto* text = std::get_if<std::string>(&message.message.content)) {
            reason = std::move(*text);
        }
        nlohmann::json details = message.provider_metadata->value("error", nlohmann::json::object());
        providers::common::outcome::mark_failed_reply(message, std::move(reason), std::move(details));
    }
    return message;
}

// The entry's canonical line after those in `out`, or after lines already written elsewhere.
Result<void> append_entry(OpenCodeJsonLEntry entry, UniqueIds& ids, std::size_t at, std::string& out,
                          bool after_others = false) {
    // The length before the separator, so that undoing a failed line removes its newline too.
    const std::size_t before = out.size();
    if (!out.empty() || after_others) {
        out += '\n';
    }
    // Written in place; a line that cannot be written leaves `out` as it was.
    if (!canonical::append_line(to_message(std::move(entry), ids), out)) {
        out.resize(before);
        return fail(fmt::format("Failed to serialize canonical message at line {}", at));
    }
    return {};
}

// About the size of the lines written for the entries, so the text is allocated once rather
// than grown and copied: their texts, and room for each line's own members.
std::size_t expected_size(const std::vector<OpenCodeJsonLEntry>& entries) {
    // An allowance for the members not measured below. Tool inputs, files and patches are not
    // counted either; the result only sizes a reservation, so a low guess costs a reallocation and
    // nothing else.
    constexpr std::size_t kPerLine = 512;
    std::size_t size = 0;
    for (const auto& entry : entries) {
        size += kPerLine + (entry.cwd ? entry.cwd->size() : 0);
        for (const auto& item : entry.message.content) {
            if (const auto* text = std::get_if<OpenCodeJsonLText>(&item)) {
                size += text->text.size();
            } else if (const auto* result = std::get_if<OpenCodeJsonLToolResult>(&item)) {
                size += result->content.size();
            } else if (const auto* thinking = std::get_if<OpenCodeJsonLThinking>(&item)) {
                size += thinking->thinking.size();
            }
        }
    }
    return size;
}

}  // namespace

// Stops at the first entry that fails and returns no partial text. Lines are separated, not ended,
// by newlines, and the number in an error counts from 0.
Result<std::string> convert_opencode_entries_to_canonical(std::vector<OpenCodeJsonLEntry> entries, UniqueIds& ids) {
    std::string out;
    out.reserve(expected_size(entries));
    for (std::size_t at = 0; at < entries.size(); ++at) {
        TRY(append_entry(std::move(entries[at]), ids, at, out));
    }
    return out;
}

// Returns the wanted id if it is free, else the first free "wanted-N". Asking for "a" three times
// gives "a", "a-1" and "a-2"; had "a-1" been taken as an id of its own, the second request would
// get "a-2".
std::string UniqueIds::take(std::string wanted) {
    if (use(wanted)) {
        return wanted;
    }
    // The counter is kept per wanted id, so a much repeated id doesn't try all its earlier
    // suffixes again. The key is copied here, before `wanted` is moved from.
    std::size_t& n = next_[wanted];
    // Each candidate is written over the last one's number, in one string.
    std::string candidate = std::move(wanted);
    candidate += '-';
    const std::size_t stem = candidate.size();
    for (;;) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, ++n).ptr;
        candidate.resize(stem);
        candidate.append(digits, end);
        if (use(candidate)) {
            return candidate;
        }
    }
}

// Records the id and returns true, or returns false if it is already there. This is a hash table
// with linear probing whose ids lie end to end in text_; slots hold offsets, which stay valid when
// text_ reallocates.
bool UniqueIds::use(std::string_view id) {
    // At most half the slots are filled, so the probe below always meets an empty one and ends.
    // With 16 slots, the ninth id makes the table grow to 32.
    if (2 * (taken_ + 1) > slots_.size()) {
        grow();
    }
    const std::size_t hash = std::hash<std::string_view>{}(id);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    // Works as a remainder only because the slot count is a power of two, which grow keeps.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.start == 0) {
            // The offset is stored plus one, since a start of 0 marks an empty slot.
            slot = {text_.size() + 1, static_cast<std::uint32_t>(id.size()), tag};
            text_.append(id);
            ++taken_;
            return true;
        }
        // Tag and length rule out most other ids cheaply; the text comparison decides.
        if (slot.tag == tag && slot.length == id.size() && text_.compare(slot.start - 1, slot.length, id) == 0) {
            return false;
        }
    }
}

void UniqueIds::grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, 2 * slots_.size())));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.start == 0) {
            continue;
        }
        // Hashed again from the stored text, as a slot keeps only the tag and not the low bits
        // that choose its place. The ids are known to differ, so the first empty slot will do.
        const std::size_t hash = std::hash<std::string_view>{}(std::string_view(text_).substr(slot.start - 1, slot.length));
        std::size_t at = hash & mask;
        while (slots_[at].start != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = slot;
    }
}

// Ids are made unique within this text only; pass a UniqueIds to the other overload to keep them
// unique across several.
Result<std::string> convert_opencode_jsonl_to_canonical(std::string_view jsonl) {
    UniqueIds ids;
    return convert_opencode_jsonl_to_canonical(jsonl, ids);
}

Result<std::string> convert_opencode_jsonl_to_canonical(std::string_view jsonl, UniqueIds& ids) {
    std::string out;
    std::size_t number = 0;
    while (!jsonl.empty() || number == 0) {
        const std::size_t end = jsonl.find('\n');
        std::string_view line = jsonl.substr(0, end);
        jsonl = end == std::string_view::npos ? std::string_view() : jsonl.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::size_t at = number++;
        if (!tessaroke::common::trim_unicode_space(line).empty()) {
            auto entry = read_entry(line);
            if (!entry) {
                return fail(fmt::format("Failed to parse OpenCode JSONL line {}", at));
            }
            TRY(append_entry(std::move(*entry), ids, at, out));
        }
        if (jsonl.empty()) {
            break;
        }
    }
    return out;
}

// Without a folder on the first entry no file is open yet, and the text gathers in pending_ until
// commit.
Result<void> CanonicalStream::add(OpenCodeJsonLEntry entry) {
    const std::size_t at = lines_++;
    if (at == 0 && entry.cwd && !entry.cwd->empty()) {
        // The first line's folder is the one canonical_file_of finds; without one, the file is
        // placed by all the text at the end.
        TRY(open(TRY(canonical_file_of(session_id_, {}, entry.cwd))));
    }
    // An empty pending_ after the first line means earlier lines were flushed, so this one still
    // needs a newline before it.
    if (auto added = append_entry(std::move(entry), ids_, at, pending_, at > 0 && pending_.empty()); !added) {
        return fail(fmt::format("Failed to convert OpenCode JSONL to canonical: {}", added.error()));
    }
    // Written in pieces of about this size: few writes, and little held.
    constexpr std::size_t kPiece = 1 << 20;
    return pending_.size() >= kPiece ? flush() : Result<void>();
}

// `known_folder` matters only when add opened no file, and then only if the pending text names no
// folder itself.
Result<providers::common::canonical_sink::WrittenFile> CanonicalStream::commit(
    const std::optional<std::string>& known_folder) {
    if (!file_) {
        TRY(open(TRY(canonical_file_of(session_id_, pending_, known_folder))));
    }
    TRY(flush());
    auto written = file_->commit();
    // write_failed_ follows the file operations alone; failing to work out a path returns earlier
    // and leaves it unchanged.
    write_failed_ = !written;
    return written;
}

Result<void> CanonicalStream::open(const std::filesystem::path& path) {
    auto file = tessaroke::common::AtomicFileWriter::open(path);
    write_failed_ = !file;
    if (!file) {
        return fail(file.error());
    }
    file_.emplace(providers::common::canonical_sink::CanonicalWriter{path, std::move(*file), {}, 0});
    return {};
}

Result<void> CanonicalStream::flush() {
    // With no file open the text is kept, not lost: commit opens one before it flushes.
    if (!file_ || pending_.empty()) {
        return {};
    }
    auto written = file_->write(pending_);
    write_failed_ = !written;
    // Cleared even when the write failed, so the same piece is not written twice.
    pending_.clear();
    return written;
}

// A folder found in the canonical text wins over `known_folder`; an empty one counts as not found.
Result<std::filesystem::path> canonical_file_of(const std::string& session_id, std::string_view canonical,
                                                const std::optional<std::string>& known_folder) {
    namespace canonical_path = providers::common::canonical_path;
    auto cwd = canonical_path::extract_cwd_from_canonical_content(canonical);
    if (!cwd || cwd->empty()) {
        cwd = known_folder;
    }
    auto path = canonical_path::get_canonical_path("opencode", cwd, session_id);
    if (!path) {
        return fail(fmt::format("Failed to get canonical path: {}", path.error()));
    }
    return std::move(*path);
}

}  // namespace tessaroke::providers::opencode::converter
