/*
 * Decides which front-end commands a caller may run. `resolve` turns a capability's permission
 * identifiers into an access list: `lookup_permission` finds the commands behind an identifier in
 * the fixed catalogue tables, and they are stored as grants under their command keys. On a call,
 * `decide` looks up the key and returns the grants that fit the caller's origin and labels;
 * `collect_scopes` then gathers the scope values those grants point to, and `url_allowed` tests a
 * URL against them. A decision holds pointers into the access list, so the list must stay alive
 * and unchanged while the decision is in use.
 */
#include "shell/acl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <set>

#include <fmt/core.h>

namespace tessaroke::shell::acl {

namespace {

// --- Catalogue data -------------------------------------------------------------
// Each area's full command list, and the part of it its default set grants.

constexpr std::array<std::string_view, 8> kPathCommands = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};

// The array sizes are written by hand and change with the lists: too small a size does not
// compile, and too large a one leaves empty names at the end, which a default set would then grant
// as a key with no command.
constexpr std::array<std::string_view, 4> kEventCommands = {"listen", "unlisten", "emit", "emit_to"};

// These names are spelled out again at the head of kWindowCommands. Nothing derives one list from
// the other, so a command added here belongs in both: the `allow-` and `deny-` lookups and
// `catalogued` search the full list alone.
constexpr std::array<std::string_view, 26> kWindowDefault = {
    "get_all_windows", "scale_factor",    "inner_position",   "outer_position",     "inner_size",
    "outer_size",      "is_fullscreen",   "is_minimized",     "is_maximized",       "is_focused",
    "is_decorated",    "is_resizable",    "is_maximizable",   "is_minimizable",     "is_closable",
    "is_visible",      "is_enabled",      "title",            "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "theme",         "is_always_on_top",
    "internal_toggle_maximize"};
// The default set plus the commands that change a window.
constexpr std::array<std::string_view, 50> kWindowCommands = {
    "get_all_windows", "scale_factor",    "inner_position",   "outer_position",     "inner_size",
    "outer_size",      "is_fullscreen",   "is_minimized",     "is_maximized",       "is_focused",
    "is_decorated",    "is_resizable",    "is_maximizable",   "is_minimizable",     "is_closable",
    "is_visible",      "is_enabled",      "title",            "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "theme",         "is_always_on_top",
    "internal_toggle_maximize",
    "set_theme",       "create",          "close",            "destroy",            "set_title",
    "set_size",        "set_min_size",    "set_max_size",     "set_position",       "set_fullscreen",
    "set_focus",       "set_resizable",   "set_decorations",  "set_always_on_top",  "set_icon",
    "maximize",        "unmaximize",      "minimize",         "unminimize",         "show",
    "hide",            "center",          "start_dragging",   "toggle_maximize"};

constexpr std::array<std::string_view, 4> kWebviewDefault = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
// The last five are outside the default set, so `core:default` leaves them without a grant.
constexpr std::array<std::string_view, 9> kWebviewCommands = {
    "get_all_webviews", "webview_position", "webview_size",      "internal_toggle_devtools",
    "create_webview",   "set_webview_size", "set_webview_position", "set_webview_focus", "webview_close"};

// `app_shell_version` reports the version of the shell layer itself.
constexpr std::array<std::string_view, 5> kAppDefault = {"version", "name", "identifier", "bundle_type",
                                                         "app_shell_version"};
constexpr std::array<std::string_view, 9> kAppCommands = {
    "version", "name", "identifier", "bundle_type", "app_shell_version",
    "hide",    "show", "data_store_identifiers", "remove_data_store"};

constexpr std::array<std::string_view, 5> kImageCommands = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::array<std::string_view, 1> kResourcesCommands = {"close"};

constexpr std::array<std::string_view, 22> kMenuCommands = {
    "new",           "append",          "prepend",  "insert",           "remove",
    "remove_at",     "items",           "get",      "popup",            "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text",        "is_enabled",
    "set_enabled",   "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked",    "set_checked",     "set_icon"};

constexpr std::array<std::string_view, 11> kTrayCommands = {
    "new",       "get_by_id",   "remove_by_id",      "set_icon",           "set_menu",
    "set_tooltip", "set_title", "set_visible",       "set_temp_dir_path",  "set_icon_as_template",
    "set_show_menu_on_left_click"};

constexpr std::array<std::string_view, 4> kSqlCommands = {"load", "execute", "select", "close"};
// `execute` is left out, so it takes `sql:allow-execute` beside the default set; main_capability
// lists both.
constexpr std::array<std::string_view, 3> kSqlDefault = {"load", "select", "close"};

constexpr std::array<std::string_view, 5> kShellCommands = {"open", "execute", "spawn", "kill", "stdin_write"};
// The other four commands stay refused unless an entry names them, and main_capability names none
// of them.
constexpr std::array<std::string_view, 1> kShellDefault = {"open"};

constexpr std::array<std::string_view, 4> kHttpCommands = {"fetch", "fetch_cancel", "fetch_read_body",
                                                           "fetch_send"};

constexpr std::array<std::string_view, 4> kUpdaterCommands = {"check", "download", "install",
                                                              "download_and_install"};

// main_capability grants just `restart` from this pair, so `plugin:process|exit` is answered as
// not allowed rather than as not found.
constexpr std::array<std::string_view, 2> kProcessCommands = {"exit", "restart"};

constexpr std::array<std::string_view, 5> kDialogCommands = {"ask", "confirm", "message", "save", "open"};

// Not a module of the capability's catalogues: the AI keys' store, granted whole by its default set.
constexpr std::array<std::string_view, 3> kSecretsCommands = {"get", "set", "delete"};

// A row holds the module name, the core flag, the full list and the default set; a row that gives
// the same array twice grants all its commands by default. `core:default` expands the core rows in
// this order. The rows hold spans, so the arrays behind them need static storage, as those above
// have.
const std::array<Catalogue, 16> kCatalogues = {{
    {"path", true, kPathCommands, kPathCommands},
    {"event", true, kEventCommands, kEventCommands},
    {"window", true, kWindowCommands, kWindowDefault},
    {"webview", true, kWebviewCommands, kWebviewDefault},
    {"app", true, kAppCommands, kAppDefault},
    {"image", true, kImageCommands, kImageCommands},
    {"resources", true, kResourcesCommands, kResourcesCommands},
    {"menu", true, kMenuCommands, kMenuCommands},
    {"tray", true, kTrayCommands, kTrayCommands},
    {"sql", false, kSqlCommands, kSqlDefault},
    {"shell", false, kShellCommands, kShellDefault},
    {"http", false, kHttpCommands, kHttpCommands},
    {"updater", false, kUpdaterCommands, kUpdaterCommands},
    {"process", false, kProcessCommands, kProcessCommands},
    {"dialog", false, kDialogCommands, kDialogCommands},
    {"secrets", false, kSecretsCommands, kSecretsCommands},
}};

// Both the name and the flag must match, so `window:default` and `core:sql:default` find nothing
// although both modules exist. The pointer refers to the static table and needs no release; null
// means there is no such module.
const Catalogue* find_catalogue(std::string_view module, bool core_area) {
    for (const Catalogue& c : kCatalogues) {
        if (c.module == module && c.core_area == core_area) return &c;
    }
    return nullptr;
}

// --- Identifiers ----------------------------------------------------------------

bool is_name(std::string_view s) {
    // Empty parts come from identifiers such as `sql:`. Refusing them here also makes the call to
    // front() below valid.
    if (s.empty()) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // A dash or underscore may not come first, and capitals are refused in any place:
    // `allow-set-theme` passes, `-load` and `Load` do not.
    if (!lower_or_digit(s.front())) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return lower_or_digit(c) || c == '-' || c == '_'; });
}

// Returns at least one part and keeps empty ones, so `a::b` gives three parts with an empty one in
// the middle. The views point into the text of `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        // When no separator is left, `at` is npos and substr takes the whole remainder as the last
        // part.
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// `identifier` is the full text from the capability and serves the error message; `name` is its
// last part. An allow or deny name yields one command, and only if the catalogue lists it, so a
// misspelt name is an error instead of a grant that never applies.
Result<Permission> area_permission(const Catalogue& catalogue, std::string_view name,
                                   std::string_view identifier) {
    Permission p{std::string(catalogue.module), {}, {}};
    if (name == "default") {
        p.allow.assign(catalogue.default_set.begin(), catalogue.default_set.end());
        return p;
    }
    const bool allow = name.starts_with("allow-");
    const bool deny = name.starts_with("deny-");
    if (allow || deny) {
        // The prefix is 6 characters for `allow-` and 5 for `deny-`. In the window area
        // `allow-set-theme` leaves `set-theme`, which becomes `set_theme` and is found in
        // kWindowCommands.
        std::string command(name.substr(allow ? 6 : 5));
        std::replace(command.begin(), command.end(), '-', '_');
        if (std::find(catalogue.commands.begin(), catalogue.commands.end(), command) != catalogue.commands.end()) {
            (allow ? p.allow : p.deny).push_back(std::move(command));
            return p;
        }
    }
    return fail(fmt::format("unknown permission \"{}\"", identifier));
}

// --- Patterns -------------------------------------------------------------------

bool printable_ascii(std::string_view s) {
    // Excludes the space (0x20), control characters, DEL (0x7f) and the bytes of non-ASCII
    // characters, which are negative or above 0x7f depending on whether char is signed. An empty
    // text passes, so a caller that needs content tests for it separately.
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Also applied to the capability's remote pattern. It looks at the characters alone; `*` and `?`
// get their meaning later, in glob_match.
Result<void> check_label_pattern(std::string_view pattern) {
    if (pattern.empty() || !printable_ascii(pattern)) {
        return fail(fmt::format("malformed label pattern \"{}\"", pattern));
    }
    return {};
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 literals keep their brackets
    std::string port;    // empty for the scheme's default port
    std::string target;  // path ("/" when empty) and "?query"; no fragment
};

// The empty result for other schemes never equals a written port, so their ports are kept.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return {};
}

// A strict reader for absolute URLs. Anything another URL parser could read
// differently (user info, backslashes, escapes or spaces in the authority) is
// refused rather than guessed at, so the host checked is the host contacted.
std::optional<Url> parse_url(std::string_view text) {
    if (!printable_ascii(text) || text.find('\\') != std::string_view::npos) return std::nullopt;

    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    // An absolute URL without an authority, such as `data:text`, ends here.
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);

    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    Url url;
    url.scheme = lower(scheme);

    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            has_port = true;
        }
        // The text starts with `[`, so `close` is at least 1 and the subtraction cannot wrap
        // around; `[]` leaves nothing inside and is refused.
        const std::string_view inside = host.substr(1, host.size() - 2);
        if (inside.empty()) return std::nullopt;
        for (char c : inside) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        }
    } else {
        // The first colon separates host and port. User info fails either way: in `user@host` the
        // `@` is no host character, and in `user:pw@host` the supposed port `pw@host` is no
        // number.
        const auto port_at = authority.find(':');
        if (port_at != std::string_view::npos) {
            host = authority.substr(0, port_at);
            port = authority.substr(port_at + 1);
            has_port = true;
        }
        if (host.empty()) return std::nullopt;
        for (char c : host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::nullopt;
        }
    }
    // A colon with nothing after it is refused, and so are signs and trailing letters, since
    // from_chars must consume the whole text. Writing the number back drops leading zeros: `:0443`
    // becomes `443`, which on https equals the default port and is cleared.
    if (has_port) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
            value > 65535) {
            return std::nullopt;
        }
        url.port = std::to_string(value);
        if (url.port == default_port(url.scheme)) url.port.clear();
    }
    url.host = lower(host);

    if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    url.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
    return url;
}

bool url_matches(const nlohmann::json& value, const Url& url) {
    if (!value.is_object()) return false;
    const auto it = value.find("url");
    if (it == value.end() || !it->is_string()) return false;
    const auto pattern = parse_url(it->get_ref<const std::string&>());
    if (!pattern) return false;
    return pattern->scheme == url.scheme && pattern->host == url.host && pattern->port == url.port &&
           glob_match(pattern->target, url.target);
}

// url_matches passes over a pattern it cannot parse, so a malformed deny value would deny nothing;
// refusing it here makes it an error of `resolve` instead. Values that are no objects or have no
// `url` pass, because their meaning belongs to the module.
Result<void> check_scope_values(const std::vector<nlohmann::json>& values, std::string_view identifier) {
    for (const nlohmann::json& value : values) {
        if (!value.is_object()) continue;
        const auto it = value.find("url");
        if (it == value.end()) continue;
        if (!it->is_string()) {
            return fail(fmt::format("malformed url scope value in \"{}\": not a text", identifier));
        }
        TRY(check_url_pattern(it->get_ref<const std::string&>()));
    }
    return {};
}

// Checks the label and remote patterns first, then expands the entries in order. The first error
// ends the resolution, so a partly filled list is never returned.
Result<AccessList> resolve_entries(const Capability& capability) {
    std::vector<std::string_view> patterns(capability.windows.begin(), capability.windows.end());
    patterns.insert(patterns.end(), capability.webviews.begin(), capability.webviews.end());
    if (capability.remote) patterns.push_back(*capability.remote);
    for (std::string_view pattern : patterns) TRY(check_label_pattern(pattern));

    AccessList list;
    // Ids start at 1 and are unique within the list. In main_capability the scoped `http:default`
    // entry is the one that uses them: its four commands take ids 1 to 4, each with its own copy
    // of the scope.
    std::uint64_t next_scope_id = 1;
    for (const PermissionEntry& entry : capability.permissions) {
        const std::vector<Permission> permissions = TRY(lookup_permission(entry.identifier));
        if (entry.scope) {
            TRY(check_scope_values(entry.scope->allow, entry.identifier));
            TRY(check_scope_values(entry.scope->deny, entry.identifier));
        }
        // One grant per command per entry, even if the entry names a command twice.
        std::set<std::string, std::less<>> seen_allow, seen_deny;
        // The `seen` sets last for one entry, so repeats across entries do add up: `sql:default`
        // and `sql:allow-load` leave two grants under `plugin:sql|load`. This also lets a plain
        // entry and a scoped one for the same command stand side by side.
        const auto add = [&](auto& target, auto& seen, const std::string& key) {
            if (!seen.insert(key).second) return;
            Grant grant{capability.windows, capability.webviews, capability.local, capability.remote, std::nullopt};
            if (entry.scope) {
                grant.scope_id = next_scope_id;
                list.scopes.emplace(next_scope_id, *entry.scope);
                ++next_scope_id;
            }
            target[key].push_back(std::move(grant));
        };
        for (const Permission& p : permissions) {
            for (const std::string& c : p.allow) add(list.allowed, seen_allow, command_key(p.module, c));
            for (const std::string& c : p.deny) add(list.denied, seen_deny, command_key(p.module, c));
        }
    }
    return list;
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, text); });
}

// A local caller needs `local`; a remote one needs a remote pattern and a non-empty origin, so an
// unknown origin does not match even the pattern `*`. For the labels one matching window or web
// view pattern is enough, and an empty list matches nothing: main_capability names no web views,
// so its grants depend on the window label being `main`.
bool grant_matches(const Grant& grant, const Caller& caller) {
    const bool origin = caller.local_origin ? grant.local
                                            : grant.remote.has_value() && !caller.remote_origin.empty() &&
                                                  glob_match(*grant.remote, caller.remote_origin);
    if (!origin) return false;
    return any_match(grant.windows, caller.window_label) || any_match(grant.webviews, caller.webview_label);
}

}  // namespace

// Names given to the build replace the defaults in HostNames. `install_host` has no default there,
// so without its macro it stays empty and resolve_main_capability returns an error.
HostNames configured_hosts() {
    HostNames hosts;
#ifdef TESSAROKE_UPDATE_HOST
    hosts.install_host = TESSAROKE_UPDATE_HOST;
#endif
#ifdef TESSAROKE_ANTHROPIC_HOST
    hosts.anthropic = TESSAROKE_ANTHROPIC_HOST;
#endif
#ifdef TESSAROKE_GOOGLE_AI_HOST
    hosts.google = TESSAROKE_GOOGLE_AI_HOST;
#endif
#ifdef TESSAROKE_OPENAI_HOST
    hosts.openai = TESSAROKE_OPENAI_HOST;
#endif
    return hosts;
}

// Host names go into the patterns as given, so resolve_main_capability tests them before it calls
// this. Entries such as `sql:allow-load` repeat what a default set grants; they add a second grant
// and change no verdict.
Capability main_capability(const HostNames& hosts) {
    Scope http_scope;
    for (const std::string* host : {&hosts.install_host, &hosts.anthropic, &hosts.google, &hosts.openai}) {
        http_scope.allow.push_back(nlohmann::json{{"url", "https://" + *host + "/*"}});
    }
    const auto plain = [](std::string id) { return PermissionEntry{std::move(id), std::nullopt}; };
    return Capability{
        .identifier = "main-capability",
        .description = "Main app capabilities",
        .local = true,
        .remote = std::nullopt,
        .windows = {"main"},
        .webviews = {},
        .permissions =
            {
                plain("core:default"),
                plain("core:event:allow-listen"),
                plain("core:event:allow-emit"),
                plain("core:window:allow-set-theme"),
                plain("sql:default"),
                plain("sql:allow-load"),
                plain("sql:allow-execute"),
                plain("sql:allow-select"),
                plain("sql:allow-close"),
                plain("shell:default"),
                plain("shell:allow-open"),
                plain("http:default"),
                PermissionEntry{"http:default", std::move(http_scope)},
                plain("updater:default"),
                plain("updater:allow-check"),
                plain("updater:allow-download-and-install"),
                plain("process:allow-restart"),
                plain("dialog:default"),
                plain("dialog:allow-open"),
                // The settings page reads and writes the AI keys through the secret store.
                plain("secrets:default"),
            },
    };
}

std::span<const Catalogue> catalogues() { return kCatalogues; }

// Accepts `core:default`, `core:<area>:<permission>` and `<module>:<permission>`. Two parts that
// begin with `core` can mean nothing but `core:default`, so no feature module could be named
// `core`.
Result<std::vector<Permission>> lookup_permission(std::string_view identifier) {
    const std::vector<std::string_view> parts = split(identifier, ':');
    const bool well_formed = (parts.size() == 2 || (parts.size() == 3 && parts[0] == "core")) &&
                             std::all_of(parts.begin(), parts.end(), is_name);
    if (!well_formed) return fail(fmt::format("malformed permission identifier \"{}\"", identifier));

    if (parts[0] == "core" && parts.size() == 2) {
        if (parts[1] != "default") return fail(fmt::format("unknown permission \"{}\"", identifier));
        std::vector<Permission> all;
        for (const Catalogue& c : kCatalogues) {
            if (c.core_area) all.push_back(TRY(area_permission(c, "default", identifier)));
        }
        return all;
    }
    const bool core = parts.size() == 3;
    // `core:window:allow-set-theme` looks for `window` among the core areas, `sql:allow-load` for
    // `sql` among the feature modules. The permission is the last part in both shapes.
    const std::string_view module = core ? parts[1] : parts[0];
    const Catalogue* catalogue = find_catalogue(module, core);
    if (catalogue == nullptr) return fail(fmt::format("unknown permission \"{}\"", identifier));
    std::vector<Permission> one;
    one.push_back(TRY(area_permission(*catalogue, parts.back(), identifier)));
    return one;
}

// App::build writes the same form, and `catalogued` and `module_of` take it apart, so they must
// all change together. `sql` and `load` give `plugin:sql|load`.
std::string command_key(std::string_view module, std::string_view command) {
    return fmt::format("plugin:{}|{}", module, command);
}

// Turns an exception into an error value, so that callers have one kind of failure to handle.
Result<AccessList> resolve(const Capability& capability) {
    try {
        return resolve_entries(capability);
    } catch (const std::exception& e) {  // only allocation can throw here
        return fail(fmt::format("cannot resolve capability \"{}\": {}", capability.identifier, e.what()));
    }
}

Result<AccessList> resolve_main_capability(const HostNames& hosts) {
    // parse_url alone would read `a.example/b` as a host with a path and accept it, hence the
    // separate search for `/`, `?` and `#`.
    for (const std::string* host : {&hosts.install_host, &hosts.anthropic, &hosts.google, &hosts.openai}) {
        // A host, optionally with a port; nothing that would turn into a path or query of the pattern.
        if (host->empty() || host->find_first_of("/?#") != std::string::npos ||
            !parse_url("https://" + *host)) {
            return fail(fmt::format("malformed host name \"{}\" in the HTTP allow-list", *host));
        }
    }
    return resolve(main_capability(hosts));
}

// The order of the tests carries the rules. A key without the module prefix is left to the
// application's own handler unless the list asks for grants. The channel command needs no grant. A
// denied key is refused whoever calls, because the grants stored under `denied` are not compared
// with the caller, and a key with no entry is refused as well.
Decision decide(const AccessList& list, std::string_view key, const Caller& caller) {
    if (!key.starts_with("plugin:") && !list.app_commands_need_grants) return {Verdict::AppCommand, {}};
    if (key == kChannelFetchKey) return {Verdict::Allowed, {}};
    if (list.denied.find(key) != list.denied.end()) return {Verdict::Refused, {}};
    const auto it = list.allowed.find(key);
    if (it == list.allowed.end()) return {Verdict::Refused, {}};
    Decision decision{Verdict::Refused, {}};
    // All matching grants are kept, not just the first, because each may carry its own scope. For
    // `plugin:http|fetch` in main_capability a local caller in window `main` gets two, one without
    // a scope id and one with.
    for (const Grant& grant : it->second) {
        if (grant_matches(grant, caller)) decision.grants.push_back(&grant);
    }
    if (!decision.grants.empty()) decision.verdict = Verdict::Allowed;
    return decision;
}

// Copies the values out, those of the grants first and the module-wide ones last; repeated values
// stay repeated. A grant that is null, has no id or has an id missing from the list adds nothing.
CollectedScopes collect_scopes(const AccessList& list, const std::vector<const Grant*>& grants,
                               std::string_view module) {
    CollectedScopes out;
    const auto append = [&](const Scope& scope) {
        out.allow.insert(out.allow.end(), scope.allow.begin(), scope.allow.end());
        out.deny.insert(out.deny.end(), scope.deny.begin(), scope.deny.end());
    };
    for (const Grant* grant : grants) {
        if (grant == nullptr || !grant->scope_id) continue;
        if (const auto it = list.scopes.find(*grant->scope_id); it != list.scopes.end()) append(it->second);
    }
    if (const auto it = list.module_scopes.find(module); it != list.module_scopes.end()) append(it->second);
    return out;
}

// Deny is tested first and wins over allow. With no allow values, or with a URL that parse_url
// refuses, the answer is false.
bool url_allowed(const CollectedScopes& scopes, std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) return false;
    const auto matches = [&](const nlohmann::json& v) { return url_matches(v, *parsed); };
    if (std::any_of(scopes.deny.begin(), scopes.deny.end(), matches)) return false;
    return std::any_of(scopes.allow.begin(), scopes.allow.end(), matches);
}

Result<void> check_url_pattern(std::string_view pattern) {
    const auto parsed = parse_url(pattern);
    // A pattern's host is matched exactly, so wildcards belong in the path only.
    if (!parsed || parsed->host.find_first_of("*?") != std::string::npos) {
        return fail(fmt::format("malformed url pattern \"{}\"", pattern));
    }
    return {};
}

std::string refused_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

// AppHandle::invoke uses this to choose between "not allowed" and "not found" for a refused key.
// Core areas and feature modules are searched alike, since a key does not say which of the two it
// names.
bool catalogued(std::string_view key) {
    if (!key.starts_with("plugin:")) return false;
    key.remove_prefix(std::string_view("plugin:").size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view module = key.substr(0, bar);
    const std::string_view command = key.substr(bar + 1);
    return std::ranges::any_of(kCatalogues, [&](const Catalogue& c) {
        return c.module == module && std::ranges::find(c.commands, command) != c.commands.end();
    });
}

// Scans without recursion and keeps one point to fall back to: `star` is the last `*` passed in
// the pattern, and `resume` is where in the text the part after it was last tried.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Lets the last `*` take one more character and tries the rest again. With `a*c` and
            // `abcc`, `resume` goes from 1 to 2, where `c` ends the pattern too early, and then to
            // 3, where the final `c` ends both.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so nothing but stars may be left: `ab*` matches `ab`, while `ab?` does
    // not, because `?` needs a character.
    return p == pattern.size();
}

}  // namespace tessaroke::shell::acl
