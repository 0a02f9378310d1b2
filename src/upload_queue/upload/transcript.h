#pragma once
// The transcript one upload sends, taken in a single read: the hash the service is asked about
// always names the very bytes that go out, even while the file keeps changing.

#include <string>

#include "result.h"
#include "upload_queue/types.h"

namespace tessaroke::upload_queue::upload {

struct Transcript {
    std::string bytes;
    std::string hash;  // SHA-256 of `bytes`, 64 lower-case hex characters
};

// The item's in-memory text when it carries one, else the file at its path.
Result<Transcript> read_transcript(const types::UploadItem& item);

}  // namespace tessaroke::upload_queue::upload
