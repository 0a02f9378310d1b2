#pragma once
// One invocation as a command body sees it: its arguments read by key, and the injected
// application state and handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "result.h"
#include "shell/app.h"

namespace tessaroke::commands {

// Replies keep the member order they are built in; generic values (nlohmann::json) convert
// implicitly with their members in ascending order.
using CommandResult = Result<nlohmann::ordered_json>;

class Call {
public:
    Call(const shell::AppHandle& app, const shell::Invocation& invocation) : app_(app), invocation_(invocation) {}

    std::string_view name() const { return invocation_.command; }
    const shell::AppHandle& app() const { return app_; }

    Result<std::string> text(std::string_view key) const;
    // A text that names a file or folder; one holding a NUL is refused.
    Result<std::string> path(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    Result<std::vector<nlohmann::json>> json_list(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
    Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    Result<std::optional<nlohmann::json>> optional_json(std::string_view key) const;

    // A record read by its own reader; the reader's error text becomes the argument error's reason.
    template <typename T>
    Result<T> record(std::string_view key, const std::function<Result<T>(const nlohmann::json&)>& read) const {
        const shell::Json* value = TRY(required(key));
        auto parsed = read(nlohmann::json(*value));
        if (!parsed) {
            return fail(arg_error(key, parsed.error()));
        }
        return std::move(*parsed);
    }

    // Injected state registered by the set-up hook.
    template <typename T>
    Result<std::shared_ptr<T>> state() const {
        auto value = app_.try_state<T>();
        if (!value) {
            return fail(fmt::format("state not managed for parameter `state` of command `{}`", name()));
        }
        return value;
    }

    std::string arg_error(std::string_view key, std::string_view reason) const;

private:
    Result<const shell::Json*> required(std::string_view key) const;
    Result<const shell::Json*> optional(std::string_view key) const;  // nullptr when absent or null

    const shell::AppHandle& app_;
    const shell::Invocation& invocation_;
};

}  // namespace tessaroke::commands
