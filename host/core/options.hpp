#pragma once
// The host's fixed configuration and its completion.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace marlin::core {

struct Color {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
    bool operator==(const Color&) const = default;
};

inline constexpr Color kWhite{255, 255, 255, 255};

// Alpha 0 means transparent; every other alpha counts as opaque.
Color effectiveBackground(Color c);

// Opaque handle handed to every lifecycle hook.
struct ShellContext {
    std::uintptr_t id = 0;
    bool operator==(const ShellContext&) const = default;
};

enum class WindowState { Normal, Maximised, Minimised, Fullscreen };

struct Options {
    std::string title;
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    int maxWidth = 0, maxHeight = 0;  // 0: none
    bool resizable = true;
    bool fullscreen = false, frameless = false, alwaysOnTop = false;
    bool startHidden = false, hideOnClose = false;
    WindowState state = WindowState::Normal;
    std::optional<Color> background;
    std::optional<Level> logLevel;            // development builds only
    std::optional<Level> logLevelProduction;  // in effect in the program

    std::function<void(ShellContext)> onStartup;
    std::function<void(ShellContext)> onDomReady;
    std::function<bool(ShellContext)> onBeforeClose;  // true keeps the program running
    std::function<void(ShellContext)> onShutdown;
};

// The values of the desktop host, without hooks.
Options hostOptions();

Options completed(Options o);

}  // namespace marlin::core
