/*
 * Words the messages about overlong lines and builds the blank test and the line list on shared
 * helpers.
 */
#include "common/text.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tessaroke::common {

std::string line_too_long_text() {
    return fmt::format("a line is longer than {} MiB; the rest of the file is not read", kMaxLineBytes / (1024 * 1024));
}

std::string line_skipped_text(std::string_view file, std::size_t number) {
    return fmt::format("⚠ Skipped line {} of {}: a line is longer than {} MiB", number, file,
                       kMaxLineBytes / (1024 * 1024));
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The visitor answers true each time so the walk reaches the end; the collected views point
    // into text, which must outlive them.
    visit_lines(text, [&](std::string_view line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

}  // namespace tessaroke::common
