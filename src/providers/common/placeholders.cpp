/*
 * Builds the bracketed texts that stand in for media and files, and measures embedded data without
 * decoding it. The type and size from read_data_url have the form that media and file take, and
 * both of those write sizes through size_text.
 */
#include "providers/common/placeholders.h"

#include <fmt/format.h>

namespace tessaroke::providers::common::placeholders {

std::string size_text(std::uint64_t bytes) {
    // One decimal and no larger unit: 1536 bytes give "1.5 KB", 10 bytes give "0.0 KB".
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

std::uint64_t base64_decoded_size(std::string_view base64) {
    std::uint64_t digits = 0;
    for (const char c : base64) {
        if (c != '=' && c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            ++digits;
        }
    }
    // Four digits carry three bytes, and the division drops the leftover bits: "TWE=" has 3
    // digits, 9 / 4 gives 2 bytes.
    return digits * 3 / 4;
}

std::string media_kind(std::string_view media_type) {
    if (media_type.starts_with("image/")) {
        return "Image";
    }
    if (media_type.starts_with("audio/")) {
        return "Audio";
    }
    if (media_type.starts_with("video/")) {
        return "Video";
    }
    if (media_type == "application/pdf" || media_type.starts_with("text/")) {
        return "Document";
    }
    return "File";
}

std::string media(std::string_view media_type, std::optional<std::uint64_t> bytes,
                  std::optional<std::string_view> kind) {
    // A given `kind` wins even when the media type would suggest another.
    const std::string named = kind ? std::string(*kind) : media_kind(media_type);
    if (media_type.empty()) {
        return bytes ? fmt::format("[{}: {}]", named, size_text(*bytes)) : fmt::format("[{}]", named);
    }
    return bytes ? fmt::format("[{}: {}, {}]", named, media_type, size_text(*bytes))
                 : fmt::format("[{}: {}]", named, media_type);
}

std::string file(std::string_view name, std::string_view media_type, std::optional<std::uint64_t> bytes) {
    std::string out = fmt::format("[File: {}", name.empty() ? std::string_view("unnamed") : name);
    if (!media_type.empty()) {
        out += fmt::format(" ({})", media_type);
    }
    if (bytes) {
        out += fmt::format(", {}", size_text(*bytes));
    }
    out += ']';
    return out;
}

std::optional<DataUrl> read_data_url(std::string_view url) {
    if (!url.starts_with("data:")) {
        return std::nullopt;
    }
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view head = url.substr(5, comma - 5);
    const std::string_view body = url.substr(comma + 1);
    // For "data:image/png;base64,TWE=" the head is "image/png;base64", split at 9 into the type,
    // and the body counts 2 bytes. Without a semicolon the whole head is the type, possibly empty.
    const std::size_t semicolon = head.find(';');
    DataUrl out;
    out.media_type = std::string(head.substr(0, semicolon));
    const bool base64 = semicolon != std::string_view::npos && head.substr(semicolon).find(";base64") != std::string_view::npos;
    out.bytes = base64 ? base64_decoded_size(body) : body.size();
    return out;
}

}  // namespace tessaroke::providers::common::placeholders
