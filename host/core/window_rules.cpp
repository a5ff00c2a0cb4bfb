#include "core/window_rules.hpp"

namespace marlin::core {

Size scaleToDpi(Size logical, int dpi) { return {logical.width * dpi / 96, logical.height * dpi / 96}; }

Point centreIn(const Rect& w, Size outer) {
    return {w.left + (w.right - w.left) / 2 - outer.width / 2, w.top + (w.bottom - w.top) / 2 - outer.height / 2};
}

Placement placeWindow(Size logical, Size logicalMinimum, int dpi, const Rect& workArea) {
    Placement p;
    p.size = scaleToDpi(logical, dpi);
    p.minimum = scaleToDpi(logicalMinimum, dpi);
    p.position = centreIn(workArea, p.size);
    return p;
}

std::optional<bool> titleBarDark(const ThemeInputs& in) {
    if (in.highContrast || !in.themingSupported) return std::nullopt;
    return in.prefersDark.value_or(false);
}

}  // namespace marlin::core
