#include "providers/claude/converter_utils.h"

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fast_json.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "common/uuid.h"
#include "common/time.h"
#include "common/utf8.h"
#include "providers/canonical/message.h"
#include "providers/canonical/message_view.h"
#include "providers/claude/converter.h"
#include "providers/claude/types.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/line_pieces.h"
#include "providers/common/path_filter.h"

namespace tessaroke::providers::claude::converter_utils {
namespace {

using Path = std::filesystem::path;
using json = nlohmann::json;
using providers::common::canonical_sink::log_line;

using tessaroke::common::FileFacts;
using tessaroke::common::file_facts;
namespace incremental = providers::common::incremental_conversion;

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Where a side transcript was looked for, and what was there, so a later change is noticed.
struct SideLookup {
    Path beside;
    std::optional<FileFacts> beside_facts;
    Path nested;  // empty when the session id cannot name a folder
    std::optional<FileFacts> nested_facts;
    Path workflow;  // the one a workflow run holds, when it was found there
    std::optional<FileFacts> workflow_facts;

    bool unchanged() const {
        return file_facts(beside) == beside_facts && (nested.empty() || file_facts(nested) == nested_facts) &&
               (workflow.empty() || file_facts(workflow) == workflow_facts);
    }
};

// A workflow's sub-agents: <session>/subagents/workflows/<run id>/agent-<id>.jsonl. The first
// run, in name order, that holds the named one.
Path find_in_workflows(const Path& subagents, const std::string& name) {
    std::error_code error;
    std::vector<Path> runs;
    for (std::filesystem::directory_iterator it(subagents / "workflows", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code type_error;
        if (it->is_directory(type_error) && !type_error) {
            runs.push_back(it->path());
        }
    }
    std::sort(runs.begin(), runs.end());
    for (const auto& run : runs) {
        if (file_facts(run / name)) {
            return run / name;
        }
    }
    return {};
}

// The replies of an earlier session that a transcript repeats (a fork, or an older resume that
// copied its history into a new file), by reply key: their usage counts in that session only.
struct Replayed {
    std::string session_id;
    bool found = false;  // its transcript was there to read
    std::unordered_set<std::string> keys;
    // Replies that session itself copied from the transcript reading it: two transcripts that
    // name each other for one reply count it in the one whose id sorts first.
    std::unordered_set<std::string> copied_back;
};

// A reply split over several lines repeats its id and request id; where no request id is
// written, the id alone names it.
std::string reply_key(std::string_view message_id, std::optional<std::string_view> request_id) {
    std::string key(message_id);
    key += '\n';
    key += request_id.value_or("");
    return key;
}

// What the conversion knows after a run of lines. A state can continue another one, which it
// only reads, so that lines converted on top of a long transcript do not copy what it knows.
struct LineState {
    std::optional<std::string> working_folder;
    std::size_t line_number = 0;
    std::unordered_set<std::string> named_agents;  // each side transcript goes in once
    std::vector<SideLookup> side_lookups;
    // The last non-empty branch a line of the transcript itself names (side transcripts never
    // change it): the session's branch.
    std::string git_branch;
    // The time of the last line written, for a line that has none of its own (a summary).
    std::string last_time;
    // Such lines met before any timed line: they take the time of the first one that follows.
    std::vector<canonical::CanonicalMessage> untimed;
    // The earlier sessions this transcript copies replies from, each read once.
    std::vector<std::shared_ptr<const Replayed>> replayed;
    // Prompts typed while a turn ran, waiting to be sent, oldest first.
    std::vector<std::string> queued;
    const LineState* base = nullptr;

    bool named(const std::string& agent_id) const {
        return named_agents.contains(agent_id) || (base != nullptr && base->named(agent_id));
    }
    LineState continued() const {
        LineState next;
        next.working_folder = working_folder;
        next.line_number = line_number;
        next.git_branch = git_branch;
        next.last_time = last_time;
        next.untimed = untimed;
        next.replayed = replayed;
        next.queued = queued;
        next.base = this;
        return next;
    }
    // Takes in what a continuation of this state added.
    void absorb(LineState&& added) {
        working_folder = std::move(added.working_folder);
        line_number = added.line_number;
        git_branch = std::move(added.git_branch);
        last_time = std::move(added.last_time);
        untimed = std::move(added.untimed);
        replayed = std::move(added.replayed);
        queued = std::move(added.queued);
        named_agents.merge(added.named_agents);
        side_lookups.insert(side_lookups.end(), std::make_move_iterator(added.side_lookups.begin()),
                            std::make_move_iterator(added.side_lookups.end()));
    }
    // The session whose reply `key` is, when an earlier one holds it: `own`, the transcript's
    // session, keeps a reply it and that session copied from each other when its id sorts first.
    const Replayed* replayed_in(const std::string& key, std::string_view own) const {
        for (const auto& source : replayed) {
            if (source->keys.contains(key) || (source->copied_back.contains(key) && source->session_id < own)) {
                return source.get();
            }
        }
        return nullptr;
    }
    bool read_replays_of(std::string_view session) const {
        return std::any_of(replayed.begin(), replayed.end(), [&](const auto& source) { return source->session_id == session; });
    }
    void saw_branch(std::string_view branch) {
        if (!branch.empty()) {
            git_branch.assign(branch);
        }
    }
};

// A whole conversion hands its text to the canonical file in pieces of about this size.
constexpr std::size_t kPieceBytes = 1 << 20;

// The canonical text being built: lines joined by one line feed.
struct Output {
    std::string text;
    bool has_lines = false;  // lines before `text` count too (an append)
    std::size_t left_out_blocks = 0;  // content blocks written as placeholders
    // Set for a whole conversion: once the file's place is known, `text` goes to it whenever
    // it reaches a piece, so a long transcript's text is never held, nor grown, whole.
    bool hands_over = false;
    std::optional<providers::common::canonical_sink::CanonicalWriter> file;
    std::uint64_t handed_over = 0;  // bytes already in `file`

    std::uint64_t size() const { return handed_over + text.size(); }

    void add(std::string_view line) {
        if (has_lines) {
            text += '\n';
        }
        text += line;
        has_lines = true;
    }
};

struct Transcript {
    const Path& source;
    const Path& folder;
    std::string_view session_id;
};

// What a line read the fast way leaves for the caller, copied out of the parser's values.
struct FastLine {
    std::optional<std::string> cwd;
    std::optional<std::string> agent_id;
    std::optional<std::string> unknown_kind;  // the "type" of a line of a kind nobody here knows
};

// The "type" text of a line's object, when it has one.
std::optional<std::string_view> kind_of(simdjson::dom::element value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto type = value.get_object().value_unsafe().at_key("type");
    if (type.error() != simdjson::SUCCESS || !type.value_unsafe().is_string()) {
        return std::nullopt;
    }
    return type.value_unsafe().get_string().value_unsafe();
}

std::optional<std::string_view> branch_of(simdjson::dom::element value) {
    const auto branch = value.get_object().value_unsafe().at_key("gitBranch");
    if (branch.error() != simdjson::SUCCESS || !branch.value_unsafe().is_string()) {
        return std::nullopt;
    }
    return branch.value_unsafe().get_string().value_unsafe();
}

// The line read and written straight from the fast reader's values, with what the strict way
// would give; nothing, with `out` as it was, where the strict way must read it (it then gives
// the entry or the error text). `state`, for a line of the transcript itself, learns its branch
// and time.
std::optional<FastLine> convert_line_fast(std::string_view line, std::string_view within, std::string_view session_id,
                                          Output& out, LineState* state) {
    // The bytes after the line, up to the end of the text it was split from, may be read.
    const auto readable_after = static_cast<std::size_t>(within.data() + within.size() - (line.data() + line.size()));
    const auto value = tessaroke::common::parse_strict_view(line, readable_after);
    if (!value) {
        return std::nullopt;
    }
    if (const auto kind = kind_of(*value); kind && types::line_kind(*kind) != types::LineKind::Conversation) {
        if (*kind == "queue-operation" && state != nullptr) {
            return std::nullopt;  // the queue is followed the strict way
        }
        FastLine skipped;
        if (types::line_kind(*kind) == types::LineKind::Unknown) {
            skipped.unknown_kind = std::string(*kind);
        }
        if (state != nullptr) {
            state->saw_branch(branch_of(*value).value_or(""));
        }
        return skipped;
    }
    // A line waiting for a time is written before the next timed one, the strict way.
    if (state != nullptr && !state->untimed.empty()) {
        return std::nullopt;
    }
    const auto entry = types::read_claude_entry_view(*value);
    if (!entry) {
        return std::nullopt;
    }
    // A line copied from another session, or a reply an earlier session holds: the strict way
    // finds that session and counts the reply there.
    if (state != nullptr) {
        if ((entry->session_id && *entry->session_id != session_id) ||
            value->get_object().value_unsafe().at_key("forkedFrom").error() == simdjson::SUCCESS) {
            return std::nullopt;
        }
        if (!state->replayed.empty() && entry->type == types::ClaudeEntryType::Assistant) {
            if (const auto id = types::text_member(entry->message, "id");
                id && state->replayed_in(reply_key(*id, entry->request_id), session_id) != nullptr) {
                return std::nullopt;
            }
        }
    }
    auto converted = converter::to_canonical_view(*entry);
    if (!converted) {
        return std::nullopt;
    }
    if (*converted) {
        (*converted)->session_id = session_id;
        const std::size_t start = out.text.size();
        if (out.has_lines) {
            out.text += '\n';
        }
        if (!canonical::append_view_line(**converted, out.text)) {
            out.text.resize(start);
            return std::nullopt;
        }
        out.has_lines = true;
        if (state != nullptr) {
            state->last_time.assign((*converted)->timestamp);
        }
    }
    if (state != nullptr && entry->git_branch) {
        state->saw_branch(*entry->git_branch);
    }
    FastLine read;
    if (entry->cwd) {
        read.cwd = std::string(*entry->cwd);
    }
    if (*converted) {
        if (const auto agent = types::named_agent_id(*entry)) {
            read.agent_id = std::string(*agent);
        }
    }
    return read;
}

void insert_side_transcript(const Transcript& transcript, const std::string& agent_id, LineState& state,
                            Output& out) {
    // The id becomes part of a file name: transcript content must never lead to another file.
    if (!tessaroke::common::is_plain_file_name(agent_id)) {
        log_line(kProvider, "WARN",
                 fmt::format("⚠ Ignoring side transcript with an unsafe agent id: {}",
                             nlohmann::json(agent_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        return;
    }
    if (state.named(agent_id)) {
        return;
    }
    state.named_agents.insert(agent_id);
    const std::string name = "agent-" + agent_id + ".jsonl";
    SideLookup lookup;
    lookup.beside = transcript.folder / name;
    lookup.beside_facts = file_facts(lookup.beside);
    // Current Claude Code keeps them in a folder of the session; older versions beside it.
    if (tessaroke::common::is_plain_file_name(transcript.session_id)) {
        const Path subagents = transcript.folder / std::string(transcript.session_id) / "subagents";
        lookup.nested = subagents / name;
        lookup.nested_facts = file_facts(lookup.nested);
        if (!lookup.beside_facts && !lookup.nested_facts) {
            lookup.workflow = find_in_workflows(subagents, name);
            lookup.workflow_facts = lookup.workflow.empty() ? std::nullopt : file_facts(lookup.workflow);
        }
    }
    const Path chosen = lookup.beside_facts   ? lookup.beside
                        : lookup.nested_facts ? lookup.nested
                                              : lookup.workflow;
    state.side_lookups.push_back(std::move(lookup));
    if (chosen.empty()) {
        return;
    }
    auto text = tessaroke::common::read_regular_file(chosen);
    if (!text) {
        return;
    }
    // One level only, and silently: a side transcript's own lines name nothing further.
    for (const std::string_view line : tessaroke::common::split_lines(*text)) {
        if (tessaroke::common::is_blank(line) || convert_line_fast(line, *text, transcript.session_id, out, nullptr)) {
            continue;
        }
        if (!tessaroke::common::is_valid_utf8(line)) {
            continue;
        }
        auto entry = types::parse_claude_entry(line);
        if (!entry) {
            continue;
        }
        converter::LineNotes notes;
        auto converted = converter::to_canonical(*entry, notes);
        out.left_out_blocks += notes.left_out;
        // A line without a time of its own (a summary) has no place among the sub-agent's.
        if (!converted || !*converted || (*converted)->timestamp.empty()) {
            continue;
        }
        (*converted)->session_id = std::string(transcript.session_id);
        if (auto tool = converter::take_tool_text(**converted)) {
            if (auto written = canonical::to_line(*tool)) {
                out.add(*written);
            }
        }
        if (auto written = canonical::to_line(**converted)) {
            out.add(*written);
        }
    }
}

// Called between lines. A file that cannot be opened yet is left to the final write, which
// gives its error.
Result<void> hand_over(Output& out, const LineState& state, std::string_view session_id) {
    if (!out.hands_over || out.text.size() < kPieceBytes) {
        return {};
    }
    if (!out.file) {
        // The working folder, once known, stays: the file's place is settled.
        if (!state.working_folder) {
            return {};
        }
        auto opened = providers::common::canonical_sink::open_canonical_transcript(kProvider, state.working_folder,
                                                                                   session_id);
        if (!opened) {
            out.hands_over = false;
            return {};
        }
        out.file.emplace(std::move(*opened));
    }
    TRY(out.file->write(out.text));
    out.handed_over += out.text.size();
    out.text.clear();
    return {};
}

void log_skipped(const Path& source, std::size_t number) {
    log_line(kProvider, "WARN", tessaroke::common::line_skipped_text(source.string(), number));
}

// A live transcript is converted again on a restart of its watcher or a change of its side
// transcripts, and what it holds has been said already.
void log_once(std::string_view level, std::string message) {
    providers::common::canonical_sink::log_once(kProvider, level, std::move(message));
}

// A kind nobody here knows is worth one line per transcript, not one per line.
void note_unknown_kind(const Transcript& transcript, std::string_view kind) {
    log_once("DEBUG", fmt::format("Skipped lines of unknown kind {} in {}", tessaroke::common::quote_text(kind),
                                  transcript.source.string()));
}

// A line, or a block of one, left out of the canonical file.
void log_left_out_line(const Transcript& transcript, std::string_view what, std::size_t number,
                       std::string_view error) {
    log_once("WARN", fmt::format("Failed to {} line {} of {}: {}", what, number, transcript.source.string(), error));
}

std::optional<std::string> copied_from(const json& value, std::string_view session_id);

// The keys of every reply in `<folder>/<session>.jsonl`; none when it cannot be read. `reader`
// is the session of the transcript that copies them.
std::shared_ptr<const Replayed> read_replies(const Path& folder, std::string_view session, std::string_view reader) {
    auto replies = std::make_shared<Replayed>();
    replies->session_id = std::string(session);
    // The id becomes part of a file name: transcript content must never lead to another file.
    if (!tessaroke::common::is_plain_file_name(session)) {
        return replies;
    }
    auto text = tessaroke::common::read_regular_file(folder / (std::string(session) + ".jsonl"));
    if (!text) {
        return replies;
    }
    replies->found = true;
    for (const std::string_view line : tessaroke::common::split_lines(*text)) {
        if (line.find("\"assistant\"") == std::string_view::npos) {
            continue;  // only replies have a key
        }
        const auto value = tessaroke::common::parse_record_fast(line);
        if (!value || !value->is_object() || value->value("type", json()) != "assistant") {
            continue;
        }
        const auto message = value->find("message");
        if (message == value->end() || !message->is_object()) {
            continue;
        }
        const auto id = message->find("id");
        if (id == message->end() || !id->is_string()) {
            continue;
        }
        const auto request = value->find("requestId");
        const bool has_request = request != value->end() && request->is_string();
        const auto origin = copied_from(*value, session);
        (origin && *origin == reader ? replies->copied_back : replies->keys).insert(reply_key(id->get_ref<const std::string&>(),
                                       has_request ? std::optional<std::string_view>(request->get_ref<const std::string&>())
                                                   : std::nullopt));
    }
    return replies;
}

// The session a line was copied from: the one a fork names, or the one a copied line still
// carries as its own.
std::optional<std::string> copied_from(const json& value, std::string_view session_id) {
    const auto named = [&](const json& holder) -> std::optional<std::string> {
        const auto found = holder.find("sessionId");
        if (found == holder.end() || !found->is_string()) {
            return std::nullopt;
        }
        const std::string& id = found->get_ref<const std::string&>();
        return id.empty() || id == session_id ? std::nullopt : std::optional(id);
    };
    if (const auto fork = value.find("forkedFrom"); fork != value.end() && fork->is_object()) {
        if (auto id = named(*fork)) {
            return id;
        }
    }
    return named(value);
}

// A reply an earlier session holds keeps its line but not its usage, which that session counts.
void count_replay_once(const types::ClaudeEntry& entry, const LineState& state, canonical::CanonicalMessage& message) {
    if (state.replayed.empty() || entry.type != types::ClaudeEntryType::Assistant || !message.message.usage) {
        return;
    }
    const auto id = types::text_member(entry.message, "id");
    if (!id) {
        return;
    }
    const auto request = entry.request_id ? std::optional<std::string_view>(*entry.request_id) : std::nullopt;
    if (const Replayed* source = state.replayed_in(reply_key(*id, request), message.session_id)) {
        message.message.usage.reset();
        if (!message.provider_metadata) {
            message.provider_metadata = json::object();
        }
        (*message.provider_metadata)["usageCountedIn"] = source->session_id;
    }
}

// Writes a converted line of the transcript itself; one without a time of its own takes the
// last line's, or waits for the next timed one.
Result<void> write_line(canonical::CanonicalMessage& message, LineState& state, Output& out) {
    if (message.timestamp.empty()) {
        if (state.last_time.empty()) {
            state.untimed.push_back(std::move(message));
            return {};
        }
        message.timestamp = state.last_time;
    }
    for (auto& waiting : state.untimed) {
        waiting.timestamp = message.timestamp;
        out.add(TRY(canonical::to_line(waiting)));
    }
    state.untimed.clear();
    out.add(TRY(canonical::to_line(message)));
    state.last_time = message.timestamp;
    return {};
}

// Prompts typed while a turn runs wait in a queue ("enqueue"); one sent ("dequeue") appears as
// its own user line later, so the queue adds nothing for it; one taken back unsent ("remove",
// or all of them at once, "popAll") is kept as a meta line of its text.
Result<void> follow_queue(const json& value, const Transcript& transcript, LineState& state, Output& out) {
    const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = value.find(key);
        return found != value.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    const std::string operation = text_of("operation").value_or("");
    auto content = text_of("content");
    std::vector<std::string> unsent;
    if (operation == "enqueue") {
        if (content) {
            state.queued.push_back(std::move(*content));
        }
    } else if (operation == "dequeue") {
        if (!state.queued.empty()) {
            state.queued.erase(state.queued.begin());
        }
    } else if (operation == "remove") {
        if (content) {
            if (const auto found = std::find(state.queued.begin(), state.queued.end(), *content); found != state.queued.end()) {
                state.queued.erase(found);
            }
            unsent.push_back(std::move(*content));
        } else if (!state.queued.empty()) {
            unsent.push_back(std::move(state.queued.back()));
            state.queued.pop_back();
        }
    } else if (operation == "popAll") {
        unsent = std::move(state.queued);
        state.queued.clear();
    }
    const std::string time = text_of("timestamp").value_or("");
    for (std::string& prompt : unsent) {
        if (tessaroke::common::is_blank(prompt)) {
            continue;
        }
        canonical::CanonicalMessage line;
        line.uuid = tessaroke::common::name_based_uuid(
            fmt::format("claude-code unsent prompt\n{}\n{}\n{}", transcript.session_id, state.line_number, prompt));
        line.timestamp = time.empty() ? std::string() : tessaroke::common::to_rfc3339_millis(time).value_or(time);
        line.type = canonical::MessageType::Meta;
        line.session_id = std::string(transcript.session_id);
        line.provider = kProvider;
        line.message = canonical::MessageContent{"user", std::move(prompt), std::nullopt, std::nullopt};
        line.provider_metadata = json{{"queueOperation", operation}};
        line.is_meta = true;
        TRY(write_line(line, state, out));
    }
    return {};
}

Result<void> convert_lines(std::string_view text, const Transcript& transcript, LineState& state, Output& out) {
    for (const std::string_view line : tessaroke::common::split_lines(text)) {
        TRY(hand_over(out, state, transcript.session_id));
        const std::size_t number = ++state.line_number;
        if (tessaroke::common::is_blank(line)) {
            continue;
        }
        // As a reading in pieces passes it over: the lines after it still count.
        // Measured as the reader in pieces measures it: the bytes before the line feed.
        const bool carriage_return =
            line.data() + line.size() < text.data() + text.size() && line.data()[line.size()] == '\r';
        if (line.size() + (carriage_return ? 1 : 0) > tessaroke::common::kMaxLineBytes) {
            log_skipped(transcript.source, number);
            continue;
        }
        if (auto read = convert_line_fast(line, text, transcript.session_id, out, &state)) {
            if (!state.working_folder && read->cwd) {
                state.working_folder = std::move(read->cwd);
            }
            if (read->agent_id) {
                insert_side_transcript(transcript, *read->agent_id, state, out);
            }
            if (read->unknown_kind) {
                note_unknown_kind(transcript, *read->unknown_kind);
            }
            continue;
        }
        // Checked per line: one bad byte costs its line, not the lines after it.
        if (!tessaroke::common::is_valid_utf8(line)) {
            log_left_out_line(transcript, "parse", number, kInvalidUtf8);
            continue;
        }
        const auto value = tessaroke::common::parse_record_fast(line);
        if (!value) {
            log_left_out_line(transcript, "parse", number, value.error());
            continue;
        }
        if (value->is_object()) {
            if (const auto type = value->find("type"); type != value->end() && type->is_string()) {
                const std::string& kind = type->get_ref<const std::string&>();
                if (kind == "queue-operation") {
                    TRY(follow_queue(*value, transcript, state, out));
                    continue;
                }
                if (const auto seen = types::line_kind(kind); seen != types::LineKind::Conversation) {
                    if (const auto branch = value->find("gitBranch"); branch != value->end() && branch->is_string()) {
                        state.saw_branch(branch->get_ref<const std::string&>());
                    }
                    if (seen == types::LineKind::Unknown) {
                        note_unknown_kind(transcript, kind);
                    }
                    continue;
                }
            }
        }
        auto entry = types::read_claude_entry(*value);
        if (!entry) {
            log_left_out_line(transcript, "parse", number, entry.error());
            continue;
        }
        if (value->is_object()) {
            if (const auto source = copied_from(*value, transcript.session_id); source && !state.read_replays_of(*source)) {
                state.replayed.push_back(read_replies(transcript.folder, *source, transcript.session_id));
                if (!state.replayed.back()->found && tessaroke::common::is_plain_file_name(*source)) {
                    note_waiting_for(transcript.folder / (*source + ".jsonl"), transcript.source);
                }
            }
        }
        if (!state.working_folder && entry->cwd) {
            state.working_folder = entry->cwd;
        }
        if (entry->git_branch) {
            state.saw_branch(*entry->git_branch);
        }
        converter::LineNotes notes;
        auto converted = converter::to_canonical(*entry, notes);
        out.left_out_blocks += notes.left_out;
        for (const auto& block : notes.unreadable_blocks) {
            log_once("WARN", fmt::format("Left out a content block of line {} of {}: {}", number,
                                         transcript.source.string(), block));
        }
        if (!converted) {
            log_left_out_line(transcript, "convert", number, converted.error());
            continue;
        }
        if (!*converted) {
            continue;
        }
        (*converted)->session_id = std::string(transcript.session_id);
        count_replay_once(*entry, state, **converted);
        if (auto tool = converter::take_tool_text(**converted)) {
            TRY(write_line(*tool, state, out));
        }
        TRY(write_line(**converted, state, out));
        if (auto agent = types::named_agent_id(*entry)) {
            insert_side_transcript(transcript, *agent, state, out);
        }
    }
    return {};
}

// One line per conversion rather than one per block: a pasted screenshot is common.
void log_left_out(const Output& out, std::string_view session_id) {
    if (out.left_out_blocks > 0) {
        log_line(kProvider, "INFO",
                 fmt::format("Wrote placeholders for {} content blocks without a canonical form (images, documents, "
                             "...) of session {}",
                             out.left_out_blocks, session_id));
    }
}

}  // namespace

// What the last conversion of one live transcript left behind.
struct IncrementalConverter::Progress {
    incremental::Checkpoint checkpoint;
    LineState committed;              // the state after the lines converted
    std::size_t indexed_lookups = 0;  // side lookups already in the converter's index
};

namespace {

using Progress = IncrementalConverter::Progress;

std::optional<std::string> branch_of(const LineState& state) {
    return state.git_branch.empty() ? std::nullopt : std::optional(state.git_branch);
}

std::vector<std::string> named_of(const LineState& state) {
    std::vector<std::string> named;
    for (const auto& source : state.replayed) {
        named.push_back(source->session_id);
    }
    return named;
}

Path folder_of(const Path& source) { return source.parent_path(); }

// A whole conversion, fed the transcript's complete lines in order and then its unfinished last
// line: the same lines a single pass sees, with the state after the complete ones kept for the
// next call. Fed in pieces, so the lines being read and written stay in the processor's cache.
class WholeConversion {
public:
    static Result<WholeConversion> begin(const Path& source, std::string_view session_id,
                                         const std::optional<std::string>& cwd, Progress* progress) {
        if (source.empty() || !source.has_filename()) {
            return fail("Source file has no parent directory");
        }
        return WholeConversion(source, session_id, cwd, progress);
    }

    // `text` is whole lines, each with its line feed.
    Result<void> complete_lines(std::string_view text) {
        while (!text.empty()) {
            std::size_t length = text.size();
            if (length > kPieceBytes) {
                const std::size_t newline = text.find('\n', kPieceBytes);
                length = newline == std::string_view::npos ? text.size() : newline + 1;
            }
            // Room for a piece and its last line at most, so that growing to it by doubling does
            // not copy it over and over, yet a small transcript's text stays on the heap: a block
            // that size would be mapped and unmapped for each of many small sessions.
            out_.text.reserve(std::min(2 * kPieceBytes, out_.text.size() + length + length / 2));
            const std::uint64_t before = out_.size();
            TRY(convert_lines(text.substr(0, length), Transcript{source_, folder_, session_id_}, state_, out_));
            if (progress_ != nullptr) {
                progress_->checkpoint.commit(text.substr(0, length), out_.size() - before);
            }
            text.remove_prefix(length);
        }
        return {};
    }

    // A line passed over for its length, in its place among the lines.
    void skipped(const providers::common::line_pieces::SkippedLine& line) {
        log_skipped(source_, state_.line_number + 1);
        if (!line.complete) {
            return;
        }
        ++state_.line_number;
        if (progress_ != nullptr) {
            progress_->checkpoint.commit_skipped(line.bytes, line.first, line.last);
        }
    }

    Result<CanonicalFile> finish(std::string_view unfinished, const FileFacts& source_facts) {
        LineState tail = state_.continued();
        TRY(convert_lines(unfinished, Transcript{source_, folder_, session_id_}, tail, out_));
        if (!out_.file) {
            out_.file.emplace(TRY(providers::common::canonical_sink::open_canonical_transcript(
                kProvider, tail.working_folder, session_id_)));
        }
        TRY(out_.file->write(out_.text));
        auto written = TRY(out_.file->commit());
        log_left_out(out_, session_id_);
        if (progress_ != nullptr && progress_->checkpoint.start(session_id_, written.path, written.size, source_facts)) {
            progress_->committed = std::move(state_);
        }
        return CanonicalFile{std::move(written.path), written.size, std::move(written.ends), branch_of(tail),
                             named_of(tail)};
    }

private:
    WholeConversion(Path source, std::string_view session_id, const std::optional<std::string>& cwd,
                    Progress* progress)
        : source_(std::move(source)), folder_(folder_of(source_)), session_id_(session_id), progress_(progress) {
        state_.working_folder = cwd;
        out_.hands_over = true;
    }

    Path source_;
    Path folder_;
    std::string_view session_id_;
    Progress* progress_;
    LineState state_;
    Output out_;
};

Result<CanonicalFile> convert_whole(const Path& source, std::string_view content, std::string_view session_id,
                                    const std::optional<std::string>& cwd, Progress* progress = nullptr,
                                    const FileFacts& source_facts = {}) {
    auto conversion = TRY(WholeConversion::begin(source, session_id, cwd, progress));
    const std::size_t cut = incremental::complete_length(content);
    TRY(conversion.complete_lines(content.substr(0, cut)));
    return conversion.finish(content.substr(cut), source_facts);
}

// The same for a transcript read from `fd` to its end in pieces, so that it is never held whole.
// Read errors are the system's text.
Result<CanonicalFile> convert_whole_file(const Path& source, int fd, std::string_view session_id,
                                         const std::optional<std::string>& cwd, Progress* progress,
                                         const FileFacts& source_facts) {
    auto conversion = TRY(WholeConversion::begin(source, session_id, cwd, progress));
    std::optional<Result<CanonicalFile>> finished;
    providers::common::line_pieces::Pieces pieces;
    pieces.lines = [&](std::string_view lines) -> Result<bool> {
        TRY(conversion.complete_lines(lines));
        return true;
    };
    pieces.skipped = [&](const providers::common::line_pieces::SkippedLine& line) -> Result<bool> {
        conversion.skipped(line);
        return true;
    };
    pieces.tail = [&](std::string_view tail) -> Result<void> {
        finished = conversion.finish(tail, source_facts);
        return {};
    };
    // Held only up to the bound: a damaged file must not grow memory with its length.
    providers::common::line_pieces::LineJoiner joiner(pieces);
    providers::common::line_pieces::Scratch<providers::common::line_pieces::PieceBuffer> scratch;
    const std::span<char> buffer(scratch.get().data(), providers::common::line_pieces::kPieceBytes);
    for (;;) {
        const std::size_t got = TRY(tessaroke::common::described(tessaroke::common::read(fd, buffer)));
        if (got == 0) {
            break;
        }
        TRY(joiner.add(std::string_view(buffer.data(), got)));
    }
    TRY(joiner.finish());
    if (!finished) {
        return fail("the transcript was not read to its end");
    }
    return std::move(*finished);
}

// Converts only what was appended since the last call. Nothing when the result could differ
// from a whole conversion: the caller converts the whole transcript then. An append that failed
// may have changed the canonical file, so the progress stops vouching for it.
Result<std::optional<CanonicalFile>> try_append(Progress& progress, const Path& source, std::string_view session_id,
                                                bool check_side_transcripts) {
    auto& checkpoint = progress.checkpoint;
    if (check_side_transcripts) {
        for (const auto& lookup : progress.committed.side_lookups) {
            if (!lookup.unchanged()) {
                return std::nullopt;
            }
        }
    }
    auto opened = checkpoint.reopen(source, session_id);
    if (!opened) {
        return std::nullopt;
    }
    auto read = incremental::read_from(opened->fd, checkpoint.committed_offset, opened->facts.size);
    if (!read) {
        return std::nullopt;
    }
    const std::string_view added = *read;

    const Path folder = folder_of(source);
    const Transcript transcript{source, folder, session_id};
    LineState state = progress.committed.continued();
    Output out;
    out.has_lines = checkpoint.committed_out_size > 0;
    const std::size_t cut = incremental::complete_length(added);
    TRY(convert_lines(added.substr(0, cut), transcript, state, out));
    const std::size_t committed_added = out.text.size();
    LineState tail = state.continued();
    TRY(convert_lines(added.substr(cut), transcript, tail, out));
    const auto path =
        TRY(providers::common::canonical_path::get_canonical_path(kProvider, tail.working_folder, session_id));
    if (path != checkpoint.canonical_path) {
        return std::nullopt;  // the project's name changed: the file goes elsewhere now
    }
    if (!TRY(checkpoint.append(out.text))) {
        return std::nullopt;  // replaced or changed since the check
    }
    checkpoint.commit(added.substr(0, cut), committed_added);
    progress.committed.absorb(std::move(state));
    log_left_out(out, session_id);
    return CanonicalFile{checkpoint.canonical_path, checkpoint.canonical.size, std::nullopt, branch_of(tail),
                         named_of(tail)};
}

// Transcripts converted without a session they repeat, by the path that session's transcript
// would have; shared by the scans' workers and the watcher.
struct Waiting {
    std::mutex mutex;
    std::unordered_map<std::string, std::unordered_set<std::string>> readers;
};

Waiting& waiting() {
    static Waiting kept;
    return kept;
}

}  // namespace

void note_waiting_for(const std::filesystem::path& missing, const std::filesystem::path& reader) {
    auto& kept = waiting();
    std::lock_guard lock(kept.mutex);
    kept.readers[missing.string()].insert(reader.string());
}

std::vector<std::filesystem::path> take_waiting_for(const std::filesystem::path& transcript) {
    std::unordered_set<std::string> readers;
    {
        auto& kept = waiting();
        std::lock_guard lock(kept.mutex);
        const auto found = kept.readers.find(transcript.string());
        if (found == kept.readers.end()) {
            return {};
        }
        readers = std::move(found->second);
        kept.readers.erase(found);
    }
    std::vector<std::filesystem::path> taken(readers.begin(), readers.end());
    std::sort(taken.begin(), taken.end());
    return taken;
}

std::optional<std::string> session_id_of(const std::filesystem::path& transcript) {
    return providers::common::path_filter::stem(transcript);
}

Result<std::filesystem::path> convert_to_canonical_file(const std::filesystem::path& source,
                                                        std::string_view session_id,
                                                        const std::optional<std::string>& cwd) {
    const auto writing = providers::common::canonical_sink::lock_session_writes(kProvider, session_id);
    const auto opened = TRY(tessaroke::common::open_regular_file(source));
    auto file = TRY(convert_whole_file(source, opened.fd.get(), session_id, cwd, nullptr, FileFacts{}));
    return std::move(file.path);
}

Result<CanonicalFile> convert_content_to_canonical_file(const std::filesystem::path& source, std::string_view content,
                                                        std::string_view session_id,
                                                        const std::optional<std::string>& cwd) {
    return convert_whole(source, content, session_id, cwd);
}

Result<CanonicalFile> convert_content_to_canonical_file(const std::filesystem::path& source, std::string_view content,
                                                        std::string_view session_id,
                                                        const std::optional<std::string>& cwd, const FileFacts& read,
                                                        StartUpConversions& left) {
    auto progress = std::make_unique<Progress>();
    auto file = convert_whole(source, content, session_id, cwd, progress.get(), read);
    if (file && progress->checkpoint.vouches()) {
        left.leave(source.string(), read.mtime_ns, std::move(progress));
    }
    return file;
}

StartUpConversions::StartUpConversions() = default;
StartUpConversions::~StartUpConversions() = default;

IncrementalConverter::IncrementalConverter(SideTranscriptChecks checks, std::size_t kept)
    : checks_(checks), progress_(kept) {}
IncrementalConverter::~IncrementalConverter() = default;
IncrementalConverter::IncrementalConverter(IncrementalConverter&&) noexcept = default;
IncrementalConverter& IncrementalConverter::operator=(IncrementalConverter&&) noexcept = default;

Result<CanonicalFile> IncrementalConverter::convert(const std::filesystem::path& source, std::string_view session_id) {
    const auto writing = providers::common::canonical_sink::lock_session_writes(kProvider, session_id);
    const std::string key = source.string();
    if (auto* found = progress_.find(key); found != nullptr) {
        last_mode_ = Mode::Appended;  // so is one that failed
        if (auto appended = TRY(try_append(*found, source, session_id, checks_ == SideTranscriptChecks::EveryCall))) {
            index_side_lookups(key, *found);
            return std::move(*appended);
        }
        progress_.erase(key);
    }
    last_mode_ = Mode::Full;
    const auto [fd, facts] = TRY(incremental::open_source(source));
    auto progress = std::make_unique<Progress>();
    auto file = convert_whole_file(source, fd.get(), session_id, std::nullopt, progress.get(), facts);
    if (file && progress->checkpoint.vouches()) {
        index_side_lookups(key, *progress);
        keep(key, std::move(progress));
    }
    return file;
}

void IncrementalConverter::adopt(StartUpConversions& left) {
    for (auto& [key, progress] : left.take()) {
        index_side_lookups(key, *progress);
        keep(key, std::move(progress));
    }
}

void IncrementalConverter::keep(const std::string& key, std::unique_ptr<Progress> progress) {
    if (auto evicted = progress_.put(key, std::move(progress))) {
        unindex_side_lookups(evicted->key, *evicted->state);
    }
}

void IncrementalConverter::unindex_side_lookups(const std::string& key, const Progress& progress) {
    const auto drop = [&](const Path& side) {
        if (const auto found = side_index_.find(side.string()); found != side_index_.end()) {
            found->second.erase(key);
            if (found->second.empty()) {
                side_index_.erase(found);
            }
        }
    };
    const auto& lookups = progress.committed.side_lookups;
    for (std::size_t i = 0; i < progress.indexed_lookups && i < lookups.size(); ++i) {
        drop(lookups[i].beside);
        if (!lookups[i].nested.empty()) {
            drop(lookups[i].nested);
        }
        if (!lookups[i].workflow.empty()) {
            drop(lookups[i].workflow);
        }
    }
}

void IncrementalConverter::index_side_lookups(const std::string& key, Progress& progress) {
    const auto& lookups = progress.committed.side_lookups;
    for (; progress.indexed_lookups < lookups.size(); ++progress.indexed_lookups) {
        const auto& lookup = lookups[progress.indexed_lookups];
        side_index_[lookup.beside.string()].insert(key);
        if (!lookup.nested.empty()) {
            side_index_[lookup.nested.string()].insert(key);
        }
        if (!lookup.workflow.empty()) {
            side_index_[lookup.workflow.string()].insert(key);
        }
    }
}

void IncrementalConverter::side_transcript_changed(const std::filesystem::path& path) {
    const auto found = side_index_.find(path.string());
    if (found == side_index_.end()) {
        return;
    }
    // The sessions that inserted (or looked for) it are converted whole on their next change.
    for (const auto& key : found->second) {
        progress_.erase(key);
    }
    side_index_.erase(found);
}

void IncrementalConverter::source_changed(const std::filesystem::path& source) { progress_.erase(source.string()); }

void IncrementalConverter::forget_all() {
    progress_.clear();
    side_index_.clear();
}

}  // namespace tessaroke::providers::claude::converter_utils
