/*
 * Runs the application and routes calls from its pages to commands. Builder collects plugins and
 * hooks, `build` moves them into one AppCore, and App and its handles share that core by pointer.
 * `run` opens the windows, sets up the plugins, calls the setup hook and stays in the event loop
 * until it ends. A page's call enters at AppHandle::invoke, which asks the access list, finds the
 * command by its key and passes it to `spawn`; the answer goes back through a Responder. Replies
 * are JSON values, with two marked binary forms for ready-made JSON text and for files read late.
 */
#include "shell/app.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

#include "common/files.h"
#include "common/json.h"
#include "paths/paths.h"
#include "shell/browser_server.h"
#include "shell/plugins/core.h"
#include "shell/runtime.h"
#include "shell/window_gtk.h"

namespace tessaroke::shell {

// Context, plugins, commands and hooks are filled in by Builder::build before a handle to the core
// exists, so they carry no lock. Windows and states can change later and have a mutex each. Adding
// to `module_commands` after `build` would race with the lookups in `invoke`.
class AppCore {
public:
    ContextPtr context;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::map<std::string, ModuleCommand, std::less<>> module_commands;
    SetupHook setup;
    ExitHook exit;
    InvokeHandler invoke_handler;
    std::atomic<bool> browser{false};
    std::atomic<bool> closing{false};  // the event loop has ended: no new command starts

    std::mutex windows_mutex;
    std::vector<std::shared_ptr<Window>> windows;

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
};

// ---- Responder ----

struct Responder::State {
    std::function<void(InvokeResult)> deliver;
    std::atomic<bool> done{false};

    // Runs when the last copy of the Responder is gone. The flag is shared with operator(), so a
    // command that did reply is not answered twice. The test of `deliver` is needed because
    // calling an empty std::function throws, and an exception leaving a destructor ends the
    // process.
    ~State() {
        // A reply channel dropped unanswered would leave the page waiting for ever.
        if (!done.exchange(true) && deliver) {
            deliver(std::unexpected(Json("the command ended without a reply")));
        }
    }
};

namespace {
// The binary subtype that marks a value as JSON text already written ('J').
constexpr std::uint8_t kRawJsonSubtype = 0x4A;
// The one that marks it as a file whose text is the reply ('F'): the bytes are its path.
constexpr std::uint8_t kFileTextSubtype = 0x46;

// get_binary throws for other kinds of value, so is_binary has to come first.
bool has_subtype(const Json& value, std::uint8_t subtype) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == subtype;
}
}  // namespace

// The text is not checked and must be complete JSON, because reply_text hands it out byte for
// byte. A plain dump() would write the value as an object of byte numbers instead.
Json raw_json(std::string text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return Json::binary(Json::binary_t::container_type(bytes, bytes + text.size()), kRawJsonSubtype);
}

// A marked file comes back from read_file_text as raw JSON, so the call to itself goes one level
// deep. A failed read gives `null` here; a caller that wants the error calls read_file_text first.
std::string reply_text(const Json& value) {
    if (has_subtype(value, kRawJsonSubtype)) {
        const auto& bytes = value.get_binary();
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    if (has_subtype(value, kFileTextSubtype)) {
        const auto read = read_file_text(value);
        return read ? reply_text(*read) : "null";
    }
    // Invalid UTF-8 is replaced, where the default handler would throw. The -1 gives compact
    // output on one line.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Stores the path and not the content, so the file must still exist when the reply is written.
Json file_text_json(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return Json::binary(Json::binary_t::container_type(bytes, bytes + text.size()), kFileTextSubtype);
}

std::optional<std::filesystem::path> file_text_path(const Json& value) {
    if (!has_subtype(value, kFileTextSubtype)) {
        return std::nullopt;
    }
    const auto& bytes = value.get_binary();
    return std::filesystem::path(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Errors and values that are not a marked file pass through unchanged. The whole text is gathered
// in memory; write_file_text can hand it on piece by piece instead.
InvokeResult read_file_text(InvokeResult result) {
    const auto path = result ? file_text_path(*result) : std::nullopt;
    if (!path) {
        return result;
    }
    std::string text;
    auto written = write_file_text(*path, [&](std::string piece) { text += piece; });
    if (!written) {
        return std::unexpected(Json(written.error()));
    }
    return raw_json(std::move(text));
}

// Writes the text as one JSON string over several calls of `put`: the pieces `ab` and `c` arrive
// as `"ab`, then `c`, then a closing quote. An error may come after some pieces were put, and the
// closing quote is then missing, so the receiver must treat what it has as incomplete.
Result<void> write_file_text(const std::filesystem::path& path, const std::function<void(std::string)>& put) {
    bool first = true;
    TRY(common::read_complete_lines_in_pieces(path, [&](std::string_view bytes) -> Result<void> {
        std::string piece;
        // Leaves room for escapes that lengthen the text by a quarter, plus the opening quote:
        // 1000 bytes reserve 1251. More escapes than that cost a reallocation and nothing else.
        piece.reserve(bytes.size() + bytes.size() / 4 + 1);
        if (first) {
            piece += '"';
            first = false;
        }
        common::append_json_escaped(piece, bytes);
        put(std::move(piece));
        return {};
    }));
    // If no piece came, the opening quote was never written, so both quotes are put here to give a
    // valid empty string.
    put(first ? "\"\"" : "\"");
    return {};
}

Responder::Responder(std::function<void(InvokeResult)> deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

// The first reply wins and later ones are dropped. The exchange tests and sets in one step, so of
// two threads replying at once just one delivers. Being const lets the closure in `invoke` call
// its captured copy.
void Responder::operator()(InvokeResult result) const {
    if (!state_->done.exchange(true)) {
        state_->deliver(std::move(result));
    }
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

Result<Json> read_invoke_args(std::string_view command, std::string_view text) {
    auto parsed = common::parse_strict_ordered(text);
    if (parsed) {
        return parsed;
    }
    // The strict reader names a repeated key as "duplicate field `KEY`".
    constexpr std::string_view prefix = "duplicate field `";
    const std::string& error = parsed.error();
    // The size test keeps the backtick that ends the prefix from counting as the closing one too,
    // which would make the length below wrap around. A message naming the key `id` has 20
    // characters and the prefix 17, so 20 - 17 - 1 = 2 characters are taken.
    if (error.starts_with(prefix) && error.ends_with('`') && error.size() > prefix.size()) {
        // A name repeated inside an argument's value is that argument's fault.
        const std::string key = common::repeated_name_member(text).value_or(
            error.substr(prefix.size(), error.size() - prefix.size() - 1));
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, error));
    }
    return fail("invalid JSON in the request body");
}

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// The payload is written to text once for all windows. The list is copied under the lock and
// delivery follows after its release, so a `deliver` that looks up a window does not deadlock on
// the mutex. The copied pointers keep the windows alive; one added after the copy misses this
// event.
void AppHandle::emit(std::string_view event, const Json& payload) const {
    const std::string name(event);
    const std::string body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::vector<std::shared_ptr<Window>> targets;
    {
        std::lock_guard lock(core_->windows_mutex);
        targets = core_->windows;
    }
    for (const auto& window : targets) {
        window->deliver(name, body);
    }
}

// An unknown label is no error; the event is dropped.
void AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    if (auto window = get_webview_window(label)) {
        window->deliver(std::string(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// If two windows share a label, the one added first is returned. The result is null when none has
// it.
std::shared_ptr<Window> AppHandle::get_webview_window(std::string_view label) const {
    std::lock_guard lock(core_->windows_mutex);
    for (const auto& window : core_->windows) {
        if (window->label() == label) {
            return window;
        }
    }
    return nullptr;
}

// The first value of a type stays. A second one changes nothing and gets false.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    return core_->states.try_emplace(type, std::move(value)).second;
}

// The shared pointer keeps the value alive after the lock is released; null means no value of this
// type is managed.
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

const AppContext& AppHandle::context() const { return *core_->context; }

bool AppHandle::in_browser() const { return core_->browser.load(); }

namespace {

std::filesystem::path under(std::optional<std::filesystem::path> base, const std::string& identifier) {
    // Without a home folder the relative path still names a usable place for this run.
    return base ? *base / identifier : std::filesystem::path(identifier);
}

// `plugin:sql|load` gives `sql`. The key must start with the prefix, since remove_prefix past the
// end is undefined; `invoke` calls this after finding the key in `module_commands`, where `build`
// writes that prefix.
std::string_view module_of(std::string_view key) {
    key.remove_prefix(std::string_view("plugin:").size());
    return key.substr(0, key.find('|'));
}

}  // namespace

std::filesystem::path AppHandle::app_config_dir() const { return under(paths::config_home(), context().identifier); }
std::filesystem::path AppHandle::app_data_dir() const { return under(paths::data_home(), context().identifier); }
std::filesystem::path AppHandle::app_cache_dir() const { return under(paths::cache_home(), context().identifier); }

void AppHandle::invoke(Invocation invocation, Responder reply) const {
    if (core_->closing) {
        reply(std::unexpected(Json("the application is shutting down")));
        return;
    }
    // Whichever transport parsed the arguments, no command copies or walks a value nested
    // deeper than the readers accept.
    if (auto depth = common::check_depth(invocation.args); !depth) {
        reply(std::unexpected(Json(fmt::format("invalid args for command `{}`: {}", invocation.command, depth.error()))));
        return;
    }
    const AppContext& ctx = context();
    // The caller holds views into `invocation`, so the decision has to be finished before the move
    // into the closure below. No remote origin is passed on, so a page that is not local matches
    // no grant.
    const acl::Caller caller{invocation.window_label, invocation.webview_label, invocation.local_origin};
    acl::Decision decision = acl::decide(ctx.access, invocation.command, caller);
    switch (decision.verdict) {
    case acl::Verdict::Refused:
        // A key that names no command anywhere is not found rather than refused.
        if (!acl::catalogued(invocation.command) && !core_->module_commands.contains(invocation.command)) {
            reply(std::unexpected(Json(not_found_text(invocation.command))));
        } else {
            reply(std::unexpected(Json(acl::refused_text(invocation.command))));
        }
        return;
    case acl::Verdict::AppCommand:
        // False from the handler means that it did not take the command, and the reply is made
        // here. After true the handler is the one to answer through `reply`.
        if (!core_->invoke_handler || !core_->invoke_handler(*this, invocation, reply)) {
            reply(std::unexpected(Json(not_found_text(invocation.command))));
        }
        return;
    case acl::Verdict::Allowed:
        break;
    }
    // A key can be granted by the catalogues while no registered plugin implements it, so an
    // allowed command may still be missing here.
    auto found = core_->module_commands.find(invocation.command);
    if (found == core_->module_commands.end()) {
        reply(std::unexpected(Json(not_found_text(invocation.command))));
        return;
    }
    acl::CollectedScopes scopes = acl::collect_scopes(ctx.access, decision.grants, module_of(invocation.command));
    // The closure owns what it uses, because it can outlive this call; the copied handle keeps the
    // core alive. The scopes are collected before this point, since finding the module reads the
    // command name from the invocation moved here. An exception from the command becomes an error
    // reply with its text.
    spawn([handle = *this, command = found->second, invocation = std::move(invocation), scopes = std::move(scopes),
           reply = std::move(reply)] {
        InvokeResult result;
        try {
            result = command(handle, invocation, scopes);
        } catch (const std::exception& e) {
            result = std::unexpected(Json(e.what()));
        }
        reply(std::move(result));
    });
}

// ---- App ----

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

AppHandle App::handle() const { return AppHandle(core_); }

void App::add_window(std::shared_ptr<Window> window) const {
    std::lock_guard lock(core_->windows_mutex);
    core_->windows.push_back(std::move(window));
}

namespace {

// Stays installed: removing the source puts back the default action, and a supervisor that
// signals the process and then its group would kill it halfway through the shutdown.
gboolean quit_on_signal(gpointer loop) {
    // GLib calls this from the main loop and not inside the signal handler, so ordinary library
    // calls are allowed here.
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

// The order of the steps matters. Windows are added before the plugins are set up, so events sent
// during setup have somewhere to go, and the setup hook follows the plugins, so it can use what
// they prepared.
Result<void> App::run(const RunOptions& options) {
    const AppHandle app = handle();
    std::unique_ptr<BrowserServer> server;
    core_->browser = options.browser;
    GMainLoop* loop = nullptr;
    if (options.browser) {
        // Installed before anything starts: a stop during start-up then ends the loop as soon as
        // it runs, instead of killing the process by the default action. Never freed: the
        // signal sources keep it until the process ends.
        loop = g_main_loop_new(nullptr, FALSE);
        g_unix_signal_add(SIGINT, quit_on_signal, loop);
        g_unix_signal_add(SIGTERM, quit_on_signal, loop);
        server = TRY(start_browser_server(app, options.port, options.port_memory));
        for (const auto& config : core_->context->windows) {
            if (config.create) {
                add_window(server->window_for(config.label));
            }
        }
    } else {
        TRY(native::init());
        for (const auto& config : core_->context->windows) {
            if (config.create) {
                add_window(TRY(native::open_window(app, config)));
            }
        }
    }

    for (const auto& plugin : core_->plugins) {
        // A plugin without a section in the configuration gets an empty object.
        const Json settings = core_->context->plugins.value(plugin->name(), Json::object());
        // A plugin that fails here is reported and start-up goes on, with its commands still in
        // the table. An error from the setup hook below ends `run` instead.
        if (auto set_up = plugin->setup(app, settings); !set_up) {
            std::fprintf(stderr, "Failed to set up module %s: %s\n", plugin->name().c_str(), set_up.error().c_str());
        }
    }
    if (core_->setup) {
        TRY(core_->setup(app));
    }

    if (options.browser) {
        std::printf("Browser mode: %s\n", server->url().c_str());
        // Output to a pipe is fully buffered, so without the flush a program waiting for this line
        // would not see it while the loop runs.
        std::fflush(stdout);
        g_main_loop_run(loop);
    } else {
        native::run_loop();
    }
    // Set before the exit hook, so that calls arriving while the hook runs are turned away in
    // `invoke`. The browser server is still up at that point and stops last.
    core_->closing = true;
    if (core_->exit) {
        core_->exit(app);
    }
    if (server) {
        server->stop();
    }
    return {};
}

// ---- Builder ----

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::on_exit(ExitHook hook) {
    exit_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

// Moves the plugins and hooks out of the builder, so a builder serves for one build.
App Builder::build(ContextPtr context) {
    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    // The core areas come first; feature modules follow in the order they were registered.
    auto all = plugins::core_areas();
    for (auto& plugin : plugins_) {
        all.push_back(std::move(plugin));
    }
    plugins_.clear();
    for (auto& plugin : all) {
        for (auto& [name, command] : plugin->commands()) {
            // emplace keeps an existing entry, so a feature module cannot replace a core area's
            // command of the same key. The plugin's name must equal the module name in its
            // catalogue, or the grants will not fit its keys.
            core->module_commands.emplace(fmt::format("plugin:{}|{}", plugin->name(), name), std::move(command));
        }
    }
    core->plugins = std::move(all);
    core->setup = std::move(setup_);
    core->exit = std::move(exit_);
    core->invoke_handler = std::move(invoke_handler_);
    return App(std::move(core));
}

}  // namespace tessaroke::shell
