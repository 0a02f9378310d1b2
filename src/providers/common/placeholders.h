#pragma once
// The short texts that stand where a record holds something the canonical form has no block
// for (an image, a document, a file, redacted reasoning), so nothing vanishes from a transcript.
// Every provider writes them the same way: "[Image: image/png, 41.2 KB]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaroke::providers::common::placeholders {

inline constexpr std::string_view kRedactedThinking = "[redacted thinking]";

// "41.2 KB": bytes over 1024, one decimal.
std::string size_text(std::uint64_t bytes);

// The bytes that base64 text decodes to; padding, white space and line feeds are not counted.
std::uint64_t base64_decoded_size(std::string_view base64);

// "Image", "Audio", "Video" by the media type's prefix, "Document" for PDF and text types,
// "File" otherwise.
std::string media_kind(std::string_view media_type);

// "[Image: image/png, 41.2 KB]"; without a size "[Image: image/png]"; without a type
// "[Image]". `kind` defaults to media_kind(media_type).
std::string media(std::string_view media_type, std::optional<std::uint64_t> bytes,
                  std::optional<std::string_view> kind = std::nullopt);

// "[File: drift.png (image/png), 12.1 KB]"; the type and the size are left out when unknown.
std::string file(std::string_view name, std::string_view media_type, std::optional<std::uint64_t> bytes);

// The media type and decoded size of a `data:` address ("data:image/png;base64,...").
struct DataUrl {
    std::string media_type;
    std::uint64_t bytes = 0;
};
std::optional<DataUrl> read_data_url(std::string_view url);

}  // namespace tessaroke::providers::common::placeholders
