#pragma once
// Small pieces several command families share.

#include <memory>
#include <string_view>

#include "commands/app_state.h"
#include "result.h"
#include "upload_queue/upload_queue.h"

namespace tessaroke::commands {

// The state's upload queue; "Upload queue is not available" while set-up has not made one.
Result<std::shared_ptr<upload_queue::UploadQueue>> upload_queue_of(const AppState& state);

// A progress line in a provider log; a line that cannot be written is reported on standard
// error as "Logging error: {e}" and the command goes on.
void log_progress(std::string_view log_name, std::string_view level, std::string_view message);

}  // namespace tessaroke::commands
