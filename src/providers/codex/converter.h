#pragma once
// One Codex rollout line into at most one canonical message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/canonical/converter.h"
#include "providers/canonical/message.h"
#include "providers/codex/types.h"

namespace tessaroke::providers::codex::converter {

// The line's id: SipHash-1-3 (zero keys) of the timestamp, 0xFF, the session id and 0xFF, and
// for the n-th repeat (n >= 1) of a timestamp within one file n as 8 little-endian bytes more,
// written as five groups of lower-case hex digits (36 characters).
std::string line_uuid(std::string_view timestamp, std::string_view session_id, std::uint64_t repeat = 0);

// A fork's parent as its own rollout holds it: the parent's session id and one fingerprint per
// record, its header first.
struct ParentRecords {
    std::string session_id;
    std::vector<std::uint64_t> fingerprints;
};

// What a record says, its time left out: a fork's copy of a parent record has the same.
std::uint64_t record_fingerprint(const CodexMessage& message);

// What the conversion of one file carries from line to line, so that every line of the file
// gets the file's session id and an id of its own, and a token count that only repeats the
// running total adds no usage again.
struct FileContext {
    std::string session_id;
    std::unordered_map<std::string, std::uint64_t> timestamps_seen;  // timestamp -> lines so far
    std::optional<nlohmann::json> last_total;  // the last "total_token_usage" seen
    // Once a rollout records each reply's usage apart ("token_usage_record"), those records
    // count and its token counts do not; a count taken before the first record (its reply's,
    // written first) leaves that record only what the count lacked.
    bool usage_records = false;
    std::optional<nlohmann::json> counted_before_record;  // its "last_token_usage"
    // The last line timestamp, for the lines of the older layout that carry none.
    std::string last_timestamp;
    // The prompt last written and whether it came as an event: the same words arriving the
    // other way next (a response item beside its event) are not a second prompt.
    struct Prompt {
        std::string text;
        bool from_event = false;
    };
    std::optional<Prompt> last_prompt;
    // Commands Codex reported failed before their result was written (by call id, with the
    // code they exited with), and the last results written that said no failure: a report
    // arriving after its result has only its own line to say so.
    std::unordered_map<std::string, std::optional<std::int64_t>> failed_commands;
    std::vector<std::string> recent_results;
    // A fork's copy of its parent's records: from the parent's header up to the fork's own
    // records, none of it this session's work.
    bool copying = false;
    std::optional<std::int64_t> own_start_ms;  // the session's own header's line time
    // With the parent's rollout at hand, the copy is the run of records equal to the parent's,
    // in order, and `parent_at` is the next parent record a copied line would repeat; without
    // it, the copy is the burst that ends at `copy_until_ms`.
    std::shared_ptr<const ParentRecords> parent;
    std::size_t parent_at = 0;
    std::optional<std::int64_t> copy_until_ms;
    // The lines before these, only read: a conversion of appended lines (or of a line still
    // being written) goes on from a file's context without copying or changing it.
    const FileContext* base = nullptr;

    std::uint64_t seen(const std::string& timestamp) const;
    FileContext continued() const;
    // Takes in what a continuation of this context added.
    void absorb(FileContext&& added);
};

// One line on its own: the session id is a "session_meta" line's own id, else "unknown".
canonical::converter::Conversion to_canonical(const CodexMessage& message);
// One line of a file: sessionId, uuid and tool ids come from the file's session id.
canonical::converter::Conversion to_canonical(const CodexMessage& message, FileContext& context);

// A "response_item" line; never skips. Errors: "Missing role in message", "Missing function
// name", "Tool result missing required fields: call_id='{id}', output length={n}".
Result<canonical::CanonicalMessage> convert_response_item(const CodexMessage& message,
                                                          const ResponseItemPayload& item, std::string_view uuid,
                                                          std::string_view session_id);

// Text the tool put before the conversation (instructions, environment, permissions), not
// typed by the user.
bool is_injected_context(std::string_view text);
// The folder an injected "<environment_context>" names in its "<cwd>".
std::optional<std::string> environment_cwd(std::string_view text);

// Whether a line starts a user turn (a prompt the user typed), for undoing turns.
bool is_prompt(const CodexMessage& message);
// Whether a line is the tool's work after a prompt (a reply, a call, a result, reasoning).
bool is_reply(const CodexMessage& message);

static_assert(canonical::converter::ToCanonical<CodexMessage>);

}  // namespace tessaroke::providers::codex::converter
