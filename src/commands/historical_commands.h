#pragma once
// The historical scan (record every session a provider already wrote, with "rescan-progress"
// events) and the historical sync (offer the scanned sessions to the upload queue).

#include "commands/call.h"

namespace tessaroke::commands {

// `providerId`, app handle injected. The sessions found, in the scanner's order, also those the
// database refused (counted in the events' `unrecorded` and in the log); when sessions were
// found and none could be recorded, the error "Failed to record any of the {n} sessions found:
// {first database error}" instead, without a "complete" event. Sessions whose canonical file
// could not be written are counted apart (the "complete" event's `unwritten`, with the first
// one's file and reason); when none could be written the error "Failed to write any of the {n}
// sessions found to the cache: {file}: {reason}" instead.
CommandResult scan_historical_sessions(const Call& call);
// `providerId`, state injected. Null once every scanned session was offered to the queue.
CommandResult sync_historical_sessions(const Call& call);

}  // namespace tessaroke::commands
