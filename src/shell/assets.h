#pragma once
// The front end built into the executable: each file as one brotli stream keyed by its path,
// the hashes of its scripts, and the lookup that answers the web view's requests.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaroke::shell {

// The record types are plain data: the generated table is made of them and of nothing else,
// so the assets library needs no code from the rest of the program.
struct EmbeddedAsset {
    std::string_view path;                  // from the build output's root, with a leading "/"
    std::span<const unsigned char> stored;  // the whole file as a single brotli stream
};

enum class HashKind { Script, Style };

struct ScriptHash {
    HashKind kind;
    std::string_view value;  // "'sha256-<base64 digest>'"
};

struct AssetSet {
    std::span<const EmbeddedAsset> assets;
    std::span<const ScriptHash> script_hashes;
};

// The set compiled into this executable; defined by the generated source.
const AssetSet& embedded_assets();

// Lookup over an asset set whose bytes outlive it (the embedded set lives for the process).
// Copies share the index, and each file's decompressed bytes once its first request has made
// them; any thread may use them.
class Assets {
public:
    explicit Assets(AssetSet set);

    // The decompressed file, or nothing when the path is absent or its stream is damaged.
    std::optional<std::string> get(std::string_view path) const;

    // The whole script hash list followed by the page's own hashes (no page has any).
    std::vector<ScriptHash> script_hashes_for(std::string_view page_path) const;

    struct Response {
        std::string body;
        std::string content_type;
    };

    // Answers a request for an application URL path: the asset itself, "<path>.html",
    // "<path>/index.html", else the entry page. Fails only when the entry page is missing.
    Result<Response> serve(std::string_view url_path) const;

private:
    struct Index;
    AssetSet set_;
    std::shared_ptr<const Index> index_;
};

// 32 by 32 RGBA pixels, rows top to bottom, 4,096 bytes, every pixel opaque.
std::span<const unsigned char> default_window_icon();

}  // namespace tessaroke::shell
