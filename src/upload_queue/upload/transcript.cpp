#include "upload_queue/upload/transcript.h"

#include "common/files.h"
#include "upload_queue/hashing.h"

namespace tessaroke::upload_queue::upload {
namespace {

// The uploader's only read of a transcript file. The whole file is taken: the canonical file is
// replaced whole by rename, so one read sees one complete version of it.
Result<std::string> read_transcript_file(const std::filesystem::path& path) { return common::read_file(path); }

}  // namespace

Result<Transcript> read_transcript(const types::UploadItem& item) {
    Transcript transcript;
    transcript.bytes = item.content ? *item.content : TRY(read_transcript_file(item.file_path));
    transcript.hash = hashing::calculate_content_hash_sha256(transcript.bytes);
    return transcript;
}

}  // namespace tessaroke::upload_queue::upload
