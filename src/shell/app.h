#pragma once
// The desktop shell: application life cycle, windows, invokes with exactly one reply,
// events to the page, managed state and feature modules.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"
#include "shell/acl.h"
#include "shell/context.h"

namespace tessaroke::shell {

// Members keep the order in which a reply builds them (typed records); generic values
// converted from nlohmann::json arrive already in ascending order.
using Json = nlohmann::ordered_json;

// A command's reply: its JSON result, or the JSON error value (normally a string).
using InvokeResult = std::expected<Json, Json>;

// A result already written as JSON text, for a command whose reply is large: it travels as it
// is instead of being built as a tree of values and written again.
Json raw_json(std::string text);
// The JSON text a reply value is sent as: raw text as it is, a file's text read and written as
// a JSON string ("null" when it can no longer be read: see read_file_text), any other value
// compactly written (invalid UTF-8 replaced).
std::string reply_text(const Json& value);

// A result that is the text of a UTF-8 file as a JSON string, read only as it is sent: a
// transport that streams sends it piece by piece, so a large one is never held whole. The
// command checks the file first; one that no longer reads meanwhile fails the reply.
Json file_text_json(const std::filesystem::path& path);
// The file such a result names; nothing for any other value.
std::optional<std::filesystem::path> file_text_path(const Json& value);
// The result with a file's text read in whole, for a transport that sends a reply at once: the
// text as raw JSON, or the error when the file no longer reads.
InvokeResult read_file_text(InvokeResult result);
// The file's text as JSON string pieces: the opening quote with the first, the closing one
// after the last; each goes to `put` as it is made. An error when the file no longer reads.
Result<void> write_file_text(const std::filesystem::path& path, const std::function<void(std::string)>& put);

// Delivers one reply; any further call is ignored, so a caller can never answer twice.
class Responder {
public:
    explicit Responder(std::function<void(InvokeResult)> deliver);
    void operator()(InvokeResult result) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
    std::string window_label;
    std::string webview_label;
    bool local_origin = false;  // the page is the application's own content
};

// A window with a web view, as the back end sees it. Implementations are thread-safe.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Hands an event to the page; callable from any thread, never blocks.
    virtual void deliver(const std::string& event, const std::string& payload_json) = 0;
    virtual void set_theme(const std::optional<std::string>& theme) = 0;
    virtual std::string theme() const = 0;
};

class AppCore;

// A cheap, copyable, thread-safe handle on the running application.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core);

    void emit(std::string_view event, const Json& payload) const;
    void emit_to(std::string_view label, std::string_view event, const Json& payload) const;
    std::shared_ptr<Window> get_webview_window(std::string_view label) const;

    // One value per type, registered once and never replaced; false when one is already there.
    template <typename T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <typename T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    const AppContext& context() const;
    // True when the page is served to the user's own browser instead of a native window.
    bool in_browser() const;
    std::filesystem::path app_config_dir() const;
    std::filesystem::path app_data_dir() const;
    std::filesystem::path app_cache_dir() const;

    // Entry for transports: runs the access check, then the command; replies exactly once.
    void invoke(Invocation invocation, Responder reply) const;

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(std::type_index type) const;

    std::shared_ptr<AppCore> core_;
};

// A module command runs on the task runtime with the scope values of its matching grants.
using ModuleCommand = std::function<InvokeResult(const AppHandle&, const Invocation&, const acl::CollectedScopes&)>;

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Command names within the module; the shell keys them "plugin:<name>|<command>".
    virtual std::map<std::string, ModuleCommand> commands() = 0;
    // Runs when the application starts, before the set-up hook, with the module's settings.
    virtual Result<void> setup(const AppHandle& /*app*/, const Json& /*settings*/) { return {}; }
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
// Runs on the main thread once the event loop has ended (the last window closed, or SIGINT or
// SIGTERM in browser mode). From then on a new command is answered "the application is shutting
// down"; the hook stops the services and waits for the work in flight (see `wait_until_idle`)
// before the transports stop and the process's shared state goes.
using ExitHook = std::function<void(const AppHandle&)>;
// Returns false when it does not know the command; the shell then answers "Command {name} not found".
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&, Responder&)>;

struct RunOptions {
    bool browser = false;
    std::uint16_t port = 0;  // browser mode: 0 takes the remembered port when free, else any free one
    // Browser mode: where the port of the last start is kept, so the page's address (and with it
    // what the page stored per address) stays the same across starts.
    std::optional<std::filesystem::path> port_memory;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core);
    AppHandle handle() const;
    // Makes a window known to the application (transports, and tests' stand-ins).
    void add_window(std::shared_ptr<Window> window) const;
    // Creates the configured windows, sets up the modules, runs the set-up hook and then
    // the event loop until the last window closes.
    Result<void> run(const RunOptions& options);

private:
    std::shared_ptr<AppCore> core_;
};

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& on_exit(ExitHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    App build(ContextPtr context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    ExitHook exit_;
    InvokeHandler invoke_handler_;
};

std::string not_found_text(std::string_view command);

// Reads the argument object a transport received as JSON text, with the strict reader: a key
// given twice is the argument error for that key, so every transport refuses it alike.
Result<Json> read_invoke_args(std::string_view command, std::string_view text);

}  // namespace tessaroke::shell
