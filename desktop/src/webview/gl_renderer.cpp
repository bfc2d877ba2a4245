#include "webview/gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>

namespace qorv::desktop {

namespace {

// Mesa's llvmpipe and softpipe (also behind zink and virgl, whose texts name
// them), its older swrast ("Software Rasterizer"), SwiftShader, and the
// software adapter of Windows' GL-on-D3D12 layer under WSL.
constexpr std::array<std::string_view, 6> software_names{
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "basic render driver"};

EGLDisplay egl_display_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
    }
#endif
    return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

bool has_extension(EGLDisplay egl, std::string_view name) {
    const char* list = eglQueryString(egl, EGL_EXTENSIONS);
    if (list == nullptr) return false;
    const std::string_view all(list);
    for (std::size_t at = all.find(name); at != std::string_view::npos; at = all.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || all[at - 1] == ' ') && (end == all.size() || all[end] == ' ')) return true;
    }
    return false;
}

// What the query opened, closed in reverse order whichever step failed.
struct EglSession {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    bool current = false;
    bool terminate = false;

    EglSession() = default;
    EglSession(const EglSession&) = delete;
    EglSession& operator=(const EglSession&) = delete;
    ~EglSession() {
        if (current) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
        if (terminate) eglTerminate(display);
        eglReleaseThread();
    }
};

}  // namespace

bool is_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::ranges::any_of(software_names,
                               [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::string display_gl_renderer(GdkDisplay* display) {
    EglSession egl;
    egl.display = egl_display_of(display);
    if (egl.display == EGL_NO_DISPLAY) return {};
    // An EGL display is one per native display and process, and terminating
    // it ends it for every user: one that the toolkit already started stays.
    const bool started_before = eglQueryString(egl.display, EGL_VENDOR) != nullptr;
    if (eglInitialize(egl.display, nullptr, nullptr) == EGL_FALSE) return {};
    egl.terminate = !started_before;

    const std::array<EGLint, 3> config_wanted{EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_FALSE ||
        eglChooseConfig(egl.display, config_wanted.data(), &config, 1, &configs) == EGL_FALSE || configs < 1) {
        return {};
    }
    const std::array<EGLint, 3> context_wanted{EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    egl.context = eglCreateContext(egl.display, config, EGL_NO_CONTEXT, context_wanted.data());
    if (egl.context == EGL_NO_CONTEXT) return {};
    // Nearly every driver makes a context current without a surface; for
    // the others a pixel of off-screen surface does.
    if (!has_extension(egl.display, "EGL_KHR_surfaceless_context")) {
        const std::array<EGLint, 5> size{EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        egl.surface = eglCreatePbufferSurface(egl.display, config, size.data());
        if (egl.surface == EGL_NO_SURFACE) return {};
    }
    if (eglMakeCurrent(egl.display, egl.surface, egl.surface, egl.context) == EGL_FALSE) return {};
    egl.current = true;
    const GLubyte* text = glGetString(GL_RENDERER);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

bool draw_pages_without_gl(std::string_view renderer) { return renderer.empty() || is_software_renderer(renderer); }

}  // namespace qorv::desktop
