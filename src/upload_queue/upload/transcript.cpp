#include "upload_queue/upload/transcript.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "upload_queue/hashing.h"

namespace tessaroke::upload_queue::upload {
namespace {

// The uploader's only read of a transcript file. The watcher may be appending to it meanwhile,
// so only whole lines up to the size seen are taken; what follows goes with the next upload.
// Without a hash taken when queued, this read is also the hashing, and a file that cannot be
// opened is worded as the hashing's failure.
Result<std::string> read_transcript_file(const std::filesystem::path& path, bool hashing) {
    auto file = common::CompleteLinesFile::open(path);
    if (!file) {
        return fail(fmt::format("{}: {}", hashing ? "Failed to open file for hashing" : "Failed to read file",
                                file.error()));
    }
    auto text = file->read(0, file->size());
    if (text && !common::is_valid_utf8(*text)) {
        text = fail("stream did not contain valid UTF-8");
    }
    if (!text) {
        return fail(fmt::format("Failed to read file: {}", text.error()));
    }
    return text;
}

}  // namespace

Result<Transcript> read_transcript(const types::UploadItem& item) {
    Transcript transcript;
    transcript.bytes = item.content ? *item.content : TRY(read_transcript_file(item.file_path, !item.file_hash));
    transcript.hash = hashing::calculate_content_hash_sha256(transcript.bytes);
    return transcript;
}

}  // namespace tessaroke::upload_queue::upload
