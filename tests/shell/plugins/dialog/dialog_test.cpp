/*
 * Drives the dialog commands, and the window's theme and icon, through a built app, and judges
 * them by their replies and by the GTK widgets that appear. Malformed options are tried in this
 * process. The cases that depend on a display run in a child process: a Dialogs test starts its
 * DialogsIsolated partner there, and the partner skips itself in a plain run. In the child with a
 * display, the main thread turns the GTK loop while each command waits on a worker, so GTK has to
 * be initialised and the main context acquired before the first command is sent.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/plugins/dialog/dialog.h"
#include "shell/plugins/gtk_loop.h"
#include "shell/plugins/isolated.h"
#include "shell/window_gtk.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace tessaroke {
namespace {

using json = shell::Json;
namespace fs = std::filesystem;

// InTheWindow also calls plugin:window commands on this app, though the dialog module is the only
// plugin added here.
shell::App dialog_app() {
    shell::Builder builder;
    builder.plugin(shell::plugins::dialog::module());
    return builder.build(testing::test_context());
}

TEST(Dialogs, RefuseMalformedOptionsBeforeAnythingOpens) {
    shell::App app = dialog_app();
    const struct {
        const char* command;
        json args;
        // Just the start of the message is compared, so the wording after the field name may
        // change freely.
        const char* starts;
    } cases[] = {
        {"plugin:dialog|open", {{"options", "folder"}}, "invalid args `options`"},
        {"plugin:dialog|open", {{"options", {{"directory", "yes"}}}}, "invalid args `directory`"},
        {"plugin:dialog|open", {{"options", {{"defaultPath", 5}}}}, "invalid args `defaultPath`"},
        {"plugin:dialog|open", {{"options", {{"filters", {{{"name", "JSON"}, {"extensions", {"*/../x"}}}}}}}},
         "invalid args `extensions`"},
        {"plugin:dialog|save", {{"options", {{"filters", "json"}}}}, "invalid args `filters`"},
        {"plugin:dialog|ask", json::object(), "invalid args `message`"},
        {"plugin:dialog|message", {{"message", "hi"}, {"kind", "fatal"}}, "invalid args `kind`"},
    };
    for (const auto& c : cases) {
        const auto reply = testing::invoke_and_wait(app.handle(), c.command, c.args);
        // An assertion that stops the test, because error() may not be read on a reply that holds
        // a value.
        ASSERT_FALSE(reply.has_value()) << c.command << " " << c.args.dump();
        EXPECT_TRUE(reply.error().get<std::string>().starts_with(c.starts)) << reply.error().dump();
    }
}

TEST(Dialogs, WithoutADisplayTheChooserAsksForATypedPath) {
    // A nullptr value unsets the variable, so the child finds neither X11 nor Wayland even when
    // the tests are started from a desktop.
    EXPECT_ISOLATED_PASSES(testing::run_isolated("DialogsIsolated.NoDisplay", {},
                                                 {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}}));
}

TEST(DialogsIsolated, NoDisplay) {
    // A skipped test does not count as passed, so the parent's search for "[  PASSED  ] 1 test"
    // fails if this name and the one given to run_isolated drift apart.
    if (!testing::isolated("DialogsIsolated.NoDisplay")) GTEST_SKIP() << "runs without a display";
    shell::App app = dialog_app();
    // No loop runs here, so the command takes the main context on this thread.
    for (const char* command : {"plugin:dialog|open", "plugin:dialog|confirm"}) {
        // `message` is there for confirm; open gets the same arguments and is expected to report
        // the missing display as well.
        const auto reply = testing::invoke_and_wait(app.handle(), command, {{"message", "m"}});
        ASSERT_FALSE(reply.has_value()) << command;
        EXPECT_EQ(reply.error(), json(shell::plugins::dialog::kNoDisplay)) << command;
    }
}

TEST(Dialogs, TheFolderChooserOpensOnTheWindowUnderXvfb) {
    // The child inherits this home and creates folders in it; run_isolated waits for the child, so
    // the home outlives its use.
    testing::TempHome home;
    // The child looks for the chooser among its own toplevels, so GTK_USE_PORTAL=0 keeps GTK from
    // handing it to a desktop portal. The -a option picks a free display number, so parallel runs
    // do not collide. Where xvfb-run is not installed the spawn fails, and so does this test; it
    // is not skipped.
    EXPECT_ISOLATED_PASSES(testing::run_isolated("DialogsIsolated.InTheWindow", {"xvfb-run", "-a"},
                                                 {{"GTK_USE_PORTAL", "0"}, {"NO_AT_BRIDGE", "1"}}));
}

TEST(DialogsIsolated, InTheWindow) {
    if (!testing::isolated("DialogsIsolated.InTheWindow")) GTEST_SKIP() << "runs under Xvfb";
    ASSERT_TRUE(shell::native::init().has_value());
    // The main thread owns the loop, as in the application, so commands post to it.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    shell::App app = dialog_app();
    const shell::AppHandle handle = app.handle();
    shell::WindowConfig config = testing::test_context()->windows.front();
    auto window = shell::native::open_window(handle, config);
    ASSERT_TRUE(window.has_value()) << window.error();
    app.add_window(*window);
    // The first star opens the expected, the second the pointer inside it.
    GtkWindow* main_window = shell::native::gtk_window_of(**window);
    ASSERT_NE(main_window, nullptr);

    const fs::path start = fs::path(std::getenv("HOME")) / "projects";
    fs::create_directories(start / "web");

    // Cancelled: the page gets null and nothing changes.
    {
        // Waiting for the reply on this thread would block the loop that has to show and answer
        // the dialog, hence the worker.
        auto reply = testing::invoke_async(handle, "plugin:dialog|open",
                                           {{"options", {{"directory", true}, {"defaultPath", start.string()}}}});
        GtkWindow* chooser = nullptr;
        // The single `=` is meant: the pointer is kept for the checks below, and the pump ends
        // once it is not null. Asking for the type matters because the main window is a toplevel
        // too.
        ASSERT_TRUE(testing::pump_until([&] { return (chooser = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
        EXPECT_EQ(gtk_window_get_transient_for(chooser), main_window);
        EXPECT_TRUE(gtk_window_get_modal(chooser));
        // The chooser may take some turns of the loop to settle on its folder, so this is polled
        // rather than checked once. GTK returns a new string or null, so the comparison is made
        // between the null check and g_free.
        ASSERT_TRUE(testing::pump_until([&] {
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            const bool there = folder != nullptr && start == folder;
            g_free(folder);
            return there;
        }));
        // Emits the response directly, as a click on the button would, so no input events are
        // needed.
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(testing::pump_until([&] { return testing::ready(reply); }));
        // A future gives its value once, so the reply is stored before the two checks that read
        // it.
        const auto result = reply.get();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, json(nullptr));
    }

    // A question answered with its first button.
    {
        auto reply = testing::invoke_async(handle, "plugin:dialog|ask", {{"message", "Clear all sessions?"}});
        GtkWindow* question = nullptr;
        ASSERT_TRUE(testing::pump_until([&] { return (question = testing::shown_toplevel(GTK_TYPE_MESSAGE_DIALOG)); }));
        EXPECT_EQ(gtk_window_get_transient_for(question), main_window);
        gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_YES);
        ASSERT_TRUE(testing::pump_until([&] { return testing::ready(reply); }));
        EXPECT_EQ(reply.get(), shell::InvokeResult(json(true)));
    }

    // The window's theme goes through GTK's dark preference; null follows the system again.
    GtkSettings* settings = gtk_settings_get_default();
    // Has to be read before the first set_theme, which changes the same setting; the null case
    // below is compared with this value.
    gboolean system_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &system_dark, nullptr);
    const auto prefer_dark = [&] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark == TRUE;
    };
    // With system_dark FALSE, the null row expects the theme "light" and a preference of false.
    const std::string system_theme = system_dark ? "dark" : "light";
    for (const auto& [value, theme, dark] : {std::tuple{json("dark"), std::string("dark"), true},
                                             std::tuple{json("light"), std::string("light"), false},
                                             std::tuple{json(nullptr), system_theme, system_dark == TRUE}}) {
        auto set = testing::invoke_async(handle, "plugin:window|set_theme", {{"value", value}});
        // Waiting for the reply and the setting together leaves open which of them comes first.
        ASSERT_TRUE(testing::pump_until([&] { return testing::ready(set) && prefer_dark() == dark; })) << value;
        EXPECT_EQ(set.get(), shell::InvokeResult(json(nullptr)));
        auto read = testing::invoke_async(handle, "plugin:window|theme", json::object());
        ASSERT_TRUE(testing::pump_until([&] { return testing::ready(read); }));
        EXPECT_EQ(read.get(), shell::InvokeResult(json(theme))) << value;
    }

    // The icon is the context's 32 by 32 picture.
    GdkPixbuf* icon = gtk_window_get_icon(main_window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
}

}  // namespace
}  // namespace tessaroke
