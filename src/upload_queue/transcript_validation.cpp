/*
 * Decides whether a text is a transcript by cutting it into non-blank lines and parsing them in
 * order until one is an object with a timestamp. The rest of the text is then left unparsed, and
 * earlier bad lines do not matter. If none qualifies, the tally of parse errors picks the reason
 * given to the caller.
 */
#include "upload_queue/transcript_validation.h"

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"
#include "logging/logging.h"

namespace tessaroke::upload_queue::validation {
namespace {

constexpr std::size_t kLoggedLines = 3;
constexpr std::size_t kLoggedBytes = 100;

// Lines at "\n" (a "\r" before it goes with it), blank ones dropped.
std::vector<std::string_view> content_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!common::trim_unicode_space(line).empty()) {
            lines.push_back(line);
        }
        // A last line without a newline takes all that is left, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// At most kLoggedBytes, never ending inside a character.
std::string_view line_start(std::string_view line) {
    if (line.size() <= kLoggedBytes) {
        return line;
    }
    std::size_t cut = kLoggedBytes;
    // Bytes of the form 10xxxxxx continue a character. With a three-byte character at 98 to 100,
    // the cut moves from 100 to 98 and drops it whole.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return line.substr(0, cut);
}

}  // namespace

TranscriptCheck validate_jsonl_timestamps(std::string_view text) {
    const auto lines = content_lines(text);
    if (lines.empty()) {
        return {false, "File is empty or contains only whitespace"};
    }
    std::size_t parse_errors = 0;
    bool any_valid = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto value = common::parse_strict(lines[i]);
        if (!value) {
            ++parse_errors;
            // The index counts non-blank lines, so a failure in the fourth or later one is counted
            // but not logged.
            if (i < kLoggedLines) {
                (void)logging::log_provider_event(
                    "upload-queue", "WARN",
                    fmt::format("  Line {} failed to parse as JSON: {}", i + 1, common::lossy_utf8(line_start(lines[i]))));
            }
            continue;
        }
        // Presence is enough; even a null timestamp passes.
        if (value->is_object() && value->contains("timestamp")) {
            return {true, std::nullopt};
        }
        any_valid = true;
    }
    // With 5 lines and 2 parse errors the reason names 5 lines and 3 valid entries.
    if (any_valid) {
        return {false, fmt::format("No timestamp field found in any of {} lines ({} valid JSON entries)", lines.size(),
                                   lines.size() - parse_errors)};
    }
    return {false, fmt::format("No valid JSON lines found ({} parse errors)", parse_errors)};
}

}  // namespace tessaroke::upload_queue::validation
