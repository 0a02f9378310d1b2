#pragma once
// Line rules shared by the readers of transcripts, manifests and configuration files.

#include <string>
#include <string_view>
#include <vector>

namespace tessaroke::common {

// The longest line a reader of other tools' line files holds while it waits for the line's end.
// Real transcript lines reach a few MB (a pasted file, a large tool output); a longer run of
// bytes without a line feed is a damaged or hostile file, and holding it would grow memory
// without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
// "a line is longer than 64 MiB; the rest of the file is not read".
std::string line_too_long_text();
// "⚠ Skipped line {number} of {file}: a line is longer than 64 MiB", for the reader that passes
// such a line over and reads on.
std::string line_skipped_text(std::string_view file, std::size_t number);

// Empty, or Unicode white space only.
bool is_blank(std::string_view text);
// Lines split at "\n", a "\r" just before it dropped with it; a last line without "\n" counts,
// an empty text gives no line.
std::vector<std::string_view> split_lines(std::string_view text);

// The same lines one at a time, until `visit` answers false: nothing is built, so a reader
// that stops early on a large file looks only at what it needed.
template <typename Visit>
void visit_lines(std::string_view text, Visit&& visit) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t newline = text.find('\n', at);
        std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
        if (newline != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!visit(line) || newline == std::string_view::npos) {
            return;
        }
        at = newline + 1;
    }
}

// The same lines from the last to the first.
template <typename Visit>
void visit_lines_backward(std::string_view text, Visit&& visit) {
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') {
        --end;  // the final line feed closes the last line; no empty line follows it
        if (end > 0 && text[end - 1] == '\r') {
            --end;
        }
    } else if (end == 0) {
        return;
    }
    while (true) {
        const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
        if (!visit(text.substr(begin, end - begin)) || newline == std::string_view::npos) {
            return;
        }
        end = newline;
        if (end > 0 && text[end - 1] == '\r') {
            --end;
        }
    }
}

}  // namespace tessaroke::common
