/*
 * Builds the one read-only context the shell runs on, and judges version texts for it. Building
 * checks the compiled-in version first, then resolves the access list, and fills in identity,
 * window, module settings and embedded assets only once both have succeeded. A failure in either
 * check comes back as an error result, so a caller gets a complete context or none.
 */
#include "main/app_context.h"

#include <fmt/format.h>

namespace tessaroke::main {
namespace {

// A leading zero is refused unless the part is the single digit: "0" and "10" pass, "01" and the
// empty text do not.
bool numeric_part(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part.front() == '0')) {
        return false;
    }
    return part.find_first_not_of("0123456789") == std::string_view::npos;
}

bool dotted_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing dot is noticed: for "a." the second
    // pass starts at 2, finds an empty identifier and fails.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view id = text.substr(start, end - start);
        if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                              std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

shell::WindowConfig main_window() {
    shell::WindowConfig window;
    window.label = "main";
    window.create = true;
    window.url = "index.html";
    window.title = "Tessaroke";
    window.width = 1024;
    window.height = 768;
    window.center = true;
    window.drag_drop_enabled = true;
    window.incognito = false;
    return window;
}

nlohmann::json module_settings() {
    // In the format string fmt halves the doubled braces, so only the host is filled in here and
    // the endpoint keeps literal {{target}} and {{arch}} placeholders.
    return {
        {"updater",
         {{"endpoints", {fmt::format("https://{}/desktop/{{{{target}}}}-{{{{arch}}}}/latest.json", TESSAROKE_UPDATE_HOST)}},
          {"pubkey", TESSAROKE_UPDATE_PUBKEY}}},
        {"sql", {{"preload", {"sqlite:tessaroke.db"}}}},
        {"shell", {{"open", true}}},
    };
}

}  // namespace

bool is_semantic_version(std::string_view text) {
    std::string_view core = text;
    // The build part is cut off before the dash is looked for, because it may contain dashes
    // itself: in "1.2.3+a-b" the dash belongs to the build text, not to a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!dotted_identifiers(core.substr(plus + 1))) {
            return false;
        }
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        if (!dotted_identifiers(core.substr(dash + 1))) {
            return false;
        }
        core = core.substr(0, dash);
    }
    const std::size_t first = core.find('.');
    const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    return numeric_part(core.substr(0, first)) && numeric_part(core.substr(first + 1, second - first - 1)) &&
           numeric_part(core.substr(second + 1));
}

Result<shell::ContextPtr> build_application_context() {
    if (!is_semantic_version(TESSAROKE_VERSION)) {
        return fail(fmt::format("invalid application version: {}", TESSAROKE_VERSION));
    }
    auto access = shell::acl::resolve_main_capability(shell::acl::configured_hosts());
    if (!access) {
        return fail(fmt::format("invalid access list: {}", access.error()));
    }
    return std::make_shared<const shell::AppContext>(shell::AppContext{
        .product_name = "Tessaroke Desktop",
        .version = TESSAROKE_VERSION,
        .identifier = "com.tessaroke.desktop",
        .windows = {main_window()},
        .frontend_dist = "../dist",
        .dev_url = "http://localhost:3002/",
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"},
        .package = {.name = "Tessaroke Desktop",
                    .version = TESSAROKE_VERSION,
                    .description = "Tessaroke Desktop Menubar App",
                    .package_name = "tessaroke-desktop",
                    .authors = "The Tessaroke team"},
        .plugins = module_settings(),
        .access = std::move(*access),
        .assets = shell::Assets(shell::embedded_assets()),
        .window_icon = shell::default_window_icon(),
    });
}

}  // namespace tessaroke::main
