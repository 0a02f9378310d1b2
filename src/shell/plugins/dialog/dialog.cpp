/*
 * Shows GTK file choosers and message dialogs for the page and returns the user's answer as JSON.
 * A command first turns its arguments into an options struct, so bad input is refused before GTK
 * is touched. It then hands the options to the main loop, where a show function builds the dialog
 * and attaches a request holding the finish callback. The response handler calls that callback
 * with the answer and lets the dialog go, and the request is freed along with the signal handler.
 */
#include "shell/plugins/dialog/dialog.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/main_loop.h"
#include "shell/plugins/args.h"
#include "shell/window_gtk.h"

namespace tessaroke::shell::plugins::dialog {
namespace {

namespace fs = std::filesystem;

// One entry of the chooser's file type list. The extensions are stored without the leading "*.",
// which show_file_chooser adds.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

// Options for the open and save commands. With save set, directory and multiple keep their default
// of false, because the reader skips them.
struct FileOptions {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> default_path;
    std::optional<std::string> title;
    std::vector<Filter> filters;
};

struct MessageOptions {
    std::string kind;  // "ask", "confirm" or "message"
    std::string message;
    std::optional<std::string> title;
    GtkMessageType type = GTK_MESSAGE_INFO;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// An extension is matched as "*.<ext>"; anything that would widen the pattern is refused.
bool plain_extension(std::string_view ext) {
    // An empty entry would make the pattern "*.", and more than 32 bytes is refused. Dots are
    // allowed inside, so "tar.gz" becomes "*.tar.gz".
    if (ext.empty() || ext.size() > 32) {
        return false;
    }
    for (const char c : ext) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '*';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Result<std::vector<Filter>> read_filters(const Json& options, const Invocation& call) {
    std::vector<Filter> filters;
    const auto it = options.find("filters");
    // Absent and null both mean no filters, so the chooser gets none.
    if (it == options.end() || it->is_null()) {
        return filters;
    }
    if (!it->is_array()) {
        return fail(arg_error(call, "filters", "a list of {name, extensions}"));
    }
    for (const Json& entry : *it) {
        Filter filter;
        filter.name = TRY(optional_text_arg(entry, call, "name")).value_or("");
        const auto exts = entry.is_object() ? entry.find("extensions") : entry.end();
        // The extensions list is required in an entry, though it may be empty; the name is
        // optional and becomes an empty text. One bad entry fails the whole command.
        if (exts == entry.end() || !exts->is_array()) {
            return fail(arg_error(call, "filters", "a list of {name, extensions}"));
        }
        for (const Json& ext : *exts) {
            // The type test must come first, since get_ref throws when the value is not a string.
            if (!ext.is_string() || !plain_extension(ext.get_ref<const std::string&>())) {
                return fail(arg_error(call, "extensions", "plain file extensions such as \"json\""));
            }
            filter.extensions.push_back(ext.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

Result<FileOptions> read_file_options(const Invocation& call, bool save) {
    // With no options key the empty object stands in, so all defaults apply. An explicit null is
    // returned as null and then refused by the test below.
    const Json options = call.args.is_object() ? call.args.value("options", Json::object()) : Json::object();
    if (!options.is_object()) {
        return fail(arg_error(call, "options", "an object"));
    }
    FileOptions out;
    out.save = save;
    // Saving yields a single path, so these two keys are not even checked for that command.
    if (!save) {
        out.directory = TRY(bool_arg(options, call, "directory", false));
        out.multiple = TRY(bool_arg(options, call, "multiple", false));
    }
    out.default_path = TRY(optional_text_arg(options, call, "defaultPath"));
    out.title = TRY(optional_text_arg(options, call, "title"));
    out.filters = TRY(read_filters(options, call));
    return out;
}

// The kind parameter says which command is running and comes from the command table. The page's
// own key "kind" is something else, the severity, which is read into type below.
Result<MessageOptions> read_message_options(const Invocation& call, std::string kind) {
    MessageOptions out;
    out.kind = std::move(kind);
    out.message = TRY(text_arg(call, "message"));
    out.title = TRY(optional_text_arg(call.args, call, "title"));
    out.ok_label = TRY(optional_text_arg(call.args, call, "okLabel"));
    out.cancel_label = TRY(optional_text_arg(call.args, call, "cancelLabel"));
    const std::string level = TRY(optional_text_arg(call.args, call, "kind")).value_or("info");
    if (level == "info") {
        out.type = GTK_MESSAGE_INFO;
    } else if (level == "warning") {
        out.type = GTK_MESSAGE_WARNING;
    } else if (level == "error") {
        out.type = GTK_MESSAGE_ERROR;
    } else {
        // Severity names are matched exactly and an unknown one is an error; only a missing or
        // null one falls back to info.
        return fail(arg_error(call, "kind", "\"info\", \"warning\" or \"error\""));
    }
    return out;
}

// GTK is started on first use in browser mode, where the window did not need it.
bool have_display() {
    if (gdk_display_get_default() != nullptr) {
        return true;
    }
    // The init call reports failure instead of ending the process when no display can be opened,
    // which lets the show functions answer with kNoDisplay. Both of them must come through here
    // before they create a widget.
    return gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
}

// May return null when there is no main window; the dialog is then shown without a parent.
GtkWindow* parent_window(const AppHandle& app) {
    auto window = app.get_webview_window("main");
    return window ? native::gtk_window_of(*window) : nullptr;
}

// Takes over a string allocated by GLib and frees it after copying. Null gives an empty string,
// and g_free accepts null.
std::string from_gchar(gchar* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// Picks the starting place from the default path. An existing folder is opened, and an existing
// file is preselected when opening. Otherwise the parent folder is used and, when saving, the last
// part becomes the suggested name: with /data present, "/data/out.json" opens /data and suggests
// "out.json". A bare "out.json" has an empty parent, so just the name is set.
void start_at(GtkFileChooser* chooser, const FileOptions& options) {
    if (!options.default_path || options.default_path->empty()) {
        return;
    }
    // The error_code overloads make an unreadable path count as not there instead of throwing; the
    // code itself is not looked at.
    std::error_code ec;
    const fs::path path(*options.default_path);
    if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (!options.save && fs::exists(path, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
        return;
    }
    // A folder that is not there (yet) is not an error: the chooser opens where it would anyway.
    if (fs::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
    if (options.save && !path.filename().empty()) {
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
}

// Turns the selection into the command's answer: with multiple an array, even for one path,
// otherwise the first path, and null when nothing was selected.
Json chosen(GtkFileChooser* chooser, bool multiple) {
    Json paths = Json::array();
    // The caller owns both the list and its strings. from_gchar frees the strings one by one, so
    // g_slist_free has just the nodes left to release.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
        paths.push_back(from_gchar(static_cast<gchar*>(item->data)));
    }
    g_slist_free(files);
    if (multiple) {
        return paths.empty() ? Json(nullptr) : paths;
    }
    return paths.empty() ? Json(nullptr) : paths.front();
}

// Lives as long as the signal handler it is attached to. The options are kept because multiple
// decides the shape of the answer.
struct FileRequest {
    FileOptions options;
    Finish finish;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<FileRequest*>(data);
    // Any response other than accept, such as cancel or closing the window, answers null. The
    // selection must be read while the dialog still exists.
    Json result = response == GTK_RESPONSE_ACCEPT ? chosen(GTK_FILE_CHOOSER(dialog), request->options.multiple)
                                                  : Json(nullptr);
    // The request belongs to the dialog's signal handler, so it is used before the dialog is let
    // go.
    request->finish(std::move(result));
    g_object_unref(dialog);  // the reference taken when it was made; frees the request too
}

// Runs on the main loop and returns as soon as the chooser is shown; finish is called later from
// on_file_response, or right here when there is no display.
void show_file_chooser(const AppHandle& app, FileOptions options, Finish finish) {
    if (!have_display()) {
        finish(error(std::string(kNoDisplay)));
        return;
    }
    const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(options.save        ? "Save File"
                                                     : options.directory ? "Choose a Folder"
                                                                         : "Open File");
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent_window(app), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // chosen asks for file names, which exist for local files, so remote locations are kept out of
    // the selection.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (options.save) {
        // GTK asks by itself before the user picks a file that already exists, so the page gets a
        // path the user has confirmed.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    } else {
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    }
    for (const Filter& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& ext : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, fmt::format("*.{}", ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    // Must run before the options are moved into the request below.
    start_at(chooser, options);
    // The request is deleted by the closure's destroy function when the handler goes away, so the
    // response handler must not delete it.
    g_signal_connect_data(native, "response", G_CALLBACK(on_file_response),
                          new FileRequest{std::move(options), std::move(finish)},
                          [](gpointer data, GClosure*) { delete static_cast<FileRequest*>(data); },
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

struct MessageRequest {
    bool answers;  // ask and confirm answer true or false; message answers null
    Finish finish;
};

// OK and Yes count as true. Cancel, No and closing the window all give false for ask and confirm.
// The answer is sent before the dialog is destroyed, since the request hangs on the dialog's
// handler.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<MessageRequest*>(data);
    request->finish(request->answers ? Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)
                                     : Json(nullptr));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(const AppHandle& app, MessageOptions options, Finish finish) {
    if (!have_display()) {
        finish(error(std::string(kNoDisplay)));
        return;
    }
    GtkWindow* parent = parent_window(app);
    // The message is passed as an argument to "%s", so a percent sign in it, as in "50% done", is
    // shown as it is. No stock buttons are requested because the labels may come from the page.
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                               options.type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (options.title) {
        gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    }
    // Ask uses No and Yes, confirm uses Cancel and OK, and message has a single OK button. Labels
    // from the page change the text but not the response codes, so on_message_response needs no
    // knowledge of them.
    const bool ask = options.kind == "ask";
    if (options.kind != "message") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.value_or(ask ? "No" : "Cancel").c_str(),
                              ask ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or(ask ? "Yes" : "OK").c_str(),
                          ask ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    // Makes the affirmative button the one that the Enter key activates.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), ask ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                          new MessageRequest{options.kind != "message", std::move(finish)},
                          [](gpointer data, GClosure*) { delete static_cast<MessageRequest*>(data); },
                          GConnectFlags{});
    gtk_widget_show_all(dialog);
}

// Reads the options on the worker, then shows the dialog on the main loop and waits for its answer.
template <typename Read, typename Show>
ModuleCommand on_main_loop_command(Read read, Show show) {
    return [read, show](const AppHandle& app, const Invocation& call, const acl::CollectedScopes&) -> InvokeResult {
        auto options = read(call);
        if (!options) {
            return error(options.error());
        }
        // The handler is mutable because it moves the options out, so it can serve one call. The
        // app handle is captured by value and the options are owned by the handler, so nothing in
        // it refers to the reader's local variables.
        return on_main_loop([app, show, options = std::move(*options)](Finish finish) mutable {
            show(app, std::move(options), std::move(finish));
        });
    };
}

// Open and save share one reader and one show function; the captured flag is what tells them
// apart.
ModuleCommand file_command(bool save) {
    return on_main_loop_command([save](const Invocation& call) { return read_file_options(call, save); },
                                show_file_chooser);
}

// The kind is captured by value and copied for each call, so the command can be run again and
// again.
ModuleCommand message_command(std::string kind) {
    return on_main_loop_command([kind](const Invocation& call) { return read_message_options(call, kind); },
                                show_message);
}

class Dialogs final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    std::map<std::string, ModuleCommand> commands() override {
        return {
            {"open", file_command(false)},          {"save", file_command(true)},
            {"message", message_command("message")}, {"ask", message_command("ask")},
            {"confirm", message_command("confirm")},
        };
    }
};

}  // namespace

std::unique_ptr<Plugin> module() { return std::make_unique<Dialogs>(); }

}  // namespace tessaroke::shell::plugins::dialog
