#pragma once
// The name of the GL renderer this machine gives a surfaceless context, for the core's choice of
// compositing.
#include <optional>
#include <string>

namespace marlin::linux_backend {

// What a machine whose EGL devices are all software ones reports, without loading a driver.
inline constexpr const char* kSoftwareDevicesOnly = "software rasterizer (EGL_MESA_device_software only)";

// Nothing when there is no EGL, no display, no context or no name: every failure means no GL.
std::optional<std::string> surfacelessGlRenderer();

}  // namespace marlin::linux_backend
