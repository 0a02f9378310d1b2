#include "providers/gemini/converter.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
#include "providers/common/incremental_conversion.h"
#include "providers/common/line_pieces.h"
#include "providers/common/outcome.h"
#include "providers/common/token_usage.h"
#include "providers/gemini/fast_converter.h"
#include "providers/gemini/utils.h"

namespace tessaroke::providers::gemini::converter {
namespace {

using json = nlohmann::json;
using canonical::CanonicalMessage;
using canonical::MessageType;
using Path = std::filesystem::path;

std::uint32_t saturating_sum(std::initializer_list<std::uint64_t> counts) {
    std::uint64_t sum = 0;
    for (const auto count : counts) {
        sum += count;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The tool's "input" already holds the cached part and "tool" is prompt fed back from tools,
// so the three canonical counts add up to its "total".
canonical::TokenUsage usage_of(const parser::TokenUsage& tokens) {
    canonical::TokenUsage usage;
    const std::uint64_t uncached = providers::common::token_usage::uncached_input(tokens.input, tokens.cached);
    usage.input_tokens = saturating_sum({uncached, tokens.tool});
    usage.output_tokens = saturating_sum({tokens.output, tokens.thoughts});
    usage.cache_read_input_tokens = tokens.cached;
    return usage;
}

bool shell_command_failed(std::string_view tool_name, std::string_view output) {
    if (tool_name != "run_shell_command") {
        return false;  // a file that was read may hold such a line
    }
    // The trailer follows the output, so its line is the last one of the form.
    constexpr std::string_view kStatement = "Exit Code: ";
    for (std::size_t at = output.rfind(kStatement); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : output.rfind(kStatement, at - 1)) {
        if (at == 0 || output[at - 1] == '\n') {
            return providers::common::outcome::failed(providers::common::outcome::exit_code_in_text(output.substr(at)));
        }
    }
    return false;
}

namespace {

// A text is kept as the text it is, never as its JSON encoding; anything else as compact JSON.
std::string text_or_json(const json& value) {
    return value.is_string() ? value.get<std::string>() : tessaroke::common::dump_compact(value);
}

// Only the first part is looked into: the function's output, else the innermost object there is.
std::string result_text(const std::vector<json>& result) {
    if (result.size() == 1 && result.front().is_string()) {
        return result.front().get<std::string>();
    }
    if (result.empty() || !result.front().is_object() || !result.front().contains("functionResponse")) {
        return tessaroke::common::dump_compact(json(result));
    }
    const json& response = result.front()["functionResponse"];
    if (!response.is_object() || !response.contains("response")) {
        return tessaroke::common::dump_compact(response);
    }
    const json& inner = response["response"];
    if (!inner.is_object() || !inner.contains("output")) {
        return tessaroke::common::dump_compact(inner);
    }
    return text_or_json(inner["output"]);
}

CanonicalMessage base_line(const parser::GeminiMessage& message, std::string uuid, MessageType type, std::string role) {
    CanonicalMessage line;
    line.uuid = std::move(uuid);
    line.timestamp = message.timestamp;
    line.type = type;
    line.provider = kProvider;
    line.user_type = "external";
    line.message.role = std::move(role);
    line.message.model = message.model;
    return line;
}

CanonicalMessage tool_call_line(const parser::GeminiMessage& message, const parser::ToolCall& call) {
    CanonicalMessage line = base_line(message, call.id, MessageType::Assistant, "assistant");
    line.message.content =
        std::vector<canonical::ContentBlock>{canonical::ToolUseBlock{call.id, call.name, call.args.value_or(json())}};
    line.provider_metadata =
        json{{"gemini_type", "tool_call"}, {"tool_status", call.status ? json(*call.status) : json()}};
    return line;
}

CanonicalMessage tool_result_line(const parser::GeminiMessage& message, const parser::ToolCall& call,
                                  std::string content) {
    CanonicalMessage line = base_line(message, call.id + "_result", MessageType::User, "user");
    const bool failed = call.status != "success" || shell_command_failed(call.name, content);
    line.message.content = std::vector<canonical::ContentBlock>{canonical::ToolResultBlock{call.id, std::move(content), failed}};
    line.provider_metadata = json{{"gemini_type", "tool_result"}};
    return line;
}

// A reply's reasoning goes on a line of its own before the answer, so the answer is never drawn
// as reasoning nor hidden with it. The answer's line keeps the usage and the metadata.
std::optional<CanonicalMessage> split_thinking(CanonicalMessage& line) {
    auto* blocks = std::get_if<std::vector<canonical::ContentBlock>>(&line.message.content);
    if (blocks == nullptr) {
        return std::nullopt;
    }
    const auto is_thinking = [](const canonical::ContentBlock& block) {
        return std::holds_alternative<canonical::ThinkingBlock>(block);
    };
    const auto answer_start = std::stable_partition(blocks->begin(), blocks->end(), is_thinking);
    if (answer_start == blocks->begin() || answer_start == blocks->end()) {
        return std::nullopt;
    }
    CanonicalMessage thinking = line;
    thinking.uuid += "_thinking";
    thinking.message.usage.reset();
    thinking.message.content = std::vector<canonical::ContentBlock>(blocks->begin(), answer_start);
    thinking.provider_metadata = json{{"gemini_type", "thought"}, {"messageId", line.uuid}};
    blocks->erase(blocks->begin(), answer_start);
    return thinking;
}

Failure failure(Stage stage, std::string text) {
    return Failure{stage, text, text};
}

}  // namespace

}  // namespace tessaroke::providers::gemini::converter

namespace tessaroke::providers::gemini::parser {

canonical::converter::Conversion GeminiMessage::to_canonical() const {
    using canonical::MessageType;
    const bool is_user = type == "user";
    const MessageType kind = is_user && !injected                        ? MessageType::User
                             : (type == "gemini" || type == "assistant") ? MessageType::Assistant
                                                                         : MessageType::Meta;
    canonical::CanonicalMessage line = converter::base_line(*this, id, kind, is_user ? "user" : "assistant");
    if (injected) {
        line.is_meta = true;
    }
    if ((thoughts && !thoughts->empty()) || !thought_parts.empty()) {
        std::vector<canonical::ContentBlock> blocks;
        if (thoughts) {
            for (const auto& thought : *thoughts) {
                blocks.emplace_back(canonical::ThinkingBlock{parser::thinking_text(thought.subject, thought.description)});
            }
        }
        for (const auto& thought : thought_parts) {
            blocks.emplace_back(canonical::ThinkingBlock{thought});
        }
        if (!content.empty()) {
            blocks.emplace_back(canonical::TextBlock{content});
        }
        line.message.content = std::move(blocks);
    } else {
        line.message.content = content;
    }
    if (tokens) {
        line.message.usage = converter::usage_of(*tokens);
    }
    line.provider_metadata = nlohmann::json{
        {"gemini_type", type}, {"has_thoughts", thoughts.has_value()}, {"has_tool_calls", tool_calls.has_value()}};
    // The tool's error notice is the reply it could not get: shown as an error, with its reason.
    if (type == "error") {
        if (auto reason = providers::common::outcome::failure_reason(nlohmann::json(content))) {
            providers::common::outcome::mark_failed_reply(line, std::move(*reason));
        }
    }
    return line;
}

}  // namespace tessaroke::providers::gemini::parser

namespace tessaroke::providers::gemini::converter {

Path session_source(const Path& file) {
    if (file.extension() != ".json") {
        return file;
    }
    Path log = file;
    log.replace_extension(".jsonl");
    std::error_code error;
    return std::filesystem::is_regular_file(log, error) ? log : file;
}

namespace {

// Writes the lines of one session, and of the sub-agents it ran, into one transcript.
class TranscriptWriter {
public:
    // With `message_ends`, where each message of the conversation ends in the text.
    TranscriptWriter(const parser::GeminiSession& main, const std::optional<std::string>& cwd,
                     std::string_view session_id, const std::vector<SubAgent>& agents,
                     std::vector<std::size_t>* message_ends = nullptr)
        : main_(main),
          cwd_(cwd),
          session_id_(session_id),
          agents_(agents),
          written_(agents.size(), false),
          message_ends_(message_ends) {}

    Result<std::string> write() && {
        TRY(write_session(main_, nullptr));
        // Those no tool call names come after the conversation.
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            TRY(write_agent(i));
        }
        return std::move(out_);
    }

private:
    Result<void> write_agent(std::size_t i) {
        if (written_[i]) {
            return {};
        }
        written_[i] = true;
        return write_session(agents_[i].session, &agents_[i]);
    }

    // The sub-agent a tool call started, by its transcript's name or id.
    Result<void> write_agent_of(const parser::ToolCall& call) {
        const auto agent = call.extra.find("agentId");
        if (agent == call.extra.end() || !agent->second.is_string()) {
            return {};
        }
        const auto& id = agent->second.get_ref<const std::string&>();
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            if (agents_[i].agent_id == id || agents_[i].session.session_id == id) {
                return write_agent(i);
            }
        }
        return {};
    }

    Result<void> append(CanonicalMessage line, const SubAgent* agent) {
        line.session_id = main_.session_id;
        line.cwd = cwd_;
        if (agent != nullptr) {
            // Sub-agents start from the same injected context, so their ids repeat the main one's.
            line.uuid = agent->agent_id + "/" + line.uuid;
            line.is_sidechain = true;
            if (!line.provider_metadata || !line.provider_metadata->is_object()) {
                line.provider_metadata = json::object();
            }
            (*line.provider_metadata)["agentId"] = agent->agent_id;
        }
        if (index_ > 0) {
            out_ += '\n';
        }
        if (!canonical::append_line(line, out_)) {
            return fail(fmt::format("Failed to serialize canonical message {} for session {}", index_, session_id_));
        }
        ++index_;
        return {};
    }

    Result<void> write_message(const parser::GeminiMessage& message, const SubAgent* agent) {
        if (message.tool_calls) {
            for (const auto& call : *message.tool_calls) {
                TRY(append(tool_call_line(message, call), agent));
                if (call.result) {
                    std::string content = result_text(*call.result);
                    if (call.id.empty()) {
                        return fail(fmt::format("Tool result missing required fields: id='{}', content length={}",
                                                call.id, content.size()));
                    }
                    TRY(append(tool_result_line(message, call, std::move(content)), agent));
                }
                if (agent == nullptr) {
                    TRY(write_agent_of(call));
                }
            }
        }
        if (message.content.empty() && !message.thoughts && message.thought_parts.empty()) {
            return {};
        }
        auto line = std::move(*message.to_canonical()).value();
        if (message.thoughts) {
            json thoughts = json::array();
            for (const auto& thought : *message.thoughts) {
                thoughts.push_back(thought.to_json());
            }
            (*line.provider_metadata)["gemini_thoughts"] = std::move(thoughts);
        }
        if (auto thinking = split_thinking(line)) {
            TRY(append(std::move(*thinking), agent));
        }
        TRY(append(std::move(line), agent));
        return {};
    }

    Result<void> write_session(const parser::GeminiSession& session, const SubAgent* agent) {
        for (const auto& message : session.messages) {
            TRY(write_message(message, agent));
            if (agent == nullptr && message_ends_ != nullptr) {
                message_ends_->push_back(out_.size());
            }
        }
        // Taken out of the conversation, yet paid for: one meta line each carries the usage.
        for (const auto& reply : session.removed_replies) {
            CanonicalMessage line = base_line(reply, reply.id + "_removed", MessageType::Meta, "assistant");
            line.is_meta = true;
            line.message.content = std::string();
            if (reply.tokens) {
                line.message.usage = usage_of(*reply.tokens);
            }
            line.provider_metadata = json{{"gemini_type", "removed_reply"}, {"messageId", reply.id}};
            TRY(append(std::move(line), agent));
        }
        return {};
    }

    const parser::GeminiSession& main_;
    const std::optional<std::string>& cwd_;
    std::string_view session_id_;
    const std::vector<SubAgent>& agents_;
    std::vector<bool> written_;
    std::vector<std::size_t>* message_ends_;
    std::string out_;
    std::size_t index_ = 0;
};

}  // namespace

Result<std::string> to_transcript(const parser::GeminiSession& session, const std::optional<std::string>& cwd,
                                  std::string_view session_id, const std::vector<SubAgent>& agents) {
    return TranscriptWriter(session, cwd, session_id, agents).write();
}

std::vector<SubAgent> read_sub_agents(const Path& chats_folder, std::string_view session_id) {
    std::vector<SubAgent> agents;
    const std::string folder_name = utils::file_name_of_id(session_id);
    if (folder_name.empty()) {
        return agents;
    }
    for (const auto& file : utils::sub_agent_files(chats_folder / folder_name)) {
        auto text = tessaroke::common::read_utf8_text(file);
        auto session = text ? parser::parse_session_text(file, *text) : Result<parser::GeminiSession>(fail(text.error()));
        if (!session) {
            // One that does not read (being written) is picked up at its next change.
            providers::common::canonical_sink::log_line(
                kProvider, "WARN", fmt::format("⚠ Left out Gemini sub-agent log {}: {}", file.string(), session.error()));
            continue;
        }
        agents.push_back(SubAgent{file.stem().string(), std::move(*session)});
    }
    return agents;
}

namespace {

namespace incremental = providers::common::incremental_conversion;

// How many of a log's last messages a live conversion keeps: records of a turn change the
// turn's own messages (a reply is written again with its tool calls, a prompt is rewound).
constexpr std::size_t kWindow = 16;

// The session's header alone, so the working folder found from it stays whatever is appended.
parser::GeminiSession header_of(const parser::GeminiSession& session) {
    return parser::GeminiSession{.session_id = session.session_id,
                                 .project_hash = session.project_hash,
                                 .start_time = session.start_time,
                                 .last_updated = session.last_updated,
                                 .directories = session.directories};
}

struct Placement {
    std::optional<std::string> cwd;
    bool from_header = false;  // found without looking at the messages
};

// The project folder's recorded root, the session's and the root's known folders, and last
// the messages, as `visit_messages(visit)` hands them on one by one until `visit` answers true
// (false when one does not read, and then nothing is placed). The session's own messages are
// not looked at. The root's known folders are read unless given.
template <typename VisitMessages>
std::optional<Placement> place(const parser::GeminiSession& session, const Path& source,
                               const std::vector<std::string>* known_folders, VisitMessages visit_messages) {
    const Path project_folder = source.parent_path().parent_path();
    const auto project_root = utils::read_project_root(project_folder);
    // <root>/tmp/<project>/chats/<file>: the root's own files name the folders it knows.
    const auto read_known = known_folders != nullptr
                                ? std::vector<std::string>()
                                : utils::known_project_folders(project_folder.parent_path().parent_path());
    const auto& known = known_folders != nullptr ? *known_folders : read_known;
    if (auto cwd = utils::infer_cwd_from_session(header_of(session), session.project_hash, project_root, known)) {
        return Placement{std::move(cwd), true};
    }
    std::optional<std::string> cwd;
    if (!visit_messages([&](const parser::GeminiMessage& message) {
            cwd = utils::cwd_from_message(message, session.project_hash);
            return cwd.has_value();
        })) {
        return std::nullopt;
    }
    return Placement{std::move(cwd), false};
}

Placement place(const parser::GeminiSession& session, const Path& source,
                const std::vector<std::string>* known_folders = nullptr) {
    return *place(session, source, known_folders, [&](const auto& visit) {
        for (const auto& message : session.messages) {
            if (visit(message)) {
                break;
            }
        }
        return true;
    });
}

// The listing's name for a session file's project folder, which stands in while no working
// folder is known.
std::string stand_in_of(const Path& source) {
    return utils::fallback_project_name(source.parent_path().parent_path().filename().string());
}

// The project a session is listed and filed under: its working folder's name, else the stand-in.
std::string project_name_of(const Path& source, const std::optional<std::string>& cwd) {
    if (cwd) {
        if (auto name = utils::get_project_name_from_path(*cwd)) {
            return std::move(*name);
        }
    }
    return stand_in_of(source);
}

bool has_sub_agents(const Path& source, std::string_view session_id) {
    const std::string folder = utils::file_name_of_id(session_id);
    return !folder.empty() && !utils::sub_agent_files(source.parent_path() / folder).empty();
}

// The bytes after the first ones of a canonical file: the window's lines, then the removed
// replies' lines, each joined by a line feed to what stands before it.
void tail_of(bool after_prefix, std::string_view window, std::string_view removed, std::string& out) {
    out.clear();
    for (const std::string_view lines : {window, removed}) {
        if (lines.empty()) {
            continue;
        }
        if (after_prefix || !out.empty()) {
            out += '\n';
        }
        out += lines;
    }
}

// How many first bytes of `text` are those of the pieces one after the other.
std::size_t common_start(std::string_view text, std::initializer_list<std::string_view> pieces) {
    std::size_t same = 0;
    for (const std::string_view piece : pieces) {
        const std::string_view rest = text.substr(same);
        const auto equal = static_cast<std::size_t>(std::ranges::mismatch(rest, piece).in1 - rest.begin());
        same += equal;
        if (equal < piece.size()) {
            break;
        }
    }
    return same;
}

}  // namespace

// The canonical file is the lines of the messages the window left behind (`prefix` bytes), the
// window's lines, then the removed replies' lines. Those last change only with the fold's list
// of removed replies, so they are drawn again only then, and an append compares and writes
// from where the window's lines first differ.
struct LiveConverter::Progress {
    incremental::Checkpoint checkpoint;
    parser::LogFold fold;
    std::string session;  // the header's id
    std::string cwd;
    std::uint64_t prefix = 0;  // canonical bytes of the messages the window left behind
    std::string window;        // the window's lines
    std::vector<std::size_t> window_ends;  // where each of the window's messages ends in them
    // The lines of the removed replies, last drawn at that version of the fold's list.
    std::optional<std::uint64_t> removed_version;
    std::string removed_lines;
    std::string scratch;  // the tail being written, kept for its room

    // The window's lines, with where each of its messages ends in them, and the removed replies'
    // lines brought up to date.
    std::optional<std::string> lines(const parser::GeminiSession& window_session, std::string_view session_id,
                                     std::vector<std::size_t>& ends) {
        static const std::vector<SubAgent> kNoAgents;
        ends.clear();
        auto drawn = TranscriptWriter(window_session, cwd, session_id, kNoAgents, &ends).write();
        if (!drawn) {
            return std::nullopt;
        }
        if (removed_version != fold.removed_version()) {
            parser::GeminiSession removed = header_of(window_session);
            removed.removed_replies = fold.removed_replies();
            auto removed_drawn = to_transcript(removed, cwd, session_id);
            if (!removed_drawn) {
                return std::nullopt;
            }
            removed_lines = std::move(*removed_drawn);
            removed_version = fold.removed_version();
        }
        return std::move(*drawn);
    }

    // The lines of the window once its first `leaving` messages are left behind: what follows
    // the end of the last of them, without the line feed that joined it.
    void drop_front(std::size_t leaving) {
        if (leaving == 0) {
            return;
        }
        std::size_t cut = window_ends[leaving - 1];
        if (cut < window.size()) {
            ++cut;  // the line feed
        }
        window.erase(0, cut);
        window_ends.erase(window_ends.begin(), window_ends.begin() + static_cast<std::ptrdiff_t>(leaving));
        for (auto& end : window_ends) {
            end = end > cut ? end - cut : 0;
        }
    }

    // Settles the fold to its window and finds where the window's lines start in the canonical
    // file of `size` bytes, whose last `ending.size()` bytes are `ending`, stopping before the
    // removed replies' lines when `removed_checked` (they are known to end the file). False when
    // they are not those lines.
    // With `drawn`, `window` already holds the lines of the fold's messages, and those of the
    // messages that stay are taken from it rather than drawn again.
    bool settle(std::uint64_t size, std::string_view ending, bool removed_checked, bool drawn,
                std::string_view session_id) {
        const std::size_t count = fold.messages().size();
        fold.settle(kWindow);
        if (drawn && window_ends.size() == count) {
            drop_front(count - fold.messages().size());
        } else {
            const auto window_session = fold.window();
            if (!window_session) {
                return false;
            }
            auto lines_drawn = lines(*window_session, session_id, window_ends);
            if (!lines_drawn) {
                return false;
            }
            window = std::move(*lines_drawn);
        }
        const std::string* drawn_lines = &window;
        // The removed replies' lines end the file, joined by a line feed to what stands before.
        const std::uint64_t removed = removed_lines.size();
        const std::uint64_t joined = removed > 0 && removed < size ? removed + 1 : removed;
        if (joined > size) {
            return false;
        }
        if (!removed_checked) {
            if (!ending.ends_with(removed_lines) || ending.size() < joined ||
                (joined > removed && ending[ending.size() - joined] != '\n')) {
                return false;
            }
            ending.remove_suffix(joined);
        }
        const std::uint64_t before = size - joined;
        if (!ending.ends_with(*drawn_lines) || drawn_lines->size() > before) {
            return false;
        }
        prefix = before - drawn_lines->size();
        if (!drawn_lines->empty() && prefix > 0) {
            if (ending.size() == drawn_lines->size() || ending[ending.size() - drawn_lines->size() - 1] != '\n') {
                return false;
            }
            --prefix;
        }
        return true;
    }
};

namespace {

using Progress = LiveConverter::Progress;

// What a session's transcript was drawn from.
struct Drawn {
    parser::GeminiSession header;
    Placement placement;
};

// The transcript drawn straight from the fast reader's values into `out`, when it can be;
// nothing where the parser and the converter must draw it (sub-agents among them).
std::optional<Drawn> draw_fast(const std::string& text, const Path& source, bool log,
                              const std::vector<std::string>* known_folders, std::string& out) {
    auto fast = fast_converter::FastSession::read(text, log, text.capacity() - text.size());
    if (!fast) {
        return std::nullopt;
    }
    auto placement = place(fast->header(), source, known_folders,
                           [&](const auto& visit) { return fast->visit_messages(visit); });
    if (!placement || has_sub_agents(source, fast->header().session_id)) {
        return std::nullopt;
    }
    // Canonical lines are a little longer than the records they come from.
    out.clear();
    out.reserve(text.size() + text.size() / 4);
    std::vector<std::string> subjects_lost;
    if (!fast->write_transcript(placement->cwd, out, &subjects_lost)) {
        return std::nullopt;
    }
    for (const auto& place : subjects_lost) {
        parser::log_subject_lost(source, place);
    }
    return Drawn{header_of(fast->header()), std::move(*placement)};
}

// A whole conversion; with `progress`, what a live conversion needs to go on from it, when it
// can.
std::expected<Converted, Failure> convert_whole(const Path& file, std::string_view session_id, Progress* progress,
                                                const std::vector<std::string>* known_folders = nullptr) {
    const Path source = session_source(file);
    const bool log = source.extension() == ".jsonl";
    const auto facts = tessaroke::common::file_facts(source);
    // A scan converts file after file on the same threads, which keep the room of the text and of
    // the transcript for the next one; a live conversion keeps nothing between its calls.
    const bool scan = progress == nullptr;
    providers::common::line_pieces::ScratchText kept_text;
    providers::common::line_pieces::ScratchText kept_transcript;
    std::string own_text;
    std::string own_transcript;
    std::string& text = scan ? kept_text.get() : own_text;
    std::string& transcript = scan ? kept_transcript.get() : own_transcript;
    // With the fast reader's padding after it, the text is parsed where it is.
    if (auto read = tessaroke::common::read_utf8_text(source, text, simdjson::SIMDJSON_PADDING); !read) {
        return std::unexpected(
            Failure{Stage::Read, read.error(),
                    fmt::format("Failed to read Gemini JSON file: {}", tessaroke::common::quote_path(source))});
    }
    // Let go of once read, before the canonical file is written.
    const auto let_go = [&] {
        if (!scan) {
            text.clear();
            text.shrink_to_fit();
        }
    };
    parser::LogFold fold(source);
    bool followed = false;
    std::vector<SubAgent> agents;
    // A scan keeps nothing of the session but its header.
    auto drawn = scan ? draw_fast(text, source, log, known_folders, transcript) : std::nullopt;
    if (drawn) {
        let_go();
    } else {
        // The scan keeps nothing of the fold, so it spends its records.
        auto session = !log                  ? parser::parse_session(text, source)
                       : progress != nullptr ? parser::parse_session_log(text, fold)
                                             : parser::parse_session_log(text, source);
        if (!session) {
            return std::unexpected(Failure{Stage::Parse, session.error(), "Failed to parse Gemini session JSON"});
        }
        const std::size_t complete = incremental::complete_length(text);
        // A last line being written may still change what it gives; the log header read as a
        // legacy document is no log to follow.
        followed = progress != nullptr && log && facts && fold.header() != nullptr &&
                   tessaroke::common::is_blank(std::string_view(text).substr(complete));
        if (followed) {
            progress->checkpoint.commit(std::string_view(text).substr(0, complete), 0);
        }
        let_go();
        auto placement = place(*session, source, known_folders);
        agents = read_sub_agents(source.parent_path(), session->session_id);
        auto written = to_transcript(*session, placement.cwd, session_id, agents);
        if (!written) {
            return std::unexpected(failure(Stage::Convert, written.error()));
        }
        transcript = std::move(*written);
        drawn = Drawn{header_of(*session), std::move(placement)};
    }
    const parser::GeminiSession& session = drawn->header;
    const Placement& placement = drawn->placement;
    // A folder whose path nobody names is filed as the project listing shows it.
    const std::string fallback = stand_in_of(source);
    auto path = providers::common::canonical_path::get_canonical_path(kProvider, placement.cwd, session_id, fallback);
    if (!path) {
        return std::unexpected(failure(Stage::Convert, fmt::format("Failed to get canonical path: {}", path.error())));
    }
    const auto size = canonical::write_transcript_file(*path, transcript);
    if (!size) {
        return std::unexpected(failure(Stage::Convert, fmt::format("Failed to write canonical JSONL to {}",
                                                                   tessaroke::common::quote_path(*path))));
    }
    if (placement.cwd) {
        // A session kept both in its hash folder and in the slug folder's copy was filed under the
        // stand-in of whichever folder was read while neither named the folder.
        providers::common::canonical_path::remove_fallback_copy(kProvider, session_id, *path, fallback);
        if (const std::string hash_fallback = utils::fallback_project_name(session.project_hash);
            !session.project_hash.empty() && hash_fallback != fallback) {
            providers::common::canonical_path::remove_fallback_copy(kProvider, session_id, *path, hash_fallback);
        }
    }
    if (followed && agents.empty() && placement.from_header) {
        progress->fold = std::move(fold);
        progress->session = session.session_id;
        progress->cwd = *placement.cwd;
        progress->checkpoint.committed_out_size = *size;
        if (!progress->settle(*size, transcript, false, false, session_id) ||
            !progress->checkpoint.start(session_id, *path, *size, *facts)) {
            progress->checkpoint.forget();
        }
    }
    std::string project = project_name_of(source, placement.cwd);
    return Converted{std::move(*path), *size, std::move(drawn->placement.cwd), std::move(drawn->header), std::move(project)};
}

// Folds in and writes only what was appended since the last call; nothing when that cannot be
// vouched for, and the caller converts the whole file.
std::optional<Converted> try_append(Progress& progress, const Path& file, std::string_view session_id) {
    const Path source = session_source(file);
    auto opened = progress.checkpoint.reopen(source, session_id);
    if (!opened || has_sub_agents(source, progress.session)) {
        return std::nullopt;
    }
    auto& checkpoint = progress.checkpoint;
    const auto added = incremental::read_from(opened->fd, checkpoint.committed_offset, opened->facts.size);
    if (!added) {
        return std::nullopt;
    }
    const std::string_view lines = std::string_view(*added).substr(0, incremental::complete_length(*added));
    if (!tessaroke::common::is_blank(std::string_view(*added).substr(lines.size())) ||
        !tessaroke::common::is_valid_utf8(lines)) {
        return std::nullopt;
    }
    parser::fold_lines(lines, progress.fold);
    auto window = progress.fold.window();
    if (progress.fold.lost() || !window || window->session_id != progress.session) {
        return std::nullopt;
    }
    const auto placement = place(*window, source);
    if (!placement.from_header || placement.cwd != progress.cwd) {
        return std::nullopt;
    }
    // The file is cut back only to where the new tail first differs from the one written.
    const bool after_prefix = progress.prefix > 0;
    const bool removed_kept = progress.removed_version == progress.fold.removed_version();
    std::string old_window;
    tail_of(after_prefix, progress.window, {}, old_window);
    const std::string_view joint =
        removed_kept && !progress.removed_lines.empty() && (after_prefix || !progress.window.empty()) ? "\n" : "";
    const std::string_view old_removed = removed_kept ? std::string_view(progress.removed_lines) : std::string_view();
    std::vector<std::size_t> ends;
    auto rendered = progress.lines(*window, session_id, ends);
    if (!rendered) {
        return std::nullopt;
    }
    std::string& tail = progress.scratch;
    tail_of(after_prefix, *rendered, progress.removed_lines, tail);
    const std::size_t same = common_start(tail, {old_window, joint, old_removed});
    const bool unchanged = removed_kept && same == tail.size() &&
                           same == old_window.size() + joint.size() + old_removed.size();
    incremental::Checkpoint next = checkpoint;
    next.commit(lines, 0);
    next.committed_out_size = progress.prefix + tail.size();
    const auto written = unchanged ? Result<bool>(true)
                             : next.replace_tail(progress.prefix + same, std::string_view(tail).substr(same));
    if (!written || !*written) {
        return std::nullopt;
    }
    checkpoint = std::move(next);
    const std::size_t removed_part = progress.removed_lines.empty() ? 0
                                     : tail.size() == progress.removed_lines.size()
                                         ? tail.size()
                                         : progress.removed_lines.size() + 1;
    progress.window = std::move(*rendered);
    progress.window_ends = std::move(ends);
    if (!progress.settle(checkpoint.canonical.size, std::string_view(tail).substr(0, tail.size() - removed_part), true,
                         true, session_id)) {
        checkpoint.forget();
    }
    return Converted{checkpoint.canonical_path, checkpoint.canonical.size, placement.cwd, header_of(*window),
                     project_name_of(source, placement.cwd)};
}

}  // namespace

std::expected<Converted, Failure> convert_session_file(const Path& file, std::string_view session_id,
                                                      const std::vector<std::string>* known_folders,
                                                      StartUpConversions* left) {
    const auto writing = providers::common::canonical_sink::lock_session_writes(kProvider, session_id);
    if (left == nullptr) {
        return convert_whole(file, session_id, nullptr, known_folders);
    }
    auto progress = std::make_unique<Progress>();
    auto converted = convert_whole(file, session_id, progress.get(), known_folders);
    if (converted && progress->checkpoint.vouches()) {
        const auto written = progress->checkpoint.source.mtime_ns;
        left->leave(file.string(), written, std::move(progress));
    }
    return converted;
}

StartUpConversions::StartUpConversions() = default;
StartUpConversions::~StartUpConversions() = default;

LiveConverter::LiveConverter(std::size_t kept) : progress_(kept) {}
LiveConverter::~LiveConverter() = default;
LiveConverter::LiveConverter(LiveConverter&&) noexcept = default;
LiveConverter& LiveConverter::operator=(LiveConverter&&) noexcept = default;

std::expected<Converted, Failure> LiveConverter::convert(const Path& file, std::string_view session_id) {
    const auto writing = providers::common::canonical_sink::lock_session_writes(kProvider, session_id);
    const std::string key = file.string();
    if (auto* found = progress_.find(key); found != nullptr) {
        last_mode_ = Mode::Appended;
        auto appended = try_append(*found, file, session_id);
        if (appended && found->checkpoint.vouches()) {
            return std::move(*appended);
        }
        progress_.erase(key);
        if (appended) {
            return std::move(*appended);
        }
    }
    last_mode_ = Mode::Full;
    auto progress = std::make_unique<Progress>();
    auto converted = convert_whole(file, session_id, progress.get());
    if (converted && progress->checkpoint.vouches()) {
        progress_.put(key, std::move(progress));
    }
    return converted;
}

void LiveConverter::adopt(StartUpConversions& left) {
    for (auto& [file, progress] : left.take()) {
        progress_.put(file, std::move(progress));
    }
}

Result<Path> convert_to_canonical_file(const Path& file, std::string_view session_id) {
    auto converted = convert_session_file(file, session_id);
    if (!converted) {
        return fail(std::move(converted.error().text));
    }
    return std::move(converted->path);
}

}  // namespace tessaroke::providers::gemini::converter
