/*
 * Turns the chats Cursor stores into canonical transcript files, either for the start-up scan,
 * which publishes an update per written chat, or for the historical scan, which returns a session
 * record per chat. In both, a chat's snapshot is read, its blobs are put in order, times are
 * worked out for that order, and the blobs are converted one by one into a buffered line writer
 * whose file is then committed. Orders hold indexes into the snapshot's messages, and times run
 * parallel to an order, so all three must come from the same snapshot. Buffered lines reach the
 * file only if flushed before the commit.
 */
#include "providers/cursor/scanner.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "logging/logging.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/historical_scan.h"
#include "providers/common/path_filter.h"
#include "providers/common/source_signature.h"
#include "providers/cursor/converter.h"
#include "providers/cursor/discovery.h"

namespace tessaroke::providers::cursor::scanner {
namespace {

using canonical::CanonicalMessage;
using common::session_info::SessionInfo;
namespace sink = providers::common::canonical_sink;
namespace historical_scan = providers::common::historical_scan;

constexpr std::string_view kProvider = "cursor";
constexpr std::string_view kTarget = "tessaroke::providers::cursor::scanner";

std::string lower(std::string text) {
    // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
    // which a plain `char` can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A text that does not parse gives no time instead of an error, so a bad timestamp leaves a
// session's start, end or duration empty but does not fail its scan.
std::optional<common::session_info::DateTime> parse_time(const std::string& text) {
    const auto millis = tessaroke::common::parse_rfc3339_millis(text);
    if (!millis) {
        return std::nullopt;
    }
    return common::session_info::DateTime(std::chrono::milliseconds(*millis));
}

// What the start-up scan's statistics line counts, message by message.
class Stats {
public:
    // A message with a role other than these three still counts in `messages_`, so the role counts
    // can add up to less than the total.
    void add(const CanonicalMessage& message) {
        ++messages_;
        // The source kind of a message is not kept on it; a JSON message's metadata says "json".
        const bool from_json = message.provider_metadata && message.provider_metadata->contains("format");
        const auto& role = message.message.role;
        if (role == "user") {
            ++(from_json ? user_json_ : user_proto_);
        } else if (role == "assistant") {
            ++(from_json ? assistant_json_ : assistant_proto_);
        } else if (role == "system") {
            ++system_;
        }
        // Only a message whose content is a list of blocks can add to the tool counts. Each test
        // adds 0 or 1, so one message with three tool calls adds 3.
        if (const auto* blocks = std::get_if<std::vector<canonical::ContentBlock>>(&message.message.content)) {
            for (const auto& block : *blocks) {
                tool_use_ += std::holds_alternative<canonical::ToolUseBlock>(block);
                tool_result_ += std::holds_alternative<canonical::ToolResultBlock>(block);
            }
        }
    }
    std::size_t messages() const { return messages_; }

    // `failed` counts blobs while the other numbers count messages. One blob can give several
    // messages, so the sum is not the number of blobs in the chat.
    void log(const std::string& session_id, const db::ChatSnapshot& chat, std::size_t failed) const {
        if (chat.messages.empty()) {
            return;
        }
        logging::app_info(kTarget,
                          fmt::format("Conversion stats for session {}: {} messages ({} user [{} JSON + {} protobuf], "
                                      "{} assistant [{} JSON + {} protobuf], {} system, {} tool_use, {} tool_result, "
                                      "{} skipped, {} failed)",
                                      session_id, messages_, user_json_ + user_proto_, user_json_, user_proto_,
                                      assistant_json_ + assistant_proto_, assistant_json_, assistant_proto_, system_,
                                      tool_use_, tool_result_, 0, failed));
    }

private:
    std::size_t messages_ = 0, user_json_ = 0, user_proto_ = 0, assistant_json_ = 0, assistant_proto_ = 0,
                system_ = 0, tool_use_ = 0, tool_result_ = 0;
};

// Start-up handling of one chat; the number of messages written.
Result<std::size_t> process_session(const events::bus::EventBus& bus, const Selection& selection,
                                    const types::CursorSession& found, const Written& handed,
                                    const std::string& source) {
    auto chat = TRY(read_chat_folder(found.db_path.parent_path()));
    if (!is_selected(selection, chat.session.project_name())) {
        return 0;
    }
    // Held until the function returns, so opening, writing, committing, the `handed` callback and
    // the publish all happen under one lock per session. It is taken after the selection test, so
    // a chat that is not selected neither waits for it nor opens a file.
    const auto lock = sink::lock_session_writes(kProvider, chat.session.session_id);
    auto file = TRY(sink::open_canonical_transcript(kProvider, chat.session.cwd, chat.session.session_id));
    LineWriter lines([&](std::string_view bytes) { return file.file.write(bytes); });
    Stats stats;
    const auto order = conversion_order(chat.snapshot);
    const auto times = message_times(chat.snapshot, order);
    // A blob that cannot be converted ends up in `errors` and the rest goes on; a failed load or
    // write returns here, before the commit.
    const auto errors = TRY(convert_positions(*chat.connection, chat.session, chat.snapshot, order, times, 0,
                                              [&](CanonicalMessage&& message) -> Result<void> {
                                                  stats.add(message);
                                                  return lines.add(message);
                                              }));
    // Nothing below loads blobs through the connection, only the snapshot and session are used, so
    // the read is let go before the file is finished.
    chat.reading.reset();
    for (const auto& error : errors) {
        logging::app_warn(kTarget, fmt::format("Failed to convert blob in session {}: {}", chat.session.session_id, error));
    }
    stats.log(chat.session.session_id, chat.snapshot, errors.size());
    // Counts converted messages, not written lines. Returning here skips the commit, the callback
    // and the publish, so no signature is sent for such a chat either.
    if (stats.messages() == 0) {
        return 0;  // the writer dropped: an older file stays as it was
    }
    // `LineWriter` does not flush when it is destroyed. Without this call, the lines since its
    // last flush would be missing from the committed file.
    TRY(lines.flush());
    const auto written = TRY(file.commit());
    auto git = git_facts_of(chat.snapshot, chat.session.cwd);  // before the snapshot is handed on
    if (handed) {
        handed(found.db_path.parent_path(), chat.snapshot, chat.session, position_keys(chat.snapshot, order, times),
               written);
    }
    events::types::SessionUpdated updated{chat.session.session_id, chat.session.project_name(), written.path.string(),
                                          written.size};
    common::git_facts::fill_git_facts(updated, std::move(git));
    // The scan looks signatures up by the id found in discovery, while this update carries the id
    // read from the chat itself. The signature is attached only when the two agree, so it is not
    // recorded under another session's id.
    if (chat.session.session_id == found.session_id) {
        updated.source_signature = common::source_signature::recorded_form(source);
        updated.source_project = chat.session.project_name();
    }
    // Comes after the commit, so whoever receives the update finds the finished file at its path.
    // If publishing fails, the session is counted as failed although its file is already in place.
    TRY(bus.publish(kProvider, std::move(updated)));
    return stats.messages();
}

SessionInfo session_info(const OpenedChat& chat, const sink::WrittenFile& written, const std::string& first_time,
                         const std::string& last_time, const std::optional<std::string>& cwd) {
    SessionInfo info;
    info.provider = kProvider;
    info.project_name = chat.session.project_name();
    info.session_id = chat.session.session_id;
    const std::string file_name = written.path.filename().string();
    // Only the display name is replaced when it is not UTF-8; `file_path` keeps the real path.
    info.file_name = tessaroke::common::is_valid_utf8(file_name) ? file_name : "unknown.jsonl";
    info.file_path = written.path;
    info.file_size = written.size;
    info.session_start_time = parse_time(first_time);
    info.session_end_time = parse_time(last_time);
    // The last answer may end after the last line's time (a reply's start).
    const auto ended_ms = chat_end(chat.snapshot);
    // The end is only ever moved later. With a last line at 10:00:00 and a step completed at
    // 10:00:07, the session ends at 10:00:07 and its duration grows by 7 seconds. If the last
    // line's time did not parse, the end stays empty even when the turns have times.
    if (ended_ms && info.session_end_time &&
        common::session_info::DateTime(std::chrono::milliseconds(*ended_ms)) > *info.session_end_time) {
        info.session_end_time = common::session_info::DateTime(std::chrono::milliseconds(*ended_ms));
    }
    if (info.session_start_time && info.session_end_time) {
        info.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*info.session_end_time -
                                                                                 *info.session_start_time)
                               .count();
    }
    info.cwd = cwd;
    // `cwd` is that of the first message, which may be its own folder; `convert_positions` fills
    // in the session's folder only where a message has none.
    common::git_facts::fill_git_facts(info, git_facts_of(chat.snapshot, cwd));
    return info;
}

// The record lists a chat's messages in time order. Most chats are in that order already and
// are written as they are converted; one that is not is converted again, sorted, and written.
Result<std::optional<SessionInfo>> scan_one(const Selection& selected, const historical_scan::Candidate& candidate) {
    // Three outcomes: an error for a chat that cannot be read, converted or written, nothing for
    // one outside the selection, and the session record once its file is written.
    auto chat = TRY(read_chat_folder(candidate.source.parent_path()));
    if (chat.snapshot.messages.empty()) {
        return fail("Empty session (no messages)");
    }
    if (!is_selected(selected, chat.session.project_name())) {
        return std::nullopt;
    }
    const auto lock = sink::lock_session_writes(kProvider, chat.session.session_id);
    // The path is only tested here, not used. Testing it before the file is opened lets a chat
    // with nothing to convert be reported as such, even when its path cannot be made either.
    if (auto path = common::canonical_path::get_canonical_path(kProvider, chat.session.cwd, chat.session.session_id);
        !path) {
        if (TRY(convert_chat(*chat.connection, chat.session, chat.snapshot)).messages.empty()) {
            return fail("No valid messages after conversion");
        }
        return fail(fmt::format("Failed to get canonical path: {}", path.error()));
    }
    auto file = sink::open_canonical_transcript(kProvider, chat.session.cwd, chat.session.session_id);
    if (!file) {
        return fail(fmt::format("Failed to write canonical file: {}", file.error()));
    }
    LineWriter lines([&](std::string_view bytes) { return file->file.write(bytes); });
    const auto order = conversion_order(chat.snapshot);
    const auto times = message_times(chat.snapshot, order);
    std::size_t count = 0;
    std::string first_time;
    std::string last_time;
    std::optional<std::string> cwd;
    bool in_order = true;
    // Streams and checks the order at once. Timestamps are compared as text, which is time order
    // as long as they share one format. With times :05, :09, :07 the third clears `in_order`; from
    // then on no line is added, but counting goes on. Equal times are in order.
    auto streamed = convert_positions(*chat.connection, chat.session, chat.snapshot, order, times, 0,
                                      [&](CanonicalMessage&& message) -> Result<void> {
                                          if (count++ == 0) {
                                              first_time = message.timestamp;
                                              cwd = message.cwd;
                                          } else if (message.timestamp < last_time) {
                                              in_order = false;
                                          }
                                          last_time = message.timestamp;
                                          return in_order ? lines.add(message) : Result<void>{};
                                      });
    if (!streamed) {
        return fail(fmt::format("Failed to write canonical file: {}", streamed.error()));
    }
    if (count == 0) {
        return fail("No valid messages after conversion");
    }
    // The lines streamed so far are dropped: the file opened above is not committed on this path.
    // `chat.reading` is kept, because the second conversion loads the blobs through the connection
    // again.
    if (!in_order) {
        auto converted = TRY(convert_chat(*chat.connection, chat.session, chat.snapshot));
        auto& messages = converted.messages;
        // The sort must be stable: messages with the same timestamp, such as those split from one
        // blob, keep their conversion order. `front()` and `back()` below need at least one
        // message, which the count from the first pass stands for.
        std::stable_sort(messages.begin(), messages.end(),
                         [](const CanonicalMessage& a, const CanonicalMessage& b) { return a.timestamp < b.timestamp; });
        auto written = sink::write_canonical_transcript(kProvider, chat.session.cwd, chat.session.session_id,
                                                        canonical::to_transcript_lenient(messages));
        if (!written) {
            return fail(fmt::format("Failed to write canonical file: {}", written.error()));
        }
        return session_info(chat, *written, messages.front().timestamp, messages.back().timestamp,
                            messages.front().cwd);
    }
    chat.reading.reset();
    // The lambda gives `TRY` a place to return to, so a failed flush and a failed commit both get
    // the same error prefix below.
    auto written = [&]() -> Result<sink::WrittenFile> {
        TRY(lines.flush());
        return file->commit();
    }();
    if (!written) {
        return fail(fmt::format("Failed to write canonical file: {}", written.error()));
    }
    return session_info(chat, *written, first_time, last_time, cwd);
}

}  // namespace

// Changes when the store, its write-ahead log or the session's working folder changes.
// `scan_existing_sessions` compares it with the recorded one to skip a chat without opening it.
std::string source_signature(const types::CursorSession& session) {
    // A commit lands in the write-ahead log first, and a checkpoint moves it into the store.
    std::filesystem::path wal = session.db_path;
    // `+=` appends to the file name itself, where `/=` would add a new path component: `x.db`
    // becomes `x.db-wal`.
    wal += "-wal";
    const std::filesystem::path files[] = {session.db_path, wal};
    // A projects folder made later names a working folder the chat's records never did.
    return common::source_signature::of_files(files) + "\ncwd " + session.cwd.value_or("-");
}

// No selection means every project. A selection that is present but empty matches none.
bool is_selected(const Selection& selection, const std::string& project_name) {
    return !selection || std::find(selection->begin(), selection->end(), project_name) != selection->end();
}

namespace {

// Builds the order from nothing. It follows the conversation root when the root and the archives
// account for all JSON messages, and otherwise falls back to the order in which the snapshot holds
// its messages.
void order_whole(const db::ChatSnapshot& chat, OrderMemo& memo) {
    memo = OrderMemo{};
    memo.messages = chat.messages.size();
    // Step records repeat the replies of the JSON messages and roots and turns are no messages:
    // once a chat has JSON messages, its other blobs are not converted.
    memo.has_json = std::any_of(chat.messages.begin(), chat.messages.end(),
                                [](const db::DecodedBlob& blob) { return blob.summary.json; });
    std::vector<std::size_t> rowid_order;
    for (std::size_t i = 0; i < chat.messages.size(); ++i) {
        if (!memo.has_json || chat.messages[i].summary.json) {
            rowid_order.push_back(i);
        }
    }
    if (!chat.root || chat.root->message_ids.empty()) {
        memo.order = std::move(rowid_order);
        return;
    }
    std::unordered_set<std::string> in_root(chat.root->message_ids.begin(), chat.root->message_ids.end());
    // What compactions summarised comes first, each once, then each summary the root no longer lists.
    std::vector<std::string> ids;
    std::unordered_set<std::string> archived;
    // `insert(id).second` is true only the first time an id is seen, which keeps an id summarised
    // by two compactions from being converted twice. Ids the root still lists are left to the
    // root's own part.
    const auto add_archived = [&](const std::string& id) {
        if (!in_root.contains(id) && archived.insert(id).second) {
            ids.push_back(id);
        }
    };
    // Suppose archive 1 holds A and B with summary S1, archive 2 holds S1 and C with summary S2,
    // and the root lists S2 and D. The second S1 is a repeat and S2 is in the root, so the result
    // is A, B, S1, C, S2, D.
    for (const auto& archive : chat.archives) {
        for (const auto& id : archive.summarized_ids) {
            add_archived(id);
        }
        if (archive.summary_message_id) {
            add_archived(*archive.summary_message_id);
        }
    }
    ids.insert(ids.end(), chat.root->message_ids.begin(), chat.root->message_ids.end());
    // Blob ids are lowered because the root's ids are lower-case hex. One unlisted JSON message is
    // enough to give up the listed order for the whole chat, since nothing tells where it would
    // belong.
    for (const auto& blob : chat.messages) {
        // A message neither lists (an edited-away branch) means they cannot tell the whole story.
        if (blob.summary.json && !in_root.contains(lower(blob.id)) && !archived.contains(lower(blob.id))) {
            memo.order = std::move(rowid_order);
            return;
        }
    }
    bool all_found = true;
    for (const auto& id : ids) {
        // A listed message without a stored blob (dropped, NULL) is skipped.
        if (const auto found = chat.position_of.find(id); found != chat.position_of.end()) {
            memo.order.push_back(found->second);
        } else {
            all_found = false;
        }
    }
    // A listed message stored later would take its place among the others.
    memo.extendable = all_found;
    // What was seen of the root and archives is kept so that `order_extended` can tell an appended
    // message from any other change.
    memo.root_ids = chat.root->message_ids;
    memo.archive_ids = chat.root->archive_ids;
    memo.archives = chat.archives.size();
    memo.in_root = std::move(in_root);
    memo.archived = std::move(archived);
}

// The memo's order extended by the messages the root now lists after those it listed; false
// when the chat changed in any other way, leaving the memo to be made again.
bool order_extended(const db::ChatSnapshot& chat, OrderMemo& memo) {
    // May return false with the memo partly updated. That does no harm because the caller then
    // runs `order_whole`, which resets the memo first. A chat with fewer messages than before has
    // lost some, so its old indexes cannot be kept.
    if (!memo.extendable || !chat.root || chat.messages.size() < memo.messages) {
        return false;
    }
    const auto& ids = chat.root->message_ids;
    // The ids listed before must be an exact prefix of the new list. From A, B to A, B, C the
    // order can grow by C; from A, B to A, C it is made again. The size test comes first because
    // `std::equal` would otherwise read past the end of the shorter list.
    if (chat.root->archive_ids != memo.archive_ids || chat.archives.size() != memo.archives ||
        ids.size() < memo.root_ids.size() || !std::equal(memo.root_ids.begin(), memo.root_ids.end(), ids.begin())) {
        return false;
    }
    // Runs before the check of newly stored blobs, which looks in `in_root`. In the other order,
    // each newly listed message would look unlisted and force a full rebuild.
    for (std::size_t i = memo.root_ids.size(); i < ids.size(); ++i) {
        // An archived message the root lists again leaves the archived part.
        if (memo.archived.contains(ids[i])) {
            return false;
        }
        memo.in_root.insert(ids[i]);
    }
    for (std::size_t i = memo.messages; i < chat.messages.size(); ++i) {
        const auto& blob = chat.messages[i];
        // The first JSON message in a chat that had none changes which blobs are converted at all,
        // so the old order is of no use. Newly stored blobs that are not JSON need no check.
        if (blob.summary.json && (!memo.has_json || (!memo.in_root.contains(lower(blob.id)) &&
                                                     !memo.archived.contains(lower(blob.id))))) {
            return false;
        }
    }
    for (std::size_t i = memo.root_ids.size(); i < ids.size(); ++i) {
        if (const auto found = chat.position_of.find(ids[i]); found != chat.position_of.end()) {
            memo.order.push_back(found->second);
        } else {
            // The order is still right for this call, but the missing message may be stored later
            // and belongs before any appended after it. The next call therefore rebuilds.
            memo.extendable = false;
        }
        memo.root_ids.push_back(ids[i]);
    }
    memo.messages = chat.messages.size();
    return true;
}

}  // namespace

std::vector<std::size_t> conversion_order(const db::ChatSnapshot& chat) {
    OrderMemo memo;
    order_whole(chat, memo);
    // `order` is a member of a local, which is not moved from implicitly, so without `std::move`
    // the vector would be copied.
    return std::move(memo.order);
}

// For callers that convert a growing chat repeatedly with the same memo. The reference points into
// the memo, so the next call with that memo can change what it shows.
const std::vector<std::size_t>& conversion_order(const db::ChatSnapshot& chat, OrderMemo& memo) {
    if (!order_extended(chat, memo)) {
        order_whole(chat, memo);
    }
    return memo.order;
}

namespace {

// Returns a view into the caller's text, valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

// Entry `i` belongs to `order[i]`. The result has either no time at all, when there are no turns
// or nothing matched, or a time in every entry, never decreasing.
std::vector<std::optional<std::int64_t>> message_times(const db::ChatSnapshot& chat,
                                                       const std::vector<std::size_t>& order) {
    std::vector<std::optional<std::int64_t>> times(order.size());
    if (chat.turns.empty()) {
        return times;
    }
    // Each prompt opens the next turn; a reply takes the start of the step that holds its text or
    // tool call, a tool's output the end of its call.
    std::optional<std::size_t> turn;
    std::size_t next_step = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& message = chat.messages[order[i]].summary;
        if (!message.json) {
            continue;
        }
        // Summaries and context messages also have the role "user" but were not typed as prompts.
        // Counting them would shift every later prompt to the wrong turn.
        if (message.role == "user" && !message.is_summary && !message.context) {
            turn = turn ? *turn + 1 : 0;
            next_step = 0;
            // There can be more prompts than recorded turns. `turn` still moves on, so that the
            // replies to such a prompt are skipped below and do not match steps of an earlier
            // turn.
            if (*turn < chat.turns.size()) {
                times[i] = chat.turns[*turn].user.started_ms;
            }
            continue;
        }
        if (!turn || *turn >= chat.turns.size()) {
            continue;
        }
        const auto& steps = chat.turns[*turn].steps;
        // A tool call is matched by its id, an assistant step by the key of its text. A step with
        // blank text matches nothing, and neither does a reasoning step, which has no times of its
        // own.
        const auto holds = [&](const protobuf::Step& step) {
            if (step.kind == protobuf::Step::Kind::ToolCall) {
                return std::find(message.call_ids.begin(), message.call_ids.end(), step.tool_call_id) !=
                       message.call_ids.end();
            }
            return step.kind == protobuf::Step::Kind::Assistant && !trimmed(step.text).empty() &&
                   std::find(message.text_keys.begin(), message.text_keys.end(), db::text_key(step.text)) !=
                       message.text_keys.end();
        };
        // Searches from the first step and leaves `next_step` alone, because the reply that made
        // the call has usually moved `next_step` past it already. A call without an end time gives
        // its start.
        if (message.role == "tool") {
            for (const auto& step : steps) {
                if (holds(step)) {
                    times[i] = step.span.completed_ms ? step.span.completed_ms : step.span.started_ms;
                    break;
                }
            }
            continue;
        }
        // Searching onward from the last match tells repeated replies apart. With steps "ok" at
        // 100, a tool call, and "ok" at 300, the first "ok" takes 100 and sets `next_step` to 1,
        // so the second finds the step at 300. A reply without a match leaves `next_step` as it
        // was.
        for (std::size_t k = next_step; k < steps.size(); ++k) {
            if (holds(steps[k])) {
                times[i] = steps[k].span.started_ms;
                next_step = k + 1;
                break;
            }
        }
    }
    // What comes before the first known time was sent with it; the rest keeps the time before
    // it, and no message is earlier than the one before it.
    std::optional<std::int64_t> first;
    for (const auto& time : times) {
        if (time) {
            first = time;
            break;
        }
    }
    if (!first) {
        return times;
    }
    // Starting from the first known time fills the gap before it. For example, none, 100, none,
    // 90, 150 becomes 100, 100, 100, 100, 150: the 90 is raised to the time before it.
    std::int64_t last = *first;
    for (auto& time : times) {
        last = std::max(last, time.value_or(last));
        time = last;
    }
    return times;
}

// Picks the branch of the repository that holds the working folder. Only the branch can be told
// from the root, so the commit stays empty.
common::git_facts::GitFacts git_facts_of(const db::ChatSnapshot& chat, const std::optional<std::string>& cwd) {
    if (!chat.root) {
        return {};
    }
    const auto& branches = chat.root->branches;
    const protobuf::TrackedBranch* found = nullptr;
    if (cwd) {
        for (const auto& tracked : branches) {
            const bool holds = tracked.repo_path == *cwd ||
                               common::path_filter::components_below(*cwd, tracked.repo_path).has_value();
            // The longest path wins, so a nested repository is preferred to the one around it: for
            // `/w/app/lib`, a repository at `/w/app/lib` beats one at `/w/app`. Of equal lengths
            // the first is kept.
            if (holds && (found == nullptr || tracked.repo_path.size() > found->repo_path.size())) {
                found = &tracked;
            }
        }
    }
    // A single tracked repository is taken even when the folder is unknown or lies elsewhere. With
    // two or more and no match, there is no telling which applies, so no branch is given.
    if (found == nullptr && branches.size() == 1) {
        found = &branches.front();
    }
    return {.branch = found ? std::optional(found->branch) : std::nullopt, .commit = std::nullopt};
}

std::optional<std::int64_t> chat_end(const db::ChatSnapshot& chat) {
    std::optional<std::int64_t> end;
    const auto see = [&](const protobuf::Span& span) {
        // Starts are compared as well as ends, because a step or prompt may have a start but no
        // completion.
        for (const auto& time : {span.started_ms, span.completed_ms}) {
            if (time && (!end || *time > *end)) {
                end = time;
            }
        }
    };
    for (const auto& turn : chat.turns) {
        see(turn.user);
        for (const auto& step : turn.steps) {
            see(step.span);
        }
    }
    return end;
}

// Pairs each position's rowid with its time, in conversion order. `times` must have been made for
// this same `order`, as it is indexed without a check.
std::vector<PositionKey> position_keys(const db::ChatSnapshot& chat, const std::vector<std::size_t>& order,
                                       const std::vector<std::optional<std::int64_t>>& times) {
    std::vector<PositionKey> keys;
    keys.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        keys.push_back({chat.messages[order[i]].rowid, times[i]});
    }
    return keys;
}

Result<std::vector<std::string>> convert_positions(db::Connection& connection, const types::CursorSession& session,
                                                   const db::ChatSnapshot& chat, const std::vector<std::size_t>& order,
                                                   const std::vector<std::optional<std::int64_t>>& times,
                                                   std::size_t from, const Emit& emit) {
    std::vector<std::string> errors;
    // Two kinds of failure are kept apart: a blob that does not convert adds an error text and is
    // passed over, while a failed load or a failed `emit` ends the whole run. `from` lets a caller
    // convert only the positions after those it already has.
    for (std::size_t i = from; i < order.size(); ++i) {
        const auto& blob = chat.messages[order[i]];
        db::LoadedMessage loaded;
        TRY(db::load_message(connection, blob, loaded));
        // `i` counts from the start of the order, not from `from`, so a blob gets the same number
        // whether it is converted in the first run or a later one.
        const converter::CursorMessageWithRaw raw{*loaded.message, loaded.bytes, chat.metadata.created_at,
                                                  static_cast<std::int64_t>(i), session.session_id, blob.id, times[i]};
        auto messages = raw.to_canonical_split();
        if (!messages) {
            errors.push_back(std::move(messages.error()));
            continue;
        }
        for (auto& message : *messages) {
            // One blob can split into several messages; all get the session's id, while a message
            // that names its own working folder keeps it.
            message.session_id = session.session_id;
            if (!message.cwd) {
                message.cwd = session.cwd;
            }
            TRY(emit(std::move(message)));
        }
    }
    return errors;
}

// Holds all messages in memory, unlike the streaming callers, which is what sorting them needs.
// Errors of single blobs are returned beside the messages.
Result<ConvertedChat> convert_chat(db::Connection& connection, const types::CursorSession& session,
                                   const db::ChatSnapshot& chat) {
    ConvertedChat converted;
    const auto order = conversion_order(chat);
    const auto times = message_times(chat, order);
    converted.ended_ms = chat_end(chat);
    converted.blob_errors = TRY(convert_positions(connection, session, chat, order, times, 0,
                                                  [&](CanonicalMessage&& message) -> Result<void> {
                                                      converted.messages.push_back(std::move(message));
                                                      return {};
                                                  }));
    return converted;
}

namespace {

constexpr std::size_t kFlushBytes = 1u << 20;
// A buffer grown far beyond the flush size by one long line is not kept for the next chat.
constexpr std::size_t kKeptBufferBytes = 4 * kFlushBytes;

// One buffer per thread, passed from chat to chat: growing a fresh one for each chat cost page
// faults and copies in the scan.
std::string& spare_buffer() {
    // Per thread, so scans running side by side need no lock for it.
    thread_local std::string spare;
    return spare;
}

}  // namespace

LineWriter::LineWriter(std::function<Result<void>(std::string_view)> out) : out_(std::move(out)) {
    // Takes the spare and leaves an empty string in its place, so a second writer on the same
    // thread starts with its own buffer and the two never share one.
    buffer_.swap(spare_buffer());
    buffer_.clear();
}

// Lines not yet flushed are dropped, not written; the scans rely on this when they give up a file.
LineWriter::~LineWriter() {
    if (buffer_.capacity() > kKeptBufferBytes) {
        return;
    }
    buffer_.clear();
    buffer_.swap(spare_buffer());
}

Result<void> LineWriter::add(const CanonicalMessage& message) {
    const std::size_t start = buffer_.size();
    // The newline goes before each line except the first, so the output does not end in one.
    // `lines_` counts over the writer's whole life, so the first line after a flush is still
    // separated from the one already written.
    if (lines_ > 0) {
        buffer_ += '\n';
    }
    if (!canonical::append_line(message, buffer_)) {
        // Cutting back to `start` also removes the newline just added, which would otherwise leave
        // an empty line.
        buffer_.resize(start);  // a message without a line is left out
        return {};
    }
    ++lines_;
    if (buffer_.size() >= kFlushBytes) {
        return flush();
    }
    return {};
}

Result<void> LineWriter::flush() {
    if (buffer_.empty()) {
        return {};
    }
    // If writing fails, the error returns before the buffer is cleared. An empty buffer never
    // reaches `out_`.
    TRY(out_(buffer_));
    buffer_.clear();
    return {};
}

// Only a failed discovery ends the scan; a chat that fails is logged and counted, and the next one
// follows.
Result<ScanSummary> scan_existing_sessions(const events::bus::EventBus& bus, const Selection& selection,
                                           const Written& written, const std::filesystem::path& chats_root) {
    logging::app_info(kTarget, "🔍 Starting Cursor session scan");
    const auto sessions = TRY(discover_sessions(chats_root));
    logging::app_info(kTarget, fmt::format("📊 Found {} Cursor sessions to scan", sessions.size()));
    ScanSummary summary;
    summary.total_sessions = sessions.size();
    const auto recorded = common::source_signature::Recorded::load(kProvider);
    for (const auto& session : sessions) {
        // Taken before the chat is read: a commit made meanwhile makes the next pass convert it.
        const std::string source = source_signature(session);
        if (recorded.unchanged(session.session_id, source)) {
            ++summary.unchanged;
            continue;
        }
        auto processed = process_session(bus, selection, session, written, source);
        if (!processed) {
            ++summary.failed;
            logging::app_warn(kTarget, fmt::format("❌ Failed to process session {} ({}): {}", session.session_id,
                                                   session.project_name(), processed.error()));
            continue;
        }
        // Also counts chats outside the selection and chats without messages, for which
        // `process_session` returns 0.
        ++summary.processed;
        summary.total_messages += *processed;
        logging::app_debug(kTarget, fmt::format("✅ Processed session {} ({}) - {} messages", session.session_id,
                                                session.project_name(), *processed));
    }
    logging::app_info(kTarget, fmt::format("✨ Cursor scan complete: {} processed, {} failed, {} messages",
                                           summary.processed, summary.failed, summary.total_messages));
    if (summary.unchanged > 0) {
        logging::app_info(kTarget, fmt::format("↷ {} Cursor sessions unchanged since they were recorded", summary.unchanged));
    }
    return summary;
}

Result<std::vector<SessionInfo>> scan_sessions_filtered(const Selection& selected,
                                                        const std::filesystem::path& chats_root) {
    const auto sessions = TRY(discover_sessions(chats_root));
    std::vector<historical_scan::Candidate> candidates;
    for (const auto& session : sessions) {
        // The project name here comes from discovery. `scan_one` tests the selection again with
        // the name read from the chat itself, which can differ.
        candidates.push_back({session.project_name(), session.db_path, session.session_id, source_signature(session)});
    }
    sink::log_line(kProvider, "INFO", fmt::format("📊 Found {} Cursor sessions to scan", sessions.size()));
    historical_scan::ScanTexts texts{std::string(kProvider), "Cursor"};
    texts.failure_line = [](const historical_scan::Candidate& candidate, const std::string& error) {
        return fmt::format("Failed to scan Cursor session {}: {}", candidate.session_id, error);
    };
    auto scanned = historical_scan::run_selecting(
        texts, candidates, [&](const historical_scan::Candidate& candidate) { return scan_one(selected, candidate); },
        selected);
    sink::log_line(kProvider, "INFO", fmt::format("✅ Scanned {} Cursor sessions", scanned.size()));
    return scanned;
}

}  // namespace tessaroke::providers::cursor::scanner
