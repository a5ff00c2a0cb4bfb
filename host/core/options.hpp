#pragma once
// The host's fixed configuration and its completion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bound_methods.hpp"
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

// The bound objects' method table and the scripts that carry page calls to it.
struct Bridge {
    std::shared_ptr<const MethodTable> methods;  // none: no page script can reach the host
    std::string transportScript;
    std::string namespaceTemplate;  // holds the table's placeholder
    std::string relayScript;        // the backend's own script, outside the page's reach
};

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

    Bridge bridge;
};

// The values of the desktop host, without hooks.
Options hostOptions();

Options completed(Options o);

}  // namespace marlin::core
