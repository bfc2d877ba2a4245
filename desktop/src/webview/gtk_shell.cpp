#include "webview/gtk_shell.hpp"

#include "lib/page_commands.hpp"
#include "webview/gl_renderer.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <cstdlib>
#include <future>

namespace qorv::desktop {

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<void()> close_handler;
    // Scripts for a page still loading wait for it: run earlier, they would
    // act on the document that is being replaced and be lost.
    bool page_ready = false;
    std::vector<std::string> pending_scripts;

    void run_script(const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    void evaluate(std::string script) {
        if (page_ready) {
            run_script(script);
        } else {
            pending_scripts.push_back(std::move(script));
        }
    }
};

namespace {

class GtkCallingWindow final : public CallingWindow {
public:
    explicit GtkCallingWindow(GtkShell::Window& w) : w_(w) {}
    std::string label() const override { return w_.label; }
    std::string page_url() const override {
        const char* uri = webkit_web_view_get_uri(w_.view);
        return uri != nullptr ? uri : "";
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(GTK_WINDOW(w_.window));
        return t != nullptr ? t : "";
    }
    std::pair<int, int> inner_size() const override {
        return {gtk_widget_get_allocated_width(GTK_WIDGET(w_.view)), gtk_widget_get_allocated_height(GTK_WIDGET(w_.view))};
    }
    bool is_visible() const override { return gtk_widget_get_visible(w_.window) != FALSE; }
    void evaluate_script(std::string script) override { w_.evaluate(std::move(script)); }

private:
    GtkShell::Window& w_;
};

gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

void post(std::function<void()> work) {
    g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(work)));
}

}  // namespace

bool init_toolkit() {
    // WebKit's JavaScript engine frees objects that outlived a young
    // collection only in a full one, which it starts by how much its old
    // objects have grown. A page that allocates little but steadily, as the
    // engine's monitoring page does ten times a second, grows them too slowly
    // to start one for hours, while what those objects hold grew the window's
    // web process by about a megabyte a minute. With full collections only it
    // stays level; the pages' heaps are a few MB, and the windows' CPU stayed
    // the same. The web processes inherit the setting; one the user set is
    // kept.
    setenv("JSC_useGenerationalGC", "false", 0);
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

void post_to_main_loop(std::function<void()> work) { post(std::move(work)); }

namespace {

// A monitoring page redraws for hours, and its web process's allocator keeps
// what the page let go; WebKit gives it back only under memory pressure,
// which by default starts at a third of the machine's memory. With a limit of
// a page's size, the process looks at its footprint every half minute and,
// above the thresholds, drops its caches, collects and returns the free pages:
// the windows stay flat instead of growing a little with every minute of
// trading. No kill threshold: a window is never ended for its size.
WebKitWebContext* memory_watching_context() {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 100);  // MB
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.3);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 30.0);  // seconds
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    return context;
}

}  // namespace

GtkShell::GtkShell(const AppContext& context)
    : context_(context),
      pages_without_gl_(draw_pages_without_gl(display_gl_renderer(gdk_display_get_default()))),
      web_context_(memory_watching_context()),
      main_thread_(std::this_thread::get_id()) {
    for (const WindowSettings& w : context.config.windows) {
        if (!w.create) continue;
        create({w.label, window_start_url(context.config, w), w.title, w.width, w.height, w.min_width, w.min_height},
               true);
    }
}

GtkShell::~GtkShell() { g_object_unref(web_context_); }

GtkShell::Window* GtkShell::find(std::string_view label) {
    for (auto& w : windows_) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

GtkShell::Window* GtkShell::create(const WindowOptions& options, bool apply_context_policy) {
    auto record = std::make_unique<Window>();
    Window* w = record.get();
    w->shell = this;
    w->label = options.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* shim = webkit_user_script_new(page_shim_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qorv", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qorv",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto* win = static_cast<Window*>(data);
                         if (!jsc_value_is_string(value)) {
                             webkit_script_message_reply_return_error_message(reply, "malformed page command");
                             return TRUE;
                         }
                         char* text = jsc_value_to_string(value);
                         GtkCallingWindow calling(*win);
                         const PageReply result = serve_page_message(win->shell->context_, calling, text);
                         g_free(text);
                         if (!result) {
                             webkit_script_message_reply_return_error_message(reply, result.error().c_str());
                             return TRUE;
                         }
                         JSCContext* js = jsc_value_get_context(value);
                         const std::string dumped =
                             result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                         JSCValue* answer = result->is_null() ? jsc_value_new_null(js)
                                                              : jsc_value_new_string(js, dumped.c_str());
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     w);

    // The context's policy covers the shell's own pages, those of window
    // "main"; the trader window shows only its bridge's pages.
    const std::string& csp = context_.config.security.content_security_policy;
    GObject* view_object = apply_context_policy
                               ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                                       content, "default-content-security-policy", csp.c_str(),
                                                       nullptr))
                               : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                       "user-content-manager", content, nullptr));
    g_object_unref(content);
    w->view = WEBKIT_WEB_VIEW(view_object);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if (pages_without_gl_) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             return FALSE;
                         }
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (uri != nullptr && !navigation_allowed(uri)) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);

    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* win = static_cast<Window*>(data);
                         if (event == WEBKIT_LOAD_STARTED) win->page_ready = false;
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         win->page_ready = true;
                         // A script may navigate away; the rest then waits
                         // for the next page.
                         std::vector<std::string> scripts = std::move(win->pending_scripts);
                         win->pending_scripts.clear();
                         for (std::size_t i = 0; i < scripts.size(); ++i) {
                             if (!win->page_ready) {
                                 win->pending_scripts.assign(scripts.begin() + static_cast<long>(i), scripts.end());
                                 break;
                             }
                             win->run_script(scripts[i]);
                         }
                     }),
                     w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(options.width), static_cast<int>(options.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_width);
    hints.min_height = static_cast<int>(options.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (const auto& icon = context_.default_window_icon) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                     static_cast<int>(icon->width * 4), nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* win = static_cast<Window*>(data);
                         if (win->close_handler) win->close_handler();
                         return FALSE;
                     }),
                     w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* win = static_cast<Window*>(data);
                         GtkShell* shell = win->shell;
                         const bool was_main = win->label == "main";
                         std::erase_if(shell->windows_, [&](const auto& p) { return p.get() == win; });
                         if (was_main) gtk_main_quit();
                     }),
                     w);
    webkit_web_view_load_uri(w->view, options.url.c_str());
    gtk_widget_show_all(w->window);
    windows_.push_back(std::move(record));
    return w;
}

void GtkShell::on_main(std::function<void()> work) {
    if (std::this_thread::get_id() == main_thread_) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([work = std::move(work), done] {
        work();
        done->set_value();
    });
    finished.wait();
}

bool GtkShell::has_window(std::string_view label) {
    bool found = false;
    const std::string wanted(label);
    on_main([&] { found = find(wanted) != nullptr; });
    return found;
}

void GtkShell::evaluate_script(std::string_view label, std::string script) {
    post([this, label = std::string(label), script = std::move(script)] {
        if (Window* w = find(label)) w->evaluate(std::move(script));
    });
}

Result<void> GtkShell::open_window(const WindowOptions& options) {
    Result<void> result;
    on_main([&] {
        if (find(options.label) != nullptr) {
            result = unexpected(fmt::format("a window labelled `{}` already exists", options.label));
            return;
        }
        create(options, false);
    });
    return result;
}

void GtkShell::on_close_requested(std::string_view label, std::function<void()> handler) {
    if (Window* w = find(label)) w->close_handler = std::move(handler);
}

void GtkShell::run() {
    if (!windows_.empty()) gtk_main();
}

}  // namespace qorv::desktop
