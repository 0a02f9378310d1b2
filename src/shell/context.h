#pragma once
// The application context: everything the shell runs with, fixed when the program is built.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/acl.h"
#include "shell/assets.h"

namespace tessaroke::shell {

struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // a path of the application's own scheme
    std::string title;
    double width = 800;
    double height = 600;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    std::optional<std::string> theme;  // none: follow the system
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string package_name;
    std::string authors;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;
    std::string dev_url;
    std::vector<std::string> bundle_icons;
    PackageInfo package;
    nlohmann::json plugins;  // one settings object per feature module, keyed by module name
    acl::AccessList access;
    Assets assets;
    std::span<const unsigned char> window_icon;  // 32x32 RGBA
};

using ContextPtr = std::shared_ptr<const AppContext>;

}  // namespace tessaroke::shell
