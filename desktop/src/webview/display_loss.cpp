#include "webview/display_loss.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <X11/Xlib.h>

namespace qorv::desktop {

namespace {

// Xlib's handler takes nothing of ours, so what it runs waits here; it is
// set before the handler goes in and never changed afterwards.
std::function<void()>& lost_handler() {
    static std::function<void()> handler;
    return handler;
}

int on_io_error(Display*) {
    lost_handler()();
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> on_lost) {
    lost_handler() = std::move(on_lost);
    XSetIOErrorHandler(on_io_error);
}

}  // namespace qorv::desktop
