#pragma once
// The desktop windows on GTK 3 and WebKitGTK: one web view per window,
// addressed by label. Every toolkit call runs on the main thread; other
// threads post their work to it, and wait where they need a result.
#include "lib/context.hpp"
#include "lib/window_host.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace qorv::desktop {

class GtkShell final : public WindowHost {
public:
    // Opens the windows the context configures. Main thread only, after
    // the toolkit was initialised.
    explicit GtkShell(const AppContext& context);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    bool has_window(std::string_view label) override;
    void evaluate_script(std::string_view label, std::string script) override;
    Result<void> open_window(const WindowOptions& options) override;

    // Runs `handler` on the main thread when the window is asked to close;
    // the close goes ahead afterwards.
    void on_close_requested(std::string_view label, std::function<void()> handler);

    // The event loop; returns when the last configured window is gone.
    void run();

    struct Window;

private:
    Window* find(std::string_view label);
    Window* create(const WindowOptions& options, bool apply_context_policy);
    // Runs `work` on the main thread and waits for it.
    void on_main(std::function<void()> work);

    const AppContext& context_;
    // Asked of the display once, before the first web view (see gl_renderer.hpp).
    const bool pages_without_gl_;
    // Every window's web process runs under this context (see memory_watching_context).
    WebKitWebContext* web_context_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::thread::id main_thread_;
};

// Initialises the toolkit, and the settings the web views' processes start
// with; false when no display can be opened.
bool init_toolkit();

// Runs `work` on the main thread once the event loop turns; returns at once.
// Any thread, also before the toolkit is initialised.
void post_to_main_loop(std::function<void()> work);

}  // namespace qorv::desktop
