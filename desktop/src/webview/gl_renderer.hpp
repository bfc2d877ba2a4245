#pragma once
// Whether the web views composite their pages through GL. WebKit composites
// every frame of a page through GL by default. Where the GL of the display is
// a software rasteriser (no GPU: a virtual machine, a remote desktop, Xvfb),
// that compositing runs on the processor and costs each window's web-content
// process about a core, while the same pages drawn without it look the same
// and cost a few per cent. Where a GPU draws, WebKit keeps its own choice.
//
// The renderer is asked of the display the windows go to, not of any GL the
// process could open: a machine may hold GL drivers of both kinds, and it is
// the display's that WebKit draws with.
#include <gdk/gdk.h>

#include <string>
#include <string_view>

namespace qorv::desktop {

// True when a GL_RENDERER text names a rasteriser that runs on the processor.
bool is_software_renderer(std::string_view renderer);

// The GL_RENDERER text of an OpenGL ES context on the display, asked through
// EGL; empty when EGL offers no context there. Call it before any web view
// exists: it starts and ends the display's EGL connection.
std::string display_gl_renderer(GdkDisplay* display);

// True when the pages are to be drawn without GL compositing: the display's
// GL is a software one, or there is no GL to composite with.
bool draw_pages_without_gl(std::string_view renderer);

}  // namespace qorv::desktop
