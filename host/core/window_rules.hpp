#pragma once
// Window geometry and the title-bar theme decision.
#include <optional>

namespace marlin::core {

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Logical pixels to physical ones: value * dpi / 96 in integer arithmetic.
Size scaleToDpi(Size logical, int dpi);

// Centres an outer size in a work area; may give negative offsets.
Point centreIn(const Rect& work, Size outer);

struct Placement {
    Size size;
    Point position;
    Size minimum;
};
// The scaled size and minimum, centred in the work area. A work area smaller than the window in
// a dimension gives the window that dimension of the work area, lowers the minimum to it and puts
// the window's edge on the work area's: never larger than the work area, never starting outside it.
Placement placeWindow(Size logical, Size logicalMinimum, int dpi, const Rect& workArea);
// The scaled minimum, no larger than the work area.
Size minimumFor(Size logicalMinimum, int dpi, const Rect& workArea);

// What the desktop says about colours.
struct ThemeInputs {
    bool highContrast = false;
    bool themingSupported = true;
    // The user's "prefer dark" setting; empty when it cannot be read.
    std::optional<bool> prefersDark;
};

// Empty: leave the title bar alone. Otherwise true for dark.
std::optional<bool> titleBarDark(const ThemeInputs& in);

// The theme is applied only while pending; applying clears the mark.
class ThemeState {
public:
    void markPending() { pending_ = true; }
    bool pending() const { return pending_; }  // only the tests read it; take() is the shell's way
    // Returns what to apply, or empty when nothing is to be done.
    std::optional<bool> take(const ThemeInputs& in) {
        if (!pending_) return std::nullopt;
        pending_ = false;
        return titleBarDark(in);
    }

private:
    bool pending_ = true;  // pending at window creation
};

}  // namespace marlin::core
