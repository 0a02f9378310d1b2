#pragma once
// Line rules shared by the readers of transcripts, manifests and configuration files.

#include <string_view>
#include <vector>

namespace tessaroke::common {

// Empty, or Unicode white space only.
bool is_blank(std::string_view text);
// Lines split at "\n", a "\r" just before it dropped with it; a last line without "\n" counts,
// an empty text gives no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tessaroke::common
