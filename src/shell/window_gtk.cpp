/*
 * Shows the application's pages in GTK windows, each with a WebKit view, and carries messages
 * between page and application. A page's call arrives as a script message, becomes an Invocation
 * for the app and is answered through a Responder; events and theme changes go the other way.
 * Replies, events and themes may start on other threads, so each is packed into a heap job and
 * handed to the main loop. init has to succeed before open_window, and run_loop then runs until
 * the last window is destroyed.
 */
#include "shell/window_gtk.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/plugins/shell/open.h"

namespace tessaroke::shell::native {
namespace {

// Raised at the end of open() and lowered in on_destroy, where reaching zero ends the main loop.
int open_windows = 0;  // main thread only

bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

struct Deleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Has to be owned by a shared_ptr, because posted jobs find it through weak_from_this. The signal
// handlers get a plain this, so the owner keeps the object at least until its GTK window is
// destroyed.
class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
public:
    GtkWebWindow(AppHandle app, WindowConfig config) : app_(std::move(app)), config_(std::move(config)) {}

    const std::string& label() const override { return config_.label; }

    // payload_json is pasted in as it stands and must already be valid JSON. Event "tick" with
    // payload {"n":1} ends in dispatch("tick",{"n":1}); the test before && makes the script do
    // nothing on a page that has not defined the object.
    void deliver(const std::string& event, const std::string& payload_json) override {
        // Script evaluation belongs to the main loop; post and return.
        auto* job = new Job{weak_from_this(),
                            fmt::format("window.__TESSAROKE__&&window.__TESSAROKE__.dispatch({},{})",
                                        Json(event).dump(), payload_json)};
        // On the main thread the job may run before this call returns; from another thread it
        // waits for the running loop. The last argument frees the job after it has run.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_script, job, [](gpointer data) {
            delete static_cast<Job*>(data);
        });
    }

    // The choice is stored under the lock for theme() to read, then applied by a job. No theme
    // travels as empty text, which apply_theme takes as a return to the value found at opening.
    void set_theme(const std::optional<std::string>& theme) override {
        {
            std::lock_guard lock(mutex_);
            theme_ = theme;
        }
        auto* job = new Job{weak_from_this(), theme.value_or("")};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, apply_theme, job, [](gpointer data) {
            delete static_cast<Job*>(data);
        });
    }

    std::string theme() const override {
        std::lock_guard lock(mutex_);
        if (theme_) {
            return *theme_;
        }
        return system_dark_ ? "dark" : "light";
    }

    // Runs on the main thread. The order matters: the message handler is registered before the
    // view that uses it exists, and the signals are connected before loading starts, so no early
    // message or policy decision is missed.
    Result<void> open() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config_.width),
                                    static_cast<int>(config_.height));
        if (config_.center) {
            gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        }
        gtk_window_set_resizable(GTK_WINDOW(window_), config_.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations);
        gtk_window_set_deletable(GTK_WINDOW(window_), config_.closable);
        gtk_window_set_keep_above(GTK_WINDOW(window_), config_.always_on_top);
        gtk_window_set_accept_focus(GTK_WINDOW(window_), config_.focus);
        set_icon();

        // Read before set_theme, which writes this same property; read afterwards, it could give
        // back the configured theme.
        GtkSettings* settings = gtk_settings_get_default();
        gboolean prefer_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        system_dark_ = prefer_dark;
        if (config_.theme) {
            set_theme(config_.theme);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessaroke", nullptr);
        // The detail after "::" has to match the name registered above, or on_message is never
        // called. The page reaches it as window.webkit.messageHandlers.tessaroke.
        g_signal_connect(content, "script-message-with-reply-received::tessaroke", G_CALLBACK(on_message), this);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                             "user-content-manager", content, nullptr));
        // The view holds its own reference to the content manager, so ours can go.
        g_object_unref(content);
        WebKitSettings* view_settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(view_settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

        // The container takes over the view's floating reference, so the window owns the view and
        // view_ is only borrowed.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        const std::string start = std::string(kOrigin) + config_.url;
        webkit_web_view_load_uri(view_, start.c_str());
        // Both states can be asked for before the window is shown; GTK applies them when it
        // appears.
        if (config_.maximized) {
            gtk_window_maximize(GTK_WINDOW(window_));
        }
        if (config_.fullscreen) {
            gtk_window_fullscreen(GTK_WINDOW(window_));
        }
        // show_all makes the view inside visible too. A window configured as hidden still loads
        // its page and counts as open.
        if (config_.visible) {
            gtk_widget_show_all(window_);
            if (config_.focus) {
                gtk_window_present(GTK_WINDOW(window_));
            }
        }
        ++open_windows;
        return {};
    }

    // Null before open() and again once the window is destroyed.
    GtkWindow* gtk_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

private:
    // The weak pointer lets a job outlive its window: it then finds nothing and ends. The text is
    // a script or a theme name, depending on the function it is posted with.
    struct Job {
        std::weak_ptr<GtkWebWindow> window;
        std::string text;
    };

    // One web context for the process, with its data kept on disk so local storage survives restarts.
    WebKitWebContext* web_context() {
        // Filled by the first window and handed to later ones, so the scheme is registered only
        // once.
        static WebKitWebContext* context = nullptr;
        if (context != nullptr) {
            return context;
        }
        const std::string data = (app_.app_data_dir() / "webview").string();
        const std::string cache = (app_.app_cache_dir() / "webview").string();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        WebKitWebsiteDataManager* manager =
            config_.incognito ? webkit_website_data_manager_new_ephemeral()
                              : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                "base-cache-directory", cache.c_str(), nullptr);
#pragma GCC diagnostic pop
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Pages of a secure scheme can use the web features that WebKit keeps for secure contexts.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        // The context outlives every request: it is held for the life of the process.
        webkit_web_context_register_uri_scheme(context, kScheme, serve_asset,
                                               const_cast<Assets*>(&app_.context().assets), nullptr);
        return context;
    }

    void set_icon() {
        auto pixels = app_.context().window_icon;
        // The icon is raw RGBA, 32 * 32 pixels of 4 bytes, so 4096 bytes in all; with any other
        // size, or none, no icon is set.
        if (pixels.size() != 32 * 32 * 4) {
            return;
        }
        // This wraps the pixels without copying, so the data behind window_icon has to outlive the
        // icon. The last argument below is the row stride, 128 bytes.
        GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }

    static gboolean run_script(gpointer data) {
        auto* job = static_cast<Job*>(data);
        // The window may close between posting and running: either the object is gone or
        // on_destroy has cleared view_. The script is then dropped.
        if (auto window = job->window.lock(); window && window->view_ != nullptr) {
            webkit_web_view_evaluate_javascript(window->view_, job->text.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean apply_theme(gpointer data) {
        auto* job = static_cast<Job*>(data);
        if (auto window = job->window.lock()) {
            // Any named theme other than "dark" counts as light. The property set below belongs to
            // the process-wide GTK settings, not to this one window.
            const bool dark = job->text.empty() ? window->system_dark_ : job->text == "dark";
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        }
        return G_SOURCE_REMOVE;
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        const auto* assets = static_cast<const Assets*>(data);
        auto response = assets->serve(webkit_uri_scheme_request_get_path(request));
        if (!response) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The body moves to the heap because WebKit may read the stream after this function
        // returns. The GBytes wraps it without a copy and deletes it with the last reference, so
        // the unrefs below only give up our share.
        auto* body = new std::string(std::move(response->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) {
            delete static_cast<std::string*>(p);
        }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                         response->content_type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Each path either answers through respond or passes it on to the app. Returning TRUE tells
    // WebKit that the reply is taken care of here, even if it comes later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        Invocation call;
        call.window_label = self->config_.label;
        call.webview_label = self->config_.label;
        call.local_origin = self->view_ != nullptr && is_app_uri(webkit_web_view_get_uri(self->view_));

        JSCContext* js = jsc_value_get_context(value);
        // The answer may come after this handler has returned, so both objects are held until the
        // reply job is destroyed. Each call of the responder gives up these holds, so it must be
        // called exactly once.
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        Responder respond([js, reply](InvokeResult result) {
            // A script message reply is one text: a file's is read in whole here.
            result = read_file_text(std::move(result));
            // Written around the value's text, which may have come written already.
            std::string wrapped = (result ? R"({"ok":)" : R"({"err":)") + reply_text(result ? *result : result.error()) + "}";
            // A value whose text is 5 is sent as {"ok":5}. Errors travel as ordinary values too,
            // under "err", so the page tells the two apart by the key.
            auto* job = new Reply{js, reply, std::move(wrapped)};
            g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_reply, job, [](gpointer p) {
                auto* r = static_cast<Reply*>(p);
                webkit_script_message_reply_unref(r->reply);
                g_object_unref(r->js);
                delete r;
            });
        });

        if (!jsc_value_is_object(value)) {
            respond(std::unexpected(Json("invalid invoke message")));
            return TRUE;
        }
        JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
        const bool has_cmd = jsc_value_is_string(cmd);
        if (has_cmd) {
            char* text = jsc_value_to_string(cmd);
            call.command = text;
            g_free(text);
        }
        // has_cmd keeps the outcome of the type test, so cmd can be released before the paths
        // part.
        g_object_unref(cmd);
        if (!has_cmd) {
            respond(std::unexpected(Json("invalid invoke message")));
            return TRUE;
        }
        JSCValue* args = jsc_value_object_get_property(value, "args");
        // Missing, undefined or null args leave this empty object in place.
        Result<Json> read = Json::object();
        if (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
            // Binary args are not turned into JSON: the call is only marked, and its args are
            // null.
            call.bytes_payload = true;
            read = Json(nullptr);
        } else if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
            char* text = jsc_value_to_json(args, 0);
            // A value without a JSON form gives null text and so null args; g_free accepts null.
            read = text != nullptr ? read_invoke_args(call.command, text) : Result<Json>(Json(nullptr));
            g_free(text);
        }
        g_object_unref(args);
        if (!read) {
            respond(std::unexpected(Json(read.error())));
            return TRUE;
        }
        call.args = std::move(*read);
        self->app_.invoke(std::move(call), std::move(respond));
        return TRUE;
    }

    // Both pointers are the references taken in on_message; the job's destroy function drops them
    // after send_reply has run.
    struct Reply {
        JSCContext* js;
        WebKitScriptMessageReply* reply;
        std::string json;
    };

    static gboolean send_reply(gpointer data) {
        auto* r = static_cast<Reply*>(data);
        // The text is parsed inside the page's own script context, so the page receives a ready
        // value, not a string.
        JSCValue* value = jsc_value_new_from_json(r->js, r->json.c_str());
        webkit_script_message_reply_return_value(r->reply, value);
        g_object_unref(value);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // FALSE leaves other decisions, such as those about responses, to WebKit's default;
            // TRUE below means the decision was made here.
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Links that open a new browsing context go to the system's handler, never a new web
            // view, under the same rule as the shell-open module.
            if (uri != nullptr) {
                if (auto opened = plugins::shell::open_with_default_handler(uri); !opened) {
                    std::fprintf(stderr, "⚠ %s\n", opened.error().c_str());
                }
            }
            // Refused even when the handler failed or there was no URI.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The view only ever shows the application's own pages: a dropped file or an outside
        // link never replaces them.
        if (is_app_uri(uri) || (uri != nullptr && std::string_view(uri) == "about:blank")) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) {
            auto* self = static_cast<GtkWebWindow*>(data);
            std::printf("✓ Window %s loaded %s\n", self->config_.label.c_str(), webkit_web_view_get_uri(view));
            // Output to a pipe is buffered, so without the flush a reader would see the line late.
            std::fflush(stdout);
        }
    }

    // GTK is taking both widgets down, so the borrowed pointers are cleared and jobs still queued
    // find no view. With two windows open, the first close leaves 1 and the loop goes on; the
    // second gives 0 and ends it.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->view_ = nullptr;
        self->window_ = nullptr;
        if (--open_windows <= 0) {
            gtk_main_quit();
        }
    }

    AppHandle app_;
    WindowConfig config_;
    // Borrowed: GTK itself owns a top-level window until it is destroyed.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;  // main thread only
    // Guards theme_, which one thread may set while another reads it.
    mutable std::mutex mutex_;
    std::optional<std::string> theme_;
    // Kept because apply_theme overwrites the GTK property this came from; it is the way back when
    // no theme is chosen.
    bool system_dark_ = false;
};

}  // namespace

Result<void> init() {
    // Unlike gtk_init, which ends the process when no display can be opened, this returns false,
    // so the caller gets an ordinary error.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("Cannot open a display: start with --browser to use browser mode");
    }
    return {};
}

Result<std::shared_ptr<Window>> open_window(const AppHandle& app, const WindowConfig& config) {
    // The shared_ptr has to exist before open(), which may call set_theme: without an owner the
    // job's weak pointer would be empty and the configured theme would not be applied.
    auto window = std::make_shared<GtkWebWindow>(app, config);
    TRY(window->open());
    return window;
}

// Blocks until on_destroy calls gtk_main_quit, so a window has to be open first or nothing here
// would end the loop.
void run_loop() { gtk_main(); }

// Null for another kind of Window as well as for one whose GTK window is gone.
GtkWindow* gtk_window_of(const Window& window) {
    const auto* native = dynamic_cast<const GtkWebWindow*>(&window);
    return native != nullptr ? native->gtk_window() : nullptr;
}

}  // namespace tessaroke::shell::native
