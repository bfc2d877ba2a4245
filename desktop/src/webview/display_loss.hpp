#pragma once
// The X display going away (its server ended, a remote session dropped).
// Xlib then calls one handler for the whole process and ends the process as
// soon as that handler returns; the toolkit's own handler just exits, which
// would leave every program the shell started running.
#include <functional>

namespace qorv::desktop {

// Makes `on_lost` the handler. Call it once, after the toolkit opened its
// display: the toolkit puts its own handler in then, and this one must
// replace it. `on_lost` runs on whichever thread's X call found the
// connection dead, must not return (should it, the process ends with
// status 1) and must not use the display.
void on_display_lost(std::function<void()> on_lost);

}  // namespace qorv::desktop
