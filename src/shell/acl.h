#pragma once
// Command access: the front end's capability, the permission catalogues of the
// core areas and feature modules, and the access list resolved from them once at
// start-up. The shell asks `decide` on every call that comes from the web view.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaroke::shell::acl {

// --- Resolved access list ---------------------------------------------------

struct Grant {
    std::vector<std::string> windows;   // glob patterns over the calling window's label
    std::vector<std::string> webviews;  // glob patterns over the calling web view's label
    bool local = true;                  // content served by the application itself
    std::optional<std::string> remote;  // glob pattern over a remote origin
    std::optional<std::uint64_t> scope_id;
};

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct AccessList {
    // Keyed "plugin:<module>|<command>"; bytewise order.
    std::map<std::string, std::vector<Grant>, std::less<>> allowed, denied;
    std::map<std::uint64_t, Scope> scopes;
    std::map<std::string, Scope, std::less<>> module_scopes;
    bool app_commands_need_grants = false;
};

// --- Capability ---------------------------------------------------------------

struct PermissionEntry {
    std::string identifier;      // "module:permission" or "core:area:permission"
    std::optional<Scope> scope;  // scope values the module interprets
};

struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;
    std::optional<std::string> remote;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<PermissionEntry> permissions;
};

struct HostNames {
    std::string install_host;
    std::string anthropic = "api.anthropic.com";
    std::string google = "generativelanguage.googleapis.com";
    std::string openai = "api.openai.com";
};

// The host names the build was configured with.
HostNames configured_hosts();

// "main-capability": its 19 permission entries in order, then the secret store's default
// set; the HTTP entry's allow-list is built from `hosts`.
Capability main_capability(const HostNames& hosts);

// --- Permission catalogues ------------------------------------------------------

// One core area or feature module. Every command has an "allow-<command>" and a
// "deny-<command>" permission (underscores written as dashes); "default" names
// the default set.
struct Catalogue {
    std::string_view module;  // the name in command keys: "window", "sql", ...
    bool core_area = false;   // named "core:<module>:..." in identifiers
    std::span<const std::string_view> commands;
    std::span<const std::string_view> default_set;
};

// Core areas first, in the order "core:default" expands them, then the feature modules.
std::span<const Catalogue> catalogues();

struct Permission {
    std::string module;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};

// The commands one permission identifier names ("core:default" gives one
// Permission per core area). Unknown or malformed identifiers are errors.
Result<std::vector<Permission>> lookup_permission(std::string_view identifier);

// --- Resolution -----------------------------------------------------------------

std::string command_key(std::string_view module, std::string_view command);

// Every permission of the capability becomes one grant on each command it names;
// a permission entry with a scope gets its own scope record per grant.
Result<AccessList> resolve(const Capability& capability);
Result<AccessList> resolve_main_capability(const HostNames& hosts);

// --- Access decision --------------------------------------------------------------

struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_origin;
    std::string_view remote_origin = {};  // the page's origin when it is not local
};

// The shell's internal channel-data command, always allowed so that channel messages arrive.
inline constexpr std::string_view kChannelFetchKey = "plugin:__channel|fetch";

enum class Verdict { AppCommand, Allowed, Refused };

struct Decision {
    Verdict verdict;
    std::vector<const Grant*> grants;  // the matching grants; point into the list
};

Decision decide(const AccessList& list, std::string_view key, const Caller& caller);

// --- Scopes -----------------------------------------------------------------------

struct CollectedScopes {
    std::vector<nlohmann::json> allow, deny;
};

// The scope values of the grants that carry a scope id, plus the module-wide scope.
CollectedScopes collect_scopes(const AccessList& list, const std::vector<const Grant*>& grants,
                               std::string_view module);

// True when `url` matches a {"url": pattern} allow value and no deny value.
// Patterns are "scheme://host[:port]/path-glob"; "/*" admits any path and query.
bool url_allowed(const CollectedScopes& scopes, std::string_view url);

// Checks a URL pattern of a {"url": ...} scope value.
Result<void> check_url_pattern(std::string_view pattern);

std::string refused_text(std::string_view key);  // "Command {key} not allowed by ACL"

// True when "plugin:<module>|<command>" names a command of a module catalogue, granted or not.
bool catalogued(std::string_view key);

// '*' matches any run of characters, '?' exactly one; everything else literally.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tessaroke::shell::acl
