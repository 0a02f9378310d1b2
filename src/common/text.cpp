#include "common/text.h"

#include "common/utf8.h"

namespace tessaroke::common {

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
        if (newline != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (newline == std::string_view::npos) {
            break;
        }
        at = newline + 1;
    }
    return lines;
}

}  // namespace tessaroke::common
