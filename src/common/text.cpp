#include "common/text.h"

#include "common/utf8.h"

namespace tessaroke::common {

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
