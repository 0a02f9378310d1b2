/*
 * Implements three plugins whose commands let the page read facts about the app, exchange events,
 * and set or read a window's theme. core_areas builds them, and each returns its handlers from
 * commands as a table from command name to function. Handlers check their arguments through the
 * helpers at the top and answer with JSON or with an error text wrapped as JSON. Apart from the
 * counter for event ids the plugins keep no state; events and windows are reached through the app
 * handle passed to the handler.
 */
#include "shell/plugins/core.h"

#include <atomic>

#include <fmt/format.h>

namespace tessaroke::shell::plugins {
namespace {

InvokeResult error(std::string text) { return std::unexpected(Json(std::move(text))); }

// Reads a required string. On arguments that are not an object, find yields end, so a missing key,
// a null and a value of another type all end in the same error text. A caller that gets a value
// back may rely on the arguments being an object.
Result<std::string> text_arg(const Invocation& call, const char* key) {
    const auto it = call.args.find(key);
    if (!call.args.is_object() || it == call.args.end() || !it->is_string()) {
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.command));
    }
    return it->get<std::string>();
}

// Adds the character rule of valid_event_name to text_arg, so the four event commands refuse the
// same names with the same text.
Result<std::string> event_arg(const Invocation& call) {
    auto name = TRY(text_arg(call, "event"));
    if (!valid_event_name(name)) {
        return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return name;
}

// A window is named by a plain label or by {kind, label}; "Any" (or no target) means every window.
std::optional<std::string> target_label(const Json& target) {
    if (target.is_string()) {
        return target.get<std::string>();
    }
    if (target.is_object()) {
        // The kind is looked at first, so a label given beside "Any" is ignored.
        if (target.value("kind", "") == "Any") {
            return std::nullopt;
        }
        if (auto label = target.find("label"); label != target.end() && label->is_string()) {
            return label->get<std::string>();
        }
    }
    // A null, a number or an object without a string label ends here too, and emit_to then takes
    // its broadcast branch.
    return std::nullopt;
}

// An explicit string label wins; otherwise the label carried by the call itself is used. A label
// of another type is passed over, not refused.
std::string window_label(const Invocation& call) {
    if (call.args.is_object()) {
        if (auto label = call.args.find("label"); label != call.args.end() && label->is_string()) {
            return label->get<std::string>();
        }
    }
    return call.window_label;
}

class AppArea : public Plugin {
public:
    std::string name() const override { return "app"; }
    std::map<std::string, ModuleCommand> commands() override {
        return {
            {"version", [](const AppHandle& app, const Invocation&, const acl::CollectedScopes&) -> InvokeResult {
                 return Json(app.context().version);
             }},
            {"name", [](const AppHandle& app, const Invocation&, const acl::CollectedScopes&) -> InvokeResult {
                 return Json(app.context().product_name);
             }},
            {"identifier", [](const AppHandle& app, const Invocation&, const acl::CollectedScopes&) -> InvokeResult {
                 return Json(app.context().identifier);
             }},
            {"app_shell_version", [](const AppHandle&, const Invocation&, const acl::CollectedScopes&) -> InvokeResult {
                 return Json(TESSAROKE_VERSION);
             }},
            // Not a packaged bundle on this platform.
            {"bundle_type", [](const AppHandle&, const Invocation&, const acl::CollectedScopes&) -> InvokeResult {
                 return Json(nullptr);
             }},
        };
    }
};

class EventArea : public Plugin {
public:
    std::string name() const override { return "event"; }
    std::map<std::string, ModuleCommand> commands() override {
        return {
            // The page keeps the handlers; the back end hands out ids so that unlisten can name one.
            {"listen", [this](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
                 if (auto name = event_arg(call); !name) {
                     return error(name.error());
                 }
                 // fetch_add returns the old value, so the first id is 1, not 0. The step is
                 // atomic, so two listen calls running at once get different ids.
                 return Json(next_id_.fetch_add(1) + 1);
             }},
            {"unlisten", [](const AppHandle&, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
                 // No list of listeners is kept here, so the name is checked and the id in the
                 // call is not read.
                 if (auto name = event_arg(call); !name) {
                     return error(name.error());
                 }
                 return Json(nullptr);
             }},
            {"emit", [](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
                 auto name = event_arg(call);
                 if (!name) {
                     return error(name.error());
                 }
                 // A valid event name proves that the arguments are an object, which value()
                 // needs, as it throws on other types. A missing payload is sent as null.
                 app.emit(*name, call.args.value("payload", Json(nullptr)));
                 return Json(nullptr);
             }},
            {"emit_to", [](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
                 auto name = event_arg(call);
                 if (!name) {
                     return error(name.error());
                 }
                 const Json payload = call.args.value("payload", Json(nullptr));
                 if (auto label = target_label(call.args.value("target", Json(nullptr)))) {
                     app.emit_to(*label, *name, payload);
                 } else {
                     app.emit(*name, payload);
                 }
                 return Json(nullptr);
             }},
        };
    }

private:
    // The listen handler reaches this counter through a captured this pointer, so the command
    // table must not be used once the plugin is gone.
    std::atomic<std::uint64_t> next_id_{0};
};

class WindowArea : public Plugin {
public:
    std::string name() const override { return "window"; }
    std::map<std::string, ModuleCommand> commands() override {
        return {
            {"set_theme", [](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
                 auto window = app.get_webview_window(window_label(call));
                 if (!window) {
                     return error("window not found");
                 }
                 const Json value = call.args.value("value", Json(nullptr));
                 // An absent value and an explicit null both come here.
                 if (value.is_null()) {
                     window->set_theme(std::nullopt);
                 } else if (value == "light" || value == "dark") {
                     window->set_theme(value.get<std::string>());
                 } else {
                     // The match above is exact, so "Dark" is refused as well as a number.
                     return error("invalid args `value` for command `set_theme`: expected \"light\", \"dark\" or null");
                 }
                 return Json(nullptr);
             }},
            {"theme", [](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
                 auto window = app.get_webview_window(window_label(call));
                 if (!window) {
                     return error("window not found");
                 }
                 return Json(window->theme());
             }},
        };
    }
};

}  // namespace

// Compares bytes against fixed ranges, so the result does not depend on the locale and a byte of a
// non-ASCII letter is refused. For example "job:done-1" passes, while "job done" fails at the
// space and an empty name fails at once.
bool valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Builds new plugins on each call and hands them to the caller, who owns them; a second set would
// count its event ids from 1 again.
std::vector<std::unique_ptr<Plugin>> core_areas() {
    std::vector<std::unique_ptr<Plugin>> areas;
    areas.push_back(std::make_unique<AppArea>());
    areas.push_back(std::make_unique<EventArea>());
    areas.push_back(std::make_unique<WindowArea>());
    return areas;
}

}  // namespace tessaroke::shell::plugins
