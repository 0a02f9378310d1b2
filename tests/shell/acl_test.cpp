/*
 * Pins down the access list built from the main capability and the decisions taken from it. The
 * fixture resolves the list once; its tests pass a key and a Caller to decide, then hand the
 * returned grants to collect_scopes and url_allowed to judge a URL. The Resolve tests start from
 * the same capability or host names, change one thing and look at the outcome. The expected tables
 * are written out by hand, so a change to the granted permissions means updating the command map,
 * both totals and the set of doubled keys together.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessaroke::shell::acl {
namespace {

const HostNames kHosts{.install_host = "updates.example.test"};

// Shares one resolved list between all tests of the suite. They get it as a const reference, so no
// test can change what the next one sees.
class MainAccessList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto resolved = resolve_main_capability(kHosts);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        // The list lives on the heap behind a static pointer because gtest makes a new fixture
        // object for each test, while this has to last until TearDownTestSuite deletes it.
        list_ = new AccessList(std::move(*resolved));
    }
    static void TearDownTestSuite() {
        delete list_;
        list_ = nullptr;
    }
    static const AccessList& list() { return *list_; }

private:
    static inline AccessList* list_ = nullptr;
};

TEST_F(MainAccessList, HoldsExactlyTheExpectedCommands) {
    // Written out independently of the catalogues, by module.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"app", {"app_shell_version", "bundle_type", "identifier", "name", "version"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"secrets", {"delete", "get", "set"}},
        {"shell", {"open"}},
        {"sql", {"close", "execute", "load", "select"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
          "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
          "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
          "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "set_theme", "theme", "title"}},
    };
    // Builds full keys such as "plugin:sql|load". The map yields modules in sorted order, but the
    // commands inside a module keep the order typed above, so a new command must go in at its
    // bytewise place ("emit" before "emit_to"). Otherwise the vector comparison fails even though
    // both sides hold the same keys.
    std::vector<std::string> expected_keys;
    for (const auto& [module, commands] : expected) {
        for (const auto& c : commands) expected_keys.push_back("plugin:" + module + "|" + c);
    }
    std::vector<std::string> keys;
    std::size_t grants = 0;
    for (const auto& [key, list_grants] : list().allowed) {
        keys.push_back(key);
        grants += list_grants.size();
    }
    EXPECT_EQ(keys, expected_keys);  // same keys, in bytewise order
    EXPECT_EQ(keys.size(), 109U);  // with the secret store's three
    // 109 keys with one grant each, plus a second grant for the 13 keys listed in
    // expected_doubled, make 122. A permission that grants an already listed command again moves
    // this total and leaves the key count alone.
    EXPECT_EQ(grants, 122U);

    std::set<std::string> doubled;
    for (const auto& [key, list_grants] : list().allowed) {
        ASSERT_FALSE(list_grants.empty()) << key;
        // A key has two grants when two permissions of the capability cover the same command.
        // Together with the non-empty and at-most-two checks, this fixes the exact number of
        // grants for each key.
        if (list_grants.size() == 2) doubled.insert(key);
        EXPECT_LE(list_grants.size(), 2U) << key;
    }
    const std::set<std::string> expected_doubled = {
        "plugin:dialog|open",        "plugin:event|emit",          "plugin:event|listen",
        "plugin:http|fetch",         "plugin:http|fetch_cancel",   "plugin:http|fetch_read_body",
        "plugin:http|fetch_send",    "plugin:shell|open",          "plugin:sql|close",
        "plugin:sql|load",           "plugin:sql|select",          "plugin:updater|check",
        "plugin:updater|download_and_install"};
    EXPECT_EQ(doubled, expected_doubled);

    // With no deny entries in the list, the refusals expected in DecidesEachCall come from a grant
    // that is absent or does not fit the caller, not from a deny rule.
    EXPECT_TRUE(list().denied.empty());
    EXPECT_TRUE(list().module_scopes.empty());
    // Under this setting, names without the "plugin:" prefix are expected to come back as
    // AppCommand, whatever the window.
    EXPECT_FALSE(list().app_commands_need_grants);
}

TEST_F(MainAccessList, EveryGrantIsForLocalContentInWindowMain) {
    for (const auto& [key, grants] : list().allowed) {
        for (const Grant& g : grants) {
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
            EXPECT_TRUE(g.webviews.empty()) << key;
            EXPECT_TRUE(g.local) << key;
            EXPECT_FALSE(g.remote.has_value()) << key;
            // The http keys are left out because their second grant does carry a scope id; the
            // next test looks at those one by one.
            if (!key.starts_with("plugin:http|")) {
                EXPECT_FALSE(g.scope_id.has_value()) << key;
            }
        }
    }
}

TEST_F(MainAccessList, SecondHttpGrantCarriesItsOwnUrlScope) {
    // The comparison below is between vectors, so the order of these URLs counts as well as their
    // text.
    const std::vector<nlohmann::json> urls = {
        {{"url", "https://updates.example.test/*"}},
        {{"url", "https://api.anthropic.com/*"}},
        {{"url", "https://generativelanguage.googleapis.com/*"}},
        {{"url", "https://api.openai.com/*"}},
    };
    // One scope for each of the four http commands: each has its own id, though the contents are
    // equal.
    ASSERT_EQ(list().scopes.size(), 4U);
    const std::vector<std::string> commands = {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& grants = list().allowed.at("plugin:http|" + commands[i]);
        ASSERT_EQ(grants.size(), 2U);
        // The order of the two grants matters: the unscoped one comes first, and
        // FetchAdmitsOnlyHttpsOnTheFourHosts relies on finding it at index 0.
        EXPECT_FALSE(grants[0].scope_id.has_value());
        // Scope ids start at 1 and follow the sorted command names: "fetch" at index 0 has id 1
        // and "fetch_send" at index 3 has id 4. Reordering the commands vector would break this
        // match.
        ASSERT_EQ(grants[1].scope_id, std::optional<std::uint64_t>(i + 1)) << commands[i];
        const Scope& scope = list().scopes.at(i + 1);
        EXPECT_EQ(scope.allow, urls);
        EXPECT_TRUE(scope.deny.empty());
    }
}

TEST_F(MainAccessList, DecidesEachCall) {
    // The last field is the number of grants the decision hands back. It is 0 for refusals, but
    // also for application commands and the channel key, which go through without a grant.
    struct Case {
        std::string key;
        std::string window;
        bool local;
        Verdict verdict;
        std::size_t grants;
    };
    // Keys and window labels are matched exactly: "plugin:sql|load " with a trailing space, "Main"
    // with a capital and an empty label are all refused. Where a command has two grants, an
    // allowed call returns both, since both are for window "main" and local content.
    const std::vector<Case> cases = {
        {"load_config_command", "main", true, Verdict::AppCommand, 0},
        {"get_upload_queue_status", "main", true, Verdict::AppCommand, 0},
        {"plugin:window|set_theme", "main", true, Verdict::Allowed, 1},
        {"plugin:window|internal_toggle_maximize", "main", true, Verdict::Allowed, 1},
        {"plugin:window|set_size", "main", true, Verdict::Refused, 0},
        {"plugin:window|set_position", "main", true, Verdict::Refused, 0},
        {"plugin:window|close", "main", true, Verdict::Refused, 0},
        {"plugin:window|create", "main", true, Verdict::Refused, 0},
        {"plugin:window|set_title", "main", true, Verdict::Refused, 0},
        {"plugin:app|version", "main", true, Verdict::Allowed, 1},
        {"plugin:app|hide", "main", true, Verdict::Refused, 0},
        {"plugin:event|listen", "main", true, Verdict::Allowed, 2},
        {"plugin:event|unlisten", "main", true, Verdict::Allowed, 1},
        {"plugin:process|restart", "main", true, Verdict::Allowed, 1},
        {"plugin:process|exit", "main", true, Verdict::Refused, 0},
        {"plugin:shell|open", "main", true, Verdict::Allowed, 2},
        {"plugin:shell|execute", "main", true, Verdict::Refused, 0},
        {"plugin:shell|spawn", "main", true, Verdict::Refused, 0},
        {"plugin:shell|kill", "main", true, Verdict::Refused, 0},
        {"plugin:shell|stdin_write", "main", true, Verdict::Refused, 0},
        {"plugin:sql|execute", "main", true, Verdict::Allowed, 1},
        {"plugin:sql|load", "main", true, Verdict::Allowed, 2},
        {"plugin:sql|select", "main", true, Verdict::Allowed, 2},
        {"plugin:sql|close", "main", true, Verdict::Allowed, 2},
        {"plugin:dialog|open", "main", true, Verdict::Allowed, 2},
        {"plugin:updater|download_and_install", "main", true, Verdict::Allowed, 2},
        {"plugin:http|fetch", "main", true, Verdict::Allowed, 2},
        {"plugin:secrets|get", "main", true, Verdict::Allowed, 1},
        {"plugin:secrets|set", "main", true, Verdict::Allowed, 1},
        {"plugin:secrets|delete", "main", true, Verdict::Allowed, 1},
        {"plugin:secrets|get", "other", true, Verdict::Refused, 0},
        {"plugin:secrets|get", "main", false, Verdict::Refused, 0},
        {"plugin:secrets|list", "main", true, Verdict::Refused, 0},
        {"plugin:nosuch|thing", "main", true, Verdict::Refused, 0},
        {"plugin:sql|load ", "main", true, Verdict::Refused, 0},
        {"plugin:", "main", true, Verdict::Refused, 0},
        // Another window, or content that is not the application's own, gets nothing.
        {"plugin:sql|load", "other", true, Verdict::Refused, 0},
        {"plugin:window|set_theme", "Main", true, Verdict::Refused, 0},
        {"plugin:event|listen", "", true, Verdict::Refused, 0},
        {"plugin:sql|select", "main", false, Verdict::Refused, 0},
        {"plugin:http|fetch", "main", false, Verdict::Refused, 0},
        // Application commands and the channel are not governed by grants.
        {"load_config_command", "other", false, Verdict::AppCommand, 0},
        {std::string(kChannelFetchKey), "main", true, Verdict::Allowed, 0},
        {std::string(kChannelFetchKey), "other", false, Verdict::Allowed, 0},
    };
    for (const Case& c : cases) {
        // The second Caller field is "main" in each row, so a refusal for window "other" or "Main"
        // follows from the window label alone.
        const Decision d = decide(list(), c.key, Caller{c.window, "main", c.local});
        EXPECT_EQ(d.verdict, c.verdict) << c.key << " from " << c.window << (c.local ? " local" : " remote");
        EXPECT_EQ(d.grants.size(), c.grants) << c.key;
    }
}

TEST_F(MainAccessList, FetchAdmitsOnlyHttpsOnTheFourHosts) {
    const Decision d = decide(list(), "plugin:http|fetch", Caller{"main", "main", true});
    ASSERT_EQ(d.verdict, Verdict::Allowed);
    // Scopes are gathered from the grants of this one decision, the way a URL is judged after the
    // command itself has been allowed. Being allowed to call fetch therefore does not yet say
    // which address may be fetched.
    const CollectedScopes scopes = collect_scopes(list(), d.grants, "http");
    EXPECT_EQ(scopes.allow.size(), 4U);  // the unscoped grant adds nothing

    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://api.openai.com/v1/chat/completions", true},
        {"https://api.openai.com", true},
        {"https://api.openai.com/", true},
        {"https://api.openai.com?x=1", true},
        {"https://api.openai.com/v1/models?limit=5#frag", true},
        {"https://API.OpenAI.com/v1", true},
        {"HTTPS://api.openai.com/v1", true},
        {"https://api.openai.com:443/v1", true},
        {"https://api.anthropic.com/v1/messages", true},
        {"https://generativelanguage.googleapis.com/v1beta/models/x:generateContent?alt=sse", true},
        {"https://updates.example.test/latest.json", true},
        {"http://api.openai.com/v1/chat/completions", false},
        {"http://updates.example.test/latest.json", false},
        {"https://example.com/", false},
        {"https://openai.com/", false},
        {"https://api.openai.com:8443/v1", false},
        {"https://api.openai.com.evil.example/x", false},
        {"https://api.openai.com@evil/x", false},
        {"https://user@api.openai.com/x", false},
        {"https://evil.example/https://api.openai.com/", false},
        {"https://evil.example?https://api.openai.com/", false},
        {"https://evil.example#@api.openai.com/", false},
        {"https://api.openai.com\\@evil.example/", false},
        {"https://api.openai.com%2eevil.example/", false},
        {"https://api.openai.com./v1", false},
        {"https://api.openai.com :443/", false},
        {"https:/api.openai.com/", false},
        {"https:api.openai.com/", false},
        {"//api.openai.com/", false},
        {"api.openai.com/v1", false},
        {"wss://api.openai.com/", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed(scopes, url), allowed) << url;

    // The unscoped grant alone admits nothing.
    EXPECT_FALSE(url_allowed(collect_scopes(list(), {d.grants[0]}, "http"), "https://api.openai.com/v1"));
}

TEST(UrlScopes, DenyValuesWinOverAllowValues) {
    // Scopes are filled by hand here, so the rule is tested apart from the access list.
    CollectedScopes scopes;
    scopes.allow = {{{"url", "https://api.openai.com/*"}}};
    // "/v1/files/abc" fits both patterns and is refused, while "/v1/chat" fits just the allow
    // pattern and passes.
    scopes.deny = {{{"url", "https://api.openai.com/v1/files*"}}};
    EXPECT_TRUE(url_allowed(scopes, "https://api.openai.com/v1/chat"));
    EXPECT_FALSE(url_allowed(scopes, "https://api.openai.com/v1/files/abc"));
    // Without allow values, the URL that passed a moment ago is refused although no deny pattern
    // fits it: not being denied is not enough.
    scopes.allow.clear();
    EXPECT_FALSE(url_allowed(scopes, "https://api.openai.com/v1/chat"));
}

TEST(Resolve, DenyPermissionRefusesEvenWithAnAllowGrant) {
    Capability cap = main_capability(kHosts);
    // The main capability already allows this command through two grants. The added entry leaves
    // those in place and puts one key in denied, which decide has to give precedence;
    // "plugin:sql|load" shows that other keys are unaffected.
    cap.permissions.push_back({"shell:deny-open", std::nullopt});
    const auto list = resolve(cap);
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(list->denied.size(), 1U);
    EXPECT_EQ(decide(*list, "plugin:shell|open", Caller{"main", "main", true}).verdict, Verdict::Refused);
    EXPECT_EQ(decide(*list, "plugin:sql|load", Caller{"main", "main", true}).verdict, Verdict::Allowed);
}

TEST(Resolve, MalformedIdentifiersAndPatternsAreErrors) {
    struct Case {
        std::string name;
        Capability capability;
    };
    // Each case takes the valid main capability and changes one thing. Since that capability
    // resolves on its own, a failure can be put down to the change.
    const auto with_entry = [](PermissionEntry entry) {
        Capability cap = main_capability(kHosts);
        cap.permissions.push_back(std::move(entry));
        return cap;
    };
    const auto scoped = [&](nlohmann::json value) {
        // The permission id is a valid one, so what resolve has to reject is the scope value and
        // not the name.
        return with_entry({"http:default", Scope{{std::move(value)}, {}}});
    };
    // Replaces the window patterns instead of adding one, leaving the tested pattern as the sole
    // entry.
    const auto with_window = [](std::string pattern) {
        Capability cap = main_capability(kHosts);
        cap.windows = {std::move(pattern)};
        return cap;
    };
    // Built-in areas are written with a "core:" prefix and feature modules without it, and the two
    // are not interchangeable: both "core:sql:default" and "window:default" are errors although
    // "sql" and "window" are known names. A permission that is well formed but unknown, such as
    // "sql:allow-drop", fails too and is not skipped.
    const std::vector<Case> cases = {
        {"empty identifier", with_entry({"", std::nullopt})},
        {"no permission name", with_entry({"sql:", std::nullopt})},
        {"no colon", with_entry({"sql", std::nullopt})},
        {"upper case", with_entry({"Core:default", std::nullopt})},
        {"too many parts", with_entry({"sql:allow-load:x", std::nullopt})},
        {"core with four parts", with_entry({"core:window:allow-close:x", std::nullopt})},
        {"space", with_entry({"sql:allow load", std::nullopt})},
        {"unknown module", with_entry({"nosuch:default", std::nullopt})},
        {"unknown permission", with_entry({"sql:allow-drop", std::nullopt})},
        {"feature module as core area", with_entry({"core:sql:default", std::nullopt})},
        {"core area as feature module", with_entry({"window:default", std::nullopt})},
        {"unknown core permission", with_entry({"core:everything", std::nullopt})},
        {"empty window pattern", with_window("")},
        {"window pattern with space", with_window("ma in")},
        {"url not a text", scoped({{"url", 5}})},
        {"url without scheme", scoped({{"url", "api.openai.com/*"}})},
        {"url wildcard host", scoped({{"url", "https://*.openai.com/*"}})},
        {"url with user info", scoped({{"url", "https://a@api.openai.com/*"}})},
    };
    for (const Case& c : cases) {
        const auto list = resolve(c.capability);
        EXPECT_FALSE(list.has_value()) << c.name;
    }
}

TEST(Resolve, AllowListHostsMustBePlainHosts) {
    for (const std::string host : {"", "evil.example/x", "user@evil.example", "evil.example?x", "evil.example#x",
                                   "evil example", "*.example"}) {
        // kHosts is const and shared, so each round alters its own copy.
        HostNames hosts = kHosts;
        hosts.install_host = host;
        EXPECT_FALSE(resolve_main_capability(hosts).has_value()) << host;
    }
    HostNames hosts = kHosts;
    hosts.install_host = "127.0.0.1:8443";  // a port is part of the host
    const auto list = resolve_main_capability(hosts);
    ASSERT_TRUE(list.has_value()) << list.error();
    const Decision d = decide(*list, "plugin:http|fetch", Caller{"main", "main", true});
    const CollectedScopes scopes = collect_scopes(*list, d.grants, "http");
    EXPECT_TRUE(url_allowed(scopes, "https://127.0.0.1:8443/latest.json"));
    // Without a port the URL means 443, which is not the 8443 in the pattern.
    EXPECT_FALSE(url_allowed(scopes, "https://127.0.0.1/latest.json"));
}

TEST(GlobMatch, StarAndQuestionMarkOverLabels) {
    struct Case {
        std::string pattern, text;
        bool match;
    };
    // The pattern has to cover the whole text, so "main" does not match "mainx". "*" may stand for
    // nothing, while "?" needs exactly one character, which is why "?ain" fails on "ain". In
    // "a*b*c" against "aXbYbZc" the stars can take "X" and "YbZ"; without the final "c" no split
    // works.
    const std::vector<Case> cases = {
        {"main", "main", true},     {"main", "mainx", false},  {"main", "mai", false},
        {"main", "Main", false},    {"*", "", true},           {"*", "anything", true},
        {"m*", "main", true},       {"m*n", "main", true},     {"m*n", "mainx", false},
        {"*in", "main", true},      {"?ain", "main", true},    {"?ain", "ain", false},
        {"m??n", "main", true},     {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
        {"", "", true},             {"", "main", false},
    };
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(RefusedText, NamesTheCommand) {
    // The shell's invoke tests expect this same sentence as the reply to a refused call, so a new
    // wording has to be changed there too.
    EXPECT_EQ(refused_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace tessaroke::shell::acl
