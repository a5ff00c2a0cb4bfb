/*
 * Supplies the desktop host's own option values and completes any Options. Sizes get defaults and
 * are clamped between the minimum and the maximum, and the background and production log level get
 * defaults when unset.
 */
#include "core/options.hpp"

namespace marlin::core {

Color effectiveBackground(Color c) {
    if (c.a != 0) c.a = 255;
    return c;
}

Options hostOptions() {
    Options o;
    o.title = "marlin-desk";
    o.width = 1400;
    o.height = 868;
    o.minWidth = 1400;
    o.minHeight = 800;
    o.resizable = true;
    o.background = Color{255, 255, 255, 255};
    o.logLevel = Level::Debug;
    return o;
}

// The order decides conflicts: a size of 0 becomes 1024, is then raised to the minimum and finally
// lowered to the maximum. So width 0 with minimum 1400 and maximum 1200 gives 1200.
Options completed(Options o) {
    if (o.width < 1) o.width = 1024;
    if (o.height < 1) o.height = 768;
    if (o.width < o.minWidth) o.width = o.minWidth;
    if (o.height < o.minHeight) o.height = o.minHeight;
    if (o.maxWidth > 0 && o.width > o.maxWidth) o.width = o.maxWidth;
    if (o.maxHeight > 0 && o.height > o.maxHeight) o.height = o.maxHeight;
    if (o.maxWidth > 0 && o.minWidth > o.maxWidth) o.minWidth = o.maxWidth;
    if (o.maxHeight > 0 && o.minHeight > o.maxHeight) o.minHeight = o.maxHeight;
    if (!o.background) o.background = kWhite;
    if (!o.logLevelProduction) o.logLevelProduction = Level::Error;
    return o;
}

}  // namespace marlin::core
