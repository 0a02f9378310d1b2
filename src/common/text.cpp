#include "common/text.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tessaroke::common {

bool has_line_beyond_bound(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end - start > kMaxLineBytes) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string line_too_long_text() {
    return fmt::format("a line is longer than {} MiB; the rest of the file is not read", kMaxLineBytes / (1024 * 1024));
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    visit_lines(text, [&](std::string_view line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

}  // namespace tessaroke::common
