#include "shell/plugins/shell/open.h"

#include <array>

#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/main_loop.h"
#include "shell/plugins/args.h"

namespace tessaroke::shell::plugins::shell {
namespace {

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Text that a handler's command line or a log would read differently from what was checked.
bool has_control(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

InvokeResult open_command(const AppHandle&, const Invocation& call, const acl::CollectedScopes&) {
    auto target = text_arg(call, "path");
    if (!target) {
        return error(target.error());
    }
    if (call.args.contains("with") && !call.args["with"].is_null()) {
        return error("Opening with a named program is not allowed");
    }
    // The address is not repeated in the error: it may carry a token in its query.
    if (!open_allowed(*target)) {
        return error("Not allowed to open this address: only mailto:, tel:, http:// and https:// addresses are opened");
    }
    return on_main_loop([target = std::move(*target)](Finish finish) {
        auto opened = open_with_default_handler(target);
        finish(opened ? InvokeResult(Json(nullptr)) : error(opened.error()));
    });
}

class ShellOpen final : public Plugin {
public:
    std::string name() const override { return "shell"; }
    std::map<std::string, ModuleCommand> commands() override { return {{"open", open_command}}; }
};

}  // namespace

bool open_allowed(std::string_view target) {
    if (has_control(target)) {
        return false;
    }
    constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
    for (const std::string_view prefix : kPrefixes) {
        if (target.starts_with(prefix)) {
            // At least one word character, then at least one more character of any kind.
            const std::string_view rest = target.substr(prefix.size());
            return rest.size() >= 2 && word_char(rest.front());
        }
    }
    return false;
}

Result<void> open_with_default_handler(std::string_view target) {
    if (!open_allowed(target)) {
        return fail("Not allowed to open this address");
    }
    const std::string uri(target);
    GError* failure = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure)) {
        // GIO's text names the scheme's missing handler; the address stays out of it.
        const bool no_handler = failure != nullptr && failure->domain == G_IO_ERROR &&
                                failure->code == G_IO_ERROR_NOT_SUPPORTED;
        g_clear_error(&failure);
        const std::string_view scheme = target.substr(0, target.find(':'));
        return fail(no_handler ? fmt::format("No application is set to open {} addresses", scheme)
                               : fmt::format("Failed to open the {} address with the default application", scheme));
    }
    return {};
}

std::unique_ptr<Plugin> module() { return std::make_unique<ShellOpen>(); }

}  // namespace tessaroke::shell::plugins::shell
