#include "providers/gemini/converter.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "providers/canonical/message.h"
#include "providers/common/canonical_path.h"
#include "providers/common/canonical_sink.h"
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

// The tool's "input" already holds the cached part and "tool" is prompt fed back from tools,
// so the three canonical counts add up to its "total".
canonical::TokenUsage usage_of(const parser::TokenUsage& tokens) {
    canonical::TokenUsage usage;
    const std::uint64_t uncached = tokens.input >= tokens.cached ? tokens.input - tokens.cached : 0;
    usage.input_tokens = saturating_sum({uncached, tokens.tool});
    usage.output_tokens = saturating_sum({tokens.output, tokens.thoughts});
    usage.cache_read_input_tokens = tokens.cached;
    return usage;
}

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
    line.message.content = std::vector<canonical::ContentBlock>{
        canonical::ToolResultBlock{call.id, std::move(content), call.status != "success"}};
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
                blocks.emplace_back(canonical::ThinkingBlock{thought.subject + ": " + thought.description});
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
    TranscriptWriter(const parser::GeminiSession& main, const std::optional<std::string>& cwd,
                     std::string_view session_id, const std::vector<SubAgent>& agents)
        : main_(main), cwd_(cwd), session_id_(session_id), agents_(agents), written_(agents.size(), false) {}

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

    Result<void> write_session(const parser::GeminiSession& session, const SubAgent* agent) {
        for (const auto& message : session.messages) {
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
                continue;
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

std::expected<Converted, Failure> convert_session_file(const Path& file, std::string_view session_id) {
    const auto writing = providers::common::canonical_sink::lock_session_writes(kProvider, session_id);
    const Path source = session_source(file);
    auto text = tessaroke::common::read_utf8_text(source);
    if (!text) {
        return std::unexpected(
            Failure{Stage::Read, text.error(),
                    fmt::format("Failed to read Gemini JSON file: {}", tessaroke::common::quote_path(source))});
    }
    auto session = parser::parse_session_text(source, *text);
    if (!session) {
        return std::unexpected(Failure{Stage::Parse, session.error(), "Failed to parse Gemini session JSON"});
    }
    text->clear();
    text->shrink_to_fit();
    const Path project_folder = source.parent_path().parent_path();
    const auto project_root = utils::read_project_root(project_folder);
    // <root>/tmp/<project>/chats/<file>: the root's own files name the folders it knows.
    const auto known = utils::known_project_folders(project_folder.parent_path().parent_path());
    auto cwd = utils::infer_cwd_from_session(*session, session->project_hash, project_root, known);
    const auto agents = read_sub_agents(source.parent_path(), session->session_id);
    auto transcript = to_transcript(*session, cwd, session_id, agents);
    if (!transcript) {
        return std::unexpected(failure(Stage::Convert, transcript.error()));
    }
    auto path = providers::common::canonical_path::get_canonical_path(kProvider, cwd, session_id);
    if (!path) {
        return std::unexpected(failure(Stage::Convert, fmt::format("Failed to get canonical path: {}", path.error())));
    }
    const auto size = canonical::write_transcript_file(*path, *transcript);
    if (!size) {
        return std::unexpected(failure(Stage::Convert, fmt::format("Failed to write canonical JSONL to {}",
                                                                   tessaroke::common::quote_path(*path))));
    }
    return Converted{std::move(*path), *size, std::move(cwd), std::move(*session)};
}

Result<Path> convert_to_canonical_file(const Path& file, std::string_view session_id) {
    auto converted = convert_session_file(file, session_id);
    if (!converted) {
        return fail(std::move(converted.error().text));
    }
    return std::move(converted->path);
}

}  // namespace tessaroke::providers::gemini::converter
