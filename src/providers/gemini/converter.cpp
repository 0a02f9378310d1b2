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

std::uint32_t saturating_sum(std::initializer_list<std::uint32_t> counts) {
    std::uint64_t sum = 0;
    for (const auto count : counts) {
        sum += count;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// Only the first part is looked into: the function's output, else the innermost object there is.
std::string result_text(const std::vector<json>& result) {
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
    return tessaroke::common::dump_compact(inner["output"]);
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

Failure failure(Stage stage, std::string text) {
    return Failure{stage, text, text};
}

}  // namespace

}  // namespace tessaroke::providers::gemini::converter

namespace tessaroke::providers::gemini::parser {

canonical::converter::Conversion GeminiMessage::to_canonical() const {
    using canonical::MessageType;
    const bool is_user = type == "user";
    const MessageType kind = is_user                                     ? MessageType::User
                             : (type == "gemini" || type == "assistant") ? MessageType::Assistant
                                                                         : MessageType::Meta;
    canonical::CanonicalMessage line = converter::base_line(*this, id, kind, is_user ? "user" : "assistant");
    if (thoughts && !thoughts->empty()) {
        std::vector<canonical::ContentBlock> blocks;
        for (const auto& thought : *thoughts) {
            blocks.emplace_back(canonical::ThinkingBlock{thought.subject + ": " + thought.description});
        }
        if (!content.empty()) {
            blocks.emplace_back(canonical::TextBlock{content});
        }
        line.message.content = std::move(blocks);
    } else {
        line.message.content = content;
    }
    if (tokens) {
        canonical::TokenUsage usage;
        usage.input_tokens = tokens->input;
        usage.output_tokens = converter::saturating_sum({tokens->output, tokens->thoughts, tokens->tool});
        usage.cache_read_input_tokens = tokens->cached;
        line.message.usage = usage;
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

Result<std::string> to_transcript(const parser::GeminiSession& session, const std::optional<std::string>& cwd,
                                  std::string_view session_id) {
    std::string out;
    std::size_t index = 0;
    const auto append = [&](CanonicalMessage line) -> Result<void> {
        line.session_id = session.session_id;
        line.cwd = cwd;
        if (index > 0) {
            out += '\n';
        }
        if (!canonical::append_line(line, out)) {
            return fail(fmt::format("Failed to serialize canonical message {} for session {}", index, session_id));
        }
        ++index;
        return {};
    };
    for (const auto& message : session.messages) {
        if (message.tool_calls) {
            for (const auto& call : *message.tool_calls) {
                TRY(append(tool_call_line(message, call)));
                if (!call.result) {
                    continue;
                }
                std::string content = result_text(*call.result);
                if (call.id.empty()) {
                    return fail(fmt::format("Tool result missing required fields: id='{}', content length={}", call.id,
                                            content.size()));
                }
                TRY(append(tool_result_line(message, call, std::move(content))));
            }
        }
        if (message.content.empty() && !message.thoughts) {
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
        TRY(append(std::move(line)));
    }
    return out;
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
    const auto project_root = utils::read_project_root(source.parent_path().parent_path());
    auto cwd = utils::infer_cwd_from_session(*session, session->project_hash, project_root);
    auto transcript = to_transcript(*session, cwd, session_id);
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
