/*
 * Finds the name of the GL renderer without linking EGL. libEGL is opened at run time and its
 * entry points are looked up. A device check runs first, and only when it cannot decide does the
 * code make a display, an OpenGL ES 2 context with no surface, and call glGetString. hasExtension
 * matches whole space-separated tokens in EGL extension lists, and symbol casts dlsym results to
 * the wanted function pointer types. Every failed step yields no value.
 */
#include "linux/gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <string_view>

namespace marlin::linux_backend {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

// Only whole tokens match. In "abc ab" the name "ab" is first found at 0, where the next character
// is 'c', so the search resumes and counts the match at 4, which follows a space and ends the
// list. A null list is treated as empty and never matches.
bool hasExtension(const char* list, std::string_view name) {
    std::string_view all = list ? list : "";
    for (std::size_t at = all.find(name); at != std::string_view::npos; at = all.find(name, at + 1)) {
        bool starts = at == 0 || all[at - 1] == ' ';
        bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
        if (starts && ends) return true;
    }
    return false;
}

template <class F>
F symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

std::optional<std::string> surfacelessGlRenderer() {
    // Loaded, not linked: a machine without EGL has no GL renderer. It stays loaded, as the web
    // view's own libraries load it too and its drivers do not expect to be unloaded.
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return std::nullopt;
    auto getProcAddress = symbol<PFNEGLGETPROCADDRESSPROC>(egl, "eglGetProcAddress");
    auto queryString = symbol<PFNEGLQUERYSTRINGPROC>(egl, "eglQueryString");
    auto getDisplay = symbol<PFNEGLGETDISPLAYPROC>(egl, "eglGetDisplay");
    auto initialize = symbol<PFNEGLINITIALIZEPROC>(egl, "eglInitialize");
    auto terminate = symbol<PFNEGLTERMINATEPROC>(egl, "eglTerminate");
    auto bindApi = symbol<PFNEGLBINDAPIPROC>(egl, "eglBindAPI");
    auto chooseConfig = symbol<PFNEGLCHOOSECONFIGPROC>(egl, "eglChooseConfig");
    auto createContext = symbol<PFNEGLCREATECONTEXTPROC>(egl, "eglCreateContext");
    auto destroyContext = symbol<PFNEGLDESTROYCONTEXTPROC>(egl, "eglDestroyContext");
    auto makeCurrent = symbol<PFNEGLMAKECURRENTPROC>(egl, "eglMakeCurrent");
    auto releaseThread = symbol<PFNEGLRELEASETHREADPROC>(egl, "eglReleaseThread");
    // If any of the eleven entry points is missing, there is no GL, and no EGL call is made.
    if (!getProcAddress || !queryString || !getDisplay || !initialize || !terminate || !bindApi || !chooseConfig ||
        !createContext || !destroyContext || !makeCurrent || !releaseThread)
        return std::nullopt;

    // Client extensions belong to no display, hence EGL_NO_DISPLAY. A null result is handled by
    // hasExtension as an empty list.
    const char* clientExtensions = queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // Loading a driver to ask it takes hundreds of milliseconds (LLVM, for llvmpipe). Where EGL
    // lists its devices and all of them are software ones, every context would be software: no
    // driver is loaded to say so.
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(getProcAddress("eglQueryDevicesEXT"));
    auto deviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(getProcAddress("eglQueryDeviceStringEXT"));
    if (queryDevices && deviceString && hasExtension(clientExtensions, "EGL_EXT_device_enumeration") &&
        hasExtension(clientExtensions, "EGL_EXT_device_query")) {
        // At most 16 devices are examined. If the query fails, this check is skipped and a context
        // is made instead.
        EGLDeviceEXT devices[16];
        EGLint count = 0;
        if (queryDevices(16, devices, &count)) {
            if (count == 0) return std::nullopt;
            bool hardware = false;
            // One device without EGL_MESA_device_software is enough to count as hardware and go on
            // to ask the driver.
            for (EGLint i = 0; i < count; ++i)
                hardware = hardware || !hasExtension(deviceString(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software");
            if (!hardware) return std::string(kSoftwareDevicesOnly);
        }
    }

    // A display of no window system where there is one, so nothing of the desktop's is touched.
    EGLDisplay display = EGL_NO_DISPLAY;
    auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(getProcAddress("eglGetPlatformDisplayEXT"));
    if (platformDisplay && hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
        display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) display = getDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (!initialize(display, &major, &minor)) return std::nullopt;

    std::optional<std::string> renderer;
    EGLConfig config = nullptr;
    EGLint found = 0;
    const EGLint configWanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    const EGLint contextWanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // With EGL_KHR_no_config_context the context needs no config. Otherwise the first config able
    // to render OpenGL ES 2 is used.
    bool noConfig = hasExtension(queryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context");
    if (bindApi(EGL_OPENGL_ES_API) && (noConfig || (chooseConfig(display, configWanted, &config, 1, &found) && found > 0))) {
        EGLContext context = createContext(display, noConfig ? EGL_NO_CONFIG_KHR : config, EGL_NO_CONTEXT, contextWanted);
        if (context != EGL_NO_CONTEXT) {
            // The context is made current with no surfaces. If that fails, the renderer stays
            // empty, but the context is still destroyed.
            if (makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                auto getString = reinterpret_cast<GetString>(getProcAddress("glGetString"));
                const unsigned char* name = getString ? getString(kGlRenderer) : nullptr;
                if (name) renderer = std::string(reinterpret_cast<const char*>(name));
                makeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            destroyContext(display, context);
        }
    }
    // Every path past a successful initialize reaches these two calls, so no display stays
    // initialised and no EGL state stays bound to this thread.
    terminate(display);
    releaseThread();
    return renderer;
}

}  // namespace marlin::linux_backend
