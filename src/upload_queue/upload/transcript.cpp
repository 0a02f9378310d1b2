#include "upload_queue/upload/transcript.h"

#include <fmt/format.h>

#include "common/files.h"
#include "upload_queue/hashing.h"

namespace tessaroke::upload_queue::upload {
namespace {

// The uploader's only read of a transcript file. The watcher may be appending to it meanwhile,
// so only whole lines up to the size seen are taken; what follows goes with the next upload.
Result<std::string> read_transcript_file(const std::filesystem::path& path) {
    auto text = common::read_complete_lines(path);
    if (!text) {
        return fail(fmt::format("Failed to read {}: {}", path.string(), text.error()));
    }
    return text;
}

}  // namespace

Result<Transcript> read_transcript(const types::UploadItem& item) {
    Transcript transcript;
    transcript.bytes = item.content ? *item.content : TRY(read_transcript_file(item.file_path));
    transcript.hash = hashing::calculate_content_hash_sha256(transcript.bytes);
    return transcript;
}

}  // namespace tessaroke::upload_queue::upload
