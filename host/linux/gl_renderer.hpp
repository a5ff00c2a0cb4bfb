#pragma once
// The name of the GL renderer this machine gives a surfaceless context, for the core's choice of
// compositing.
#include <optional>
#include <string>

namespace marlin::linux_backend {

// Nothing when there is no EGL, no display, no context or no name: every failure means no GL.
std::optional<std::string> surfacelessGlRenderer();

}  // namespace marlin::linux_backend
