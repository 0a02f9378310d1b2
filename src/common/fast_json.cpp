#include "common/fast_json.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tessaroke::common {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Deep enough that every value within kMaxJsonDepth parses here and the depth check below
// decides; deeper text fails in simdjson and gets its error from the strict reader.
constexpr std::size_t kParserDepth = kMaxJsonDepth + 1;

// A parser keeps buffers sized for the longest text it has read; past this it starts afresh,
// so one huge line does not stay in memory for the life of a thread.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

dom::parser new_parser() {
    dom::parser made;
    // Failing to reserve here only means the first parse allocates, or fails and falls back.
    [[maybe_unused]] const auto reserved = made.allocate(4096, kParserDepth);
    return made;
}

dom::parser& thread_parser() {
    thread_local dom::parser parser = new_parser();
    return parser;
}

// Its own parser: the values a view reader holds must outlive a strict read of another text.
dom::parser& thread_view_parser() {
    thread_local dom::parser parser = new_parser();
    return parser;
}

// Builds the value as the strict reader would, or returns false for what only that reader can
// word: a name given twice, or a container deeper than the bound. `depth` counts the containers
// around and including this one.
bool build(dom::element element, json& out, std::size_t depth, bool& zero_seen) {
    switch (element.type()) {
    case dom::element_type::ARRAY: {
        if (depth > kMaxJsonDepth) {
            return false;
        }
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        const dom::array array = element.get_array().value_unsafe();
        items.reserve(array.size());
        for (const dom::element item : array) {
            if (!build(item, items.emplace_back(), depth + 1, zero_seen)) {
                return false;
            }
        }
        return true;
    }
    case dom::element_type::OBJECT: {
        if (depth > kMaxJsonDepth) {
            return false;
        }
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        const dom::object object = element.get_object().value_unsafe();
        for (const dom::key_value_pair member : object) {
            auto [at, inserted] = members.try_emplace(std::string(member.key));
            if (!inserted || !build(member.value, at->second, depth + 1, zero_seen)) {
                return false;
            }
        }
        return true;
    }
    case dom::element_type::INT64: {
        // The strict reader keeps every integer that is not negative as unsigned.
        const std::int64_t value = element.get_int64().value_unsafe();
        zero_seen = zero_seen || value == 0;
        out = value >= 0 ? json(static_cast<std::uint64_t>(value)) : json(value);
        return true;
    }
    case dom::element_type::UINT64:
        out = element.get_uint64().value_unsafe();
        return true;
    case dom::element_type::DOUBLE:
        out = element.get_double().value_unsafe();
        return true;
    case dom::element_type::STRING:
        out = std::string(element.get_string().value_unsafe());
        return true;
    case dom::element_type::BOOL:
        out = element.get_bool().value_unsafe();
        return true;
    case dom::element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
}

// Whether `-0` may stand as a number in the text: after a value's start (`:`, `,`, `[` or the
// text's start, white space between). A hit inside a string only costs the slower reader.
bool may_hold_negative_zero(std::string_view text) {
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        std::size_t before = at;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\n' ||
                              text[before - 1] == '\r')) {
            --before;
        }
        if (before == 0 || text[before - 1] == ':' || text[before - 1] == ',' || text[before - 1] == '[') {
            return true;
        }
    }
    return false;
}

// Objects this small are checked for a repeated name pair by pair; larger ones are sorted.
constexpr std::size_t kPairwiseNames = 16;

bool names_unique(const dom::object object) {
    const std::size_t size = object.size();
    if (size < 2) {
        return true;
    }
    if (size <= kPairwiseNames) {
        std::string_view names[kPairwiseNames];
        std::size_t count = 0;
        for (const dom::key_value_pair member : object) {
            for (std::size_t i = 0; i < count; ++i) {
                if (names[i] == member.key) {
                    return false;
                }
            }
            names[count++] = member.key;
        }
        return true;
    }
    std::vector<std::string_view> names;
    names.reserve(size);
    for (const dom::key_value_pair member : object) {
        names.push_back(member.key);
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// What build() checks, without building: every name once, containers within the bound.
bool check_view(dom::element element, std::size_t depth, bool& zero_seen) {
    switch (element.type()) {
    case dom::element_type::ARRAY: {
        if (depth > kMaxJsonDepth) {
            return false;
        }
        const dom::array items = element.get_array().value_unsafe();
        for (const dom::element item : items) {
            if (!check_view(item, depth + 1, zero_seen)) {
                return false;
            }
        }
        return true;
    }
    case dom::element_type::OBJECT: {
        if (depth > kMaxJsonDepth) {
            return false;
        }
        const dom::object object = element.get_object().value_unsafe();
        if (!names_unique(object)) {
            return false;
        }
        for (const dom::key_value_pair member : object) {
            if (!check_view(member.value, depth + 1, zero_seen)) {
                return false;
            }
        }
        return true;
    }
    case dom::element_type::INT64:
        zero_seen = zero_seen || element.get_int64().value_unsafe() == 0;
        return true;
    default:
        return true;
    }
}

}  // namespace

namespace {

// Long texts come a few at a time among the short ones of a scan: while a scan holds the pool,
// the parsers they grew (with their padded copies) are kept for the next long text, whichever
// worker reads it, instead of the system faulting in fresh memory for each. Few are kept, and
// only those of texts of a few megabytes, so what the pool holds stays within a few times that.
struct LentParser {
    dom::parser parser;
    std::string copy;
};
constexpr std::size_t kPooledParsers = 2;
constexpr std::size_t kPooledTextBytes = std::size_t{4} << 20;

std::mutex pool_mutex;
std::size_t pool_holds = 0;                // guarded by pool_mutex
std::vector<LentParser> pooled_parsers;    // guarded by pool_mutex
std::vector<std::string> pooled_rooms;     // guarded by pool_mutex
constexpr std::size_t kPooledRooms = 4;
std::atomic<bool> pool_held{false};        // pool_holds > 0, read without the lock

// The padded copy of the thread's last long text, while the pool is held.
std::string& thread_view_copy() {
    thread_local std::string copy;
    return copy;
}

// The thread's parser takes the room of a pooled one, when there is one.
void borrow_pooled(dom::parser& parser) {
    LentParser lent;
    {
        const std::lock_guard lock(pool_mutex);
        if (pooled_parsers.empty()) {
            return;
        }
        lent = std::move(pooled_parsers.back());
        pooled_parsers.pop_back();
    }
    parser = std::move(lent.parser);
    thread_view_copy() = std::move(lent.copy);
}

// The thread's parser starts afresh; the room a long text grew goes to the pool if it takes it.
void give_back(dom::parser& parser) {
    LentParser lent{std::exchange(parser, new_parser()), std::exchange(thread_view_copy(), std::string())};
    if (!pool_held.load(std::memory_order_relaxed) || lent.parser.capacity() > 2 * kPooledTextBytes) {
        return;
    }
    const std::lock_guard lock(pool_mutex);
    if (pool_holds > 0 && pooled_parsers.size() < kPooledParsers) {
        pooled_parsers.push_back(std::move(lent));
    }
}

}  // namespace

std::optional<dom::element> parse_strict_view(std::string_view text, std::size_t readable_after) {
    dom::parser& parser = thread_view_parser();
    // Started afresh before, not after: what the last call gave may still be in use until now.
    if (parser.capacity() > kKeptCapacity && text.size() <= kKeptCapacity) {
        give_back(parser);
    }
    bool copy = readable_after < simdjson::SIMDJSON_PADDING;
    if (text.size() > kKeptCapacity && text.size() <= kPooledTextBytes && pool_held.load(std::memory_order_relaxed)) {
        if (parser.capacity() < text.size()) {
            borrow_pooled(parser);
        }
        if (parser.capacity() < text.size()) {
            // Room to spare, as a session's long texts grow: failing here only means the parse allocates.
            [[maybe_unused]] const auto grown =
                parser.allocate(std::min(text.size() + text.size() / 2, 2 * kPooledTextBytes), kParserDepth);
        }
        if (copy) {
            std::string& padded = thread_view_copy();
            if (const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING; padded.capacity() < needed) {
                padded.reserve(needed + needed / 2);
            }
            padded.assign(text);
            padded.append(simdjson::SIMDJSON_PADDING, ' ');
            text = std::string_view(padded.data(), text.size());
            copy = false;
        }
    }
    auto parsed = parser.parse(text.data(), text.size(), copy);
    if (parsed.error() != simdjson::SUCCESS) {
        return std::nullopt;
    }
    const dom::element value = parsed.value_unsafe();
    bool zero_seen = false;
    if (!check_view(value, 1, zero_seen) || (zero_seen && may_hold_negative_zero(text))) {
        return std::nullopt;
    }
    return value;
}

void release_view_parser() {
    if (dom::parser& parser = thread_view_parser(); parser.capacity() > kKeptCapacity) {
        give_back(parser);
    } else if (thread_view_copy().capacity() > 0) {
        thread_view_copy() = std::string();  // a long text that never grew the parser
    }
}

std::string borrow_pooled_room() {
    std::string room;
    if (pool_held.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(pool_mutex);
        if (!pooled_rooms.empty()) {
            room = std::move(pooled_rooms.back());
            pooled_rooms.pop_back();
        }
    }
    return room;
}

void give_back_pooled_room(std::string room) {
    if (!pool_held.load(std::memory_order_relaxed) || room.capacity() > 2 * kPooledTextBytes) {
        return;
    }
    const std::lock_guard lock(pool_mutex);
    if (pool_holds > 0 && pooled_rooms.size() < kPooledRooms) {
        pooled_rooms.push_back(std::move(room));
    }
}

ViewParserPool::ViewParserPool() {
    const std::lock_guard lock(pool_mutex);
    ++pool_holds;
    pool_held.store(true, std::memory_order_relaxed);
}

ViewParserPool::~ViewParserPool() {
    std::vector<LentParser> freed;
    std::vector<std::string> freed_rooms;
    const std::lock_guard lock(pool_mutex);
    if (--pool_holds == 0) {
        pool_held.store(false, std::memory_order_relaxed);
        freed.swap(pooled_parsers);
        freed_rooms.swap(pooled_rooms);
    }
}

json to_json(dom::element element) {
    json value;
    bool zero_seen = false;
    // A checked view holds no repeated name and nothing too deep, which is all build refuses.
    build(element, value, 1, zero_seen);
    return value;
}

std::optional<std::vector<std::optional<std::string>>> text_members(std::string_view text,
                                                                   std::initializer_list<std::string_view> names,
                                                                   Result<json> (*reader)(std::string_view)) {
    std::vector<std::optional<std::string>> found(names.size());
    if (const auto view = parse_strict_view(text)) {
        dom::object object;
        if (view->get(object) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        auto slot = found.begin();
        for (const std::string_view name : names) {
            if (std::string_view member; object.at_key(name).get(member) == simdjson::SUCCESS) {
                slot->emplace(member);
            }
            ++slot;
        }
        return found;
    }
    const auto value = reader != nullptr ? reader(text) : parse_strict(text);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    auto slot = found.begin();
    for (const std::string_view name : names) {
        if (const auto member = value->find(name); member != value->end() && member->is_string()) {
            slot->emplace(member->get_ref<const std::string&>());
        }
        ++slot;
    }
    return found;
}

namespace {

// The built value when simdjson reads the text as the strict reader would, nothing otherwise.
std::optional<json> build_fast(std::string_view text) {
    dom::parser& parser = thread_parser();
    std::optional<json> value;
    if (auto parsed = parser.parse(text.data(), text.size(), true); parsed.error() == simdjson::SUCCESS) {
        value.emplace();
        bool zero_seen = false;
        // `-0` is a signed integer to the strict reader, which simdjson does not tell from `0`.
        if (!build(parsed.value_unsafe(), *value, 1, zero_seen) ||
            (zero_seen && may_hold_negative_zero(text))) {
            value.reset();
        }
    }
    if (parser.capacity() > kKeptCapacity) {
        parser = new_parser();
    }
    return value;
}

}  // namespace

Result<json> parse_strict_fast(std::string_view text) {
    if (auto value = build_fast(text)) {
        return std::move(*value);
    }
    return parse_strict(text);
}

Result<json> parse_record_fast(std::string_view text) {
    // Text without a repeated name or a lone surrogate reads the same either way.
    if (auto value = build_fast(text)) {
        return std::move(*value);
    }
    return parse_record(text);
}

}  // namespace tessaroke::common
