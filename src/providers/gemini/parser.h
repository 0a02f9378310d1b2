#pragma once
// A Gemini CLI session, read strictly: a legacy `.json` document, or a `.jsonl` append log
// folded into the same record as the tool's own loader folds it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/canonical/converter.h"
#include "result.h"

namespace tessaroke::providers::gemini::parser {

struct Thought {
    std::string subject;  // empty where the record has none
    std::string description;
    std::string timestamp;

    // {"description", "subject", "timestamp"}: a generic value, members in key order.
    nlohmann::json to_json() const;
};

// A thought as a thinking block shows it: "subject: description", or the description alone
// where the thought has no subject.
std::string thinking_text(std::string_view subject, std::string_view description);

// Gemini CLI's own counts; a count the record leaves out is 0.
struct TokenUsage {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    std::uint32_t cached = 0;
    std::uint32_t thoughts = 0;
    std::uint32_t tool = 0;
    std::uint32_t total = 0;
};

struct ToolCall {
    std::string id;
    std::string name;
    std::optional<nlohmann::json> args;  // null reads as absent
    // A list of parts; a single part or a bare string is a list of one.
    std::optional<std::vector<nlohmann::json>> result;
    std::optional<std::string> status;
    std::map<std::string, nlohmann::json> extra;  // every other key, kept
};

struct GeminiMessage {
    std::string id;
    std::string timestamp;
    std::string type;
    // The text as the tool shows it: text parts joined, other parts as placeholders.
    std::string content;
    // The texts of the parts marked "thought": the model's reasoning, not its answer.
    std::vector<std::string> thought_parts;
    // What the tool put in the user's turn itself: its <session_context> block, or the
    // function responses it sends back. Not a prompt.
    bool injected = false;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::vector<Thought>> thoughts;
    std::optional<TokenUsage> tokens;
    std::optional<std::string> model;

    // The message line, without session id, working folder or thoughts in its metadata
    // (defined with the converter). Never skips, never fails.
    canonical::converter::Conversion to_canonical() const;
};

struct GeminiSession {
    std::string session_id;
    std::string project_hash;
    std::string start_time;
    std::string last_updated;
    std::vector<std::string> directories;  // the workspace folders it names, if any
    std::vector<GeminiMessage> messages;
    // Replies a "$rewindTo" or a replaced message list took out of the conversation after
    // their tokens were spent, in the order they left it.
    std::vector<GeminiMessage> removed_replies;
};

// The fold of an append log, record by record: the header record and the messages in their
// current order (see parse_session_log). Messages may be settled: left behind with only their
// ids kept, so that a long log is followed with a bounded window of its last messages. A record
// that would change a settled message or the list as a whole cannot be applied then; lost()
// tells it, and the fold must be done again from the start.
class LogFold {
public:
    LogFold() = default;
    // A fold of the log `source`: a message that does not read is left out of the session and
    // a whole line that does not parse passed over, each logged once at WARN with its line,
    // where a fold without a source fails the session on such a message.
    explicit LogFold(std::filesystem::path source);

    // One record; `line` is the number of the log's line it was read from.
    void take(nlohmann::json record, std::size_t line = 0);
    // The log's next line: numbered on from the lines taken before, a `whole` one (ended by a
    // line feed) counted. Blank lines and lines that do not parse are passed over.
    void take_line(std::string_view line, bool whole);
    const std::filesystem::path& source() const { return source_; }

    // Nothing until a header record was met: a "$set" alone makes no session.
    const nlohmann::json* header() const { return has_header_ ? &*header_ : nullptr; }
    // The messages not settled.
    const std::vector<nlohmann::json>& messages() const { return messages_; }
    // Replies with tokens that left the conversation and did not come back, as read.
    std::vector<GeminiMessage> removed_replies() const;
    // The header and the messages not settled read strictly, with the removed replies.
    Result<GeminiSession> session() const;
    // The same without the removed replies, which change only with removed_version().
    Result<GeminiSession> window() const;
    // What session() gives, its records moved out rather than copied; the fold starts afresh.
    Result<GeminiSession> take_session();
    std::uint64_t removed_version() const { return removed_version_; }

    // Leaves all messages but the last `keep` behind.
    void settle(std::size_t keep);
    bool lost() const { return lost_; }

private:
    static bool is_header(const nlohmann::json& record);
    void keep_removed(std::size_t from);
    void set_header(nlohmann::json record, std::size_t line);
    void merge(nlohmann::json set, std::size_t line);
    void upsert(nlohmann::json message, std::size_t line);
    void rewind_to(const std::string& id);
    void replace_messages(nlohmann::json list, std::size_t line);
    void reindex();

    std::filesystem::path source_;
    std::size_t next_line_ = 1;

    std::optional<nlohmann::json> header_;
    bool has_header_ = false;
    bool lost_ = false;
    std::uint64_t removed_version_ = 0;
    std::vector<nlohmann::json> messages_;
    std::vector<std::size_t> lines_;  // the line each message was read from
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_set<std::string> settled_;
    std::vector<std::pair<std::string, std::optional<GeminiMessage>>> removed_;
    std::unordered_map<std::string, std::size_t> removed_index_;
};

// The lines of an append log taken by the fold in order (see LogFold::take_line).
void fold_lines(std::string_view text, LogFold& fold);

// One legacy document. Errors are the reader's text; nothing partial. With a `source`, a
// message that does not read is left out instead, logged once at WARN with its position in the
// document's list ("message N", from 1).
Result<GeminiSession> parse_session(std::string_view text, const std::filesystem::path& source = {});

// An append log: the record with "sessionId" and "projectHash" is the header, a record with
// "id" a message (a later one with that id replaces it in place), {"$set": …} merges into the
// header ("messages" replaces them all), {"$rewindTo": id} drops that message and all after it
// (all of them for an unknown id). Lines that do not parse (one being written) are passed
// over. A log without a header is read as one legacy document. With a `source`, what does not
// read is left out and logged (see LogFold).
Result<GeminiSession> parse_session_log(std::string_view text, const std::filesystem::path& source = {});
// The same, the fold (and its source) left to the caller (with no header met it holds what was
// folded all the same).
Result<GeminiSession> parse_session_log(std::string_view text, LogFold& fold);

// By the file's extension: ".jsonl" is a log, anything else a document; `file` is the source.
Result<GeminiSession> parse_session_text(const std::filesystem::path& file, std::string_view text);

// A `content` value as the tool shows it (a string, one part or a list of parts).
Result<std::string> content_text(const nlohmann::json& content);

// One message record read strictly, as the messages of a session are read.
Result<GeminiMessage> read_message_record(const nlohmann::json& value);

// Says once at WARN that a thought of the message at `place` of `source` ("line N", "message
// N") had no subject and lost it.
void log_subject_lost(const std::filesystem::path& source, std::string_view place);

}  // namespace tessaroke::providers::gemini::parser
