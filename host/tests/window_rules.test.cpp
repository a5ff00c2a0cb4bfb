/*
 * Tests window placement and the title bar theme rules. The base size 1400x868 and minimum
 * 1400x800 are scaled by dpi/96 and centred in the work area. The work area is given as left, top,
 * right and bottom. When it is too small, the size and minimum are clamped to it and the window is
 * placed at its corner. ThemeState hands out the titleBarDark answer only while it is marked
 * pending.
 */
#include <gtest/gtest.h>

#include "core/window_rules.hpp"

using namespace marlin::core;

TEST(WindowGeometry, ScaledSizeMinimumAndCentre) {
    struct Case {
        const char* name;
        int dpi;
        Rect work;
        Size size, minimum;
        Point position;
    };
    // Worked example at 144 DPI: 1400*144/96 = 2100 and 868*1.5 = 1302. At 96 DPI on 1920x1080 the
    // window sits at x = (1920-1400)/2 = 260 and y = (1080-868)/2 = 106. With the panel case, top
    // 40 gives y = 40 + (1040-868)/2 = 126.
    const Case cases[] = {
        {"96 DPI, 1920x1080", 96, {0, 0, 1920, 1080}, {1400, 868}, {1400, 800}, {260, 106}},
        {"144 DPI, 2880x1620", 144, {0, 0, 2880, 1620}, {2100, 1302}, {2100, 1200}, {390, 159}},
        {"work area below a panel", 96, {0, 40, 1920, 1080}, {1400, 868}, {1400, 800}, {260, 126}},
        {"second monitor", 96, {1920, 0, 3840, 1200}, {1400, 868}, {1400, 800}, {2180, 166}},
        {"odd sizes use integer division", 120, {0, 0, 2001, 1401}, {1750, 1085}, {1750, 1000}, {125, 158}},
        {"exactly the window's size", 96, {0, 0, 1400, 868}, {1400, 868}, {1400, 800}, {0, 0}},
        // Smaller than the window: the work area, with the minimum lowered to it, from its corner.
        {"1366x768 below a panel", 96, {0, 27, 1366, 768}, {1366, 741}, {1366, 741}, {0, 27}},
        {"1920x1080 at scale 2", 192, {0, 0, 1920, 1080}, {1920, 1080}, {1920, 1080}, {0, 0}},
        {"only too low", 96, {0, 0, 1600, 768}, {1400, 768}, {1400, 768}, {100, 0}},
        {"only too narrow", 96, {0, 0, 1280, 1024}, {1280, 868}, {1280, 800}, {0, 78}},
        {"second monitor, smaller", 96, {1920, 100, 3200, 820}, {1280, 720}, {1280, 720}, {1920, 100}},
    };
    for (const auto& c : cases) {
        Placement p = placeWindow({1400, 868}, {1400, 800}, c.dpi, c.work);
        EXPECT_EQ(p.size, c.size) << c.name;
        EXPECT_EQ(p.minimum, c.minimum) << c.name;
        EXPECT_EQ(p.position, c.position) << c.name;
    }
}

// minimumFor applies the same scaling and clamping to the minimum alone. At 192 DPI, 2800x1600 is
// clamped to the 1920x1080 work area.
TEST(WindowGeometry, MinimumAfterAScaleChangeStaysInTheWorkArea) {
    EXPECT_EQ(minimumFor({1400, 800}, 96, {0, 0, 1920, 1080}), (Size{1400, 800}));
    EXPECT_EQ(minimumFor({1400, 800}, 144, {0, 0, 2880, 1620}), (Size{2100, 1200}));
    EXPECT_EQ(minimumFor({1400, 800}, 192, {0, 0, 1920, 1080}), (Size{1920, 1080}));
    EXPECT_EQ(minimumFor({1400, 800}, 96, {0, 27, 1366, 768}), (Size{1366, 741}));
}

TEST(TitleBarTheme, Rules) {
    struct Case {
        ThemeInputs in;
        std::optional<bool> want;
    };
    // The first field is high contrast, the second whether the desktop can theme, and the third
    // the dark preference. An unreadable preference (nullopt) counts as light.
    const Case cases[] = {
        {{false, true, true}, true},           // dark preference: dark
        {{false, true, false}, false},         // light preference: light
        {{false, true, std::nullopt}, false},  // unreadable: light
        {{true, true, true}, std::nullopt},    // high contrast: left alone
        {{false, false, true}, std::nullopt},  // desktop cannot theme: left alone
    };
    for (const auto& c : cases) EXPECT_EQ(titleBarDark(c.in), c.want);
}

// take returns titleBarDark's answer once while pending, then nullopt until markPending is called
// again.
TEST(TitleBarTheme, AppliedOnlyWhilePending) {
    ThemeState s;
    ThemeInputs dark{false, true, true};
    EXPECT_TRUE(s.pending());  // pending at creation
    EXPECT_EQ(s.take(dark), true);
    EXPECT_EQ(s.take(dark), std::nullopt);  // cleared by applying
    s.markPending();
    // take clears the pending mark even when the answer is nullopt.
    EXPECT_EQ(s.take({true, true, true}), std::nullopt);  // high contrast also clears the mark
    EXPECT_FALSE(s.pending());
}
