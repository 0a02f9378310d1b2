/*
 * Reads exit codes and failure reasons from loosely shaped JSON and tool output, and stamps a
 * failure onto a canonical line. Exit codes written as text, in a JSON string or on an output
 * line, go through one strict parse, so a number with other words beside it yields no code. The
 * functions share no state, and the readers answer unusable input with nullopt.
 */
#include "providers/common/outcome.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "providers/common/json_lookup.h"

namespace tessaroke::providers::common::outcome {

using json = nlohmann::json;

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    // Some non-blank character exists by now, so the second search cannot fail: "  7\r" has its
    // first and last at 2, giving length 1.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A whole decimal integer, an optional sign before it; nothing for anything else.
std::optional<std::int64_t> decimal(std::string_view digits) {
    // std::from_chars accepts a minus sign but not a plus, so the plus has to go first.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::int64_t code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // from_chars stops quietly at the first non-digit; comparing `end` is what refuses "1
    // (error)", while a number too large for 64 bits sets `error`.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return code;
}

constexpr std::array<std::string_view, 4> kStatements = {"Exit code: ", "Exit Code: ", "Process exited with code ",
                                                         "Exited with code "};

}  // namespace

std::optional<std::int64_t> exit_code_of(const json& value) {
    // Must precede the next test, since is_number_integer also holds for unsigned values and a
    // code above INT64_MAX would wrap to a negative one.
    if (value.is_number_unsigned()) {
        const auto code = value.get<std::uint64_t>();
        return code <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional(static_cast<std::int64_t>(code))
                                                             : std::nullopt;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        return decimal(trimmed(value.get_ref<const std::string&>()));
    }
    return std::nullopt;
}

std::optional<std::int64_t> exit_code_in_text(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        for (const std::string_view statement : kStatements) {
            if (line.starts_with(statement)) {
                // A statement without a clean number after it does not end the search; later lines
                // still get their turn.
                if (const auto code = decimal(line.substr(statement.size()))) {
                    return code;
                }
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::string> failure_reason(const json& error) {
    const auto usable = [](const std::string* text) -> std::optional<std::string> {
        // Trimming only decides whether the text is blank; the reason returned keeps its own white
        // space.
        if (text == nullptr || trimmed(*text).empty()) {
            return std::nullopt;
        }
        return *text;
    };
    if (error.is_string()) {
        return usable(&error.get_ref<const std::string&>());
    }
    if (auto reason = usable(json_lookup::text(error, "message"))) {
        return reason;
    }
    if (const json* data = json_lookup::member(error, "data")) {
        return usable(json_lookup::text(*data, "message"));
    }
    return std::nullopt;
}

void mark_failed_reply(canonical::CanonicalMessage& line, std::string reason, json details) {
    if (!details.is_object()) {
        details = json::object();
    }
    // Copied here because `reason` is moved into the content below.
    details["message"] = reason;
    line.type = canonical::MessageType::Meta;
    line.is_meta = true;
    line.message.role = "assistant";
    line.message.content = std::move(reason);
    if (!line.provider_metadata || !line.provider_metadata->is_object()) {
        line.provider_metadata = json::object();
    }
    (*line.provider_metadata)["error"] = std::move(details);
}

}  // namespace tessaroke::providers::common::outcome
