#pragma once
// The canonical transcript of one OpenCode session, from its intermediate lines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "providers/common/canonical_sink.h"
#include "providers/opencode/jsonl.h"
#include "result.h"

namespace tessaroke::providers::opencode::converter {

// One canonical line per non-blank intermediate line, in the same order, joined by "\n".
// A line's uuid is the id of the record it came from; an id met again in the session gets
// "-1", "-2", ... in line order, so no two lines share one. Errors: "Failed to parse OpenCode
// JSONL line {n}" and "Failed to serialize canonical message at line {n}" (0-based).
Result<std::string> convert_opencode_jsonl_to_canonical(std::string_view jsonl);

// Hands out each uuid once: a repeat gets the first free "-n" in line order.
class UniqueIds {
public:
    std::string take(std::string wanted);

private:
    // Whether `id` was free, taking it.
    bool use(std::string_view id);
    void grow();

    // Every id taken, end to end, and a table of where each starts: a session's ids are held
    // for as long as it is followed, and one string and set node each would cost several
    // times their bytes.
    struct Slot {
        std::uint64_t start = 0;  // in text_, plus one; 0: free
        std::uint32_t length = 0;
        std::uint32_t tag = 0;  // bits of the id's hash, so most probes compare no text
    };
    std::string text_;
    std::vector<Slot> slots_;  // a power of two long, never more than half full
    std::size_t taken_ = 0;
    std::unordered_map<std::string, std::size_t> next_;  // the last "-n" tried, of the ids met again
};

// The same for lines that follow lines already converted with `ids`, which it goes on from.
Result<std::string> convert_opencode_jsonl_to_canonical(std::string_view jsonl, UniqueIds& ids);

// The same for the lines as the parser builds them, without writing and reading them again:
// the canonical bytes are those of their text. Error: "Failed to serialize canonical message
// at line {n}" (0-based).
Result<std::string> convert_opencode_entries_to_canonical(std::vector<parser::OpenCodeJsonLEntry> entries,
                                                          UniqueIds& ids);

// Where the session's canonical text goes in the cache, by the working folder its lines name
// (its project folder created); when they name none (no line read yet, or every message being
// written), by `known_folder`, the session record's. Error: "Failed to get canonical path: {e}".
Result<std::filesystem::path> canonical_file_of(const std::string& session_id, std::string_view canonical,
                                                const std::optional<std::string>& known_folder = std::nullopt);

// The session's canonical file written as its intermediate lines come, so that neither they nor
// the text are held whole: the bytes convert_opencode_entries_to_canonical gives, in the place
// canonical_file_of gives. Nothing is in place before `commit`; dropped before it, the stream
// leaves the old file as it was.
class CanonicalStream {
public:
    CanonicalStream(std::string session_id, UniqueIds& ids) : session_id_(std::move(session_id)), ids_(ids) {}

    // The line's canonical line after the others. Errors: "Failed to convert OpenCode JSONL to
    // canonical: Failed to serialize canonical message at line {n}" (n counted from 0),
    // canonical_file_of's, or the file's own (then write_failed()).
    Result<void> add(parser::OpenCodeJsonLEntry entry);
    // Puts the file in place; `known_folder` as canonical_file_of takes it. Errors as add's.
    Result<providers::common::canonical_sink::WrittenFile> commit(const std::optional<std::string>& known_folder);
    bool write_failed() const { return write_failed_; }

private:
    Result<void> open(const std::filesystem::path& path);
    Result<void> flush();

    std::string session_id_;
    UniqueIds& ids_;
    std::optional<providers::common::canonical_sink::CanonicalWriter> file_;
    std::string pending_;  // written when there is enough of it
    std::size_t lines_ = 0;
    bool write_failed_ = false;
};

}  // namespace tessaroke::providers::opencode::converter
