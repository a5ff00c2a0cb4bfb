/*
 * Works out window geometry. placeWindow scales the logical size and minimum by dpi, caps both to
 * the work area and centres the window, keeping its top-left inside the area. titleBarDark picks
 * the title-bar theme, giving nothing under high contrast or without theming support.
 */
#include "core/window_rules.hpp"

namespace marlin::core {

// At 144 dpi, 800 logical pixels become 800*144/96 = 1200.
Size scaleToDpi(Size logical, int dpi) { return {logical.width * dpi / 96, logical.height * dpi / 96}; }

Point centreIn(const Rect& w, Size outer) {
    return {w.left + (w.right - w.left) / 2 - outer.width / 2, w.top + (w.bottom - w.top) / 2 - outer.height / 2};
}

namespace {
Size fitted(Size s, const Rect& work) {
    int w = work.right - work.left, h = work.bottom - work.top;
    // A work area with a non-positive width or height leaves that dimension unchanged.
    if (w > 0 && s.width > w) s.width = w;
    if (h > 0 && s.height > h) s.height = h;
    return s;
}
}  // namespace

Placement placeWindow(Size logical, Size logicalMinimum, int dpi, const Rect& workArea) {
    Placement p;
    p.size = fitted(scaleToDpi(logical, dpi), workArea);
    p.minimum = minimumFor(logicalMinimum, dpi, workArea);
    p.position = centreIn(workArea, p.size);
    // Centring a window larger than the area gives a negative offset, which is pulled back to the
    // area's edge.
    if (p.position.x < workArea.left) p.position.x = workArea.left;
    if (p.position.y < workArea.top) p.position.y = workArea.top;
    return p;
}

Size minimumFor(Size logicalMinimum, int dpi, const Rect& workArea) {
    return fitted(scaleToDpi(logicalMinimum, dpi), workArea);
}

std::optional<bool> titleBarDark(const ThemeInputs& in) {
    if (in.highContrast || !in.themingSupported) return std::nullopt;
    return in.prefersDark.value_or(false);
}

}  // namespace marlin::core
