// Which compositing the web view gets, by the GL renderer the machine has.
#include <gtest/gtest.h>

#include "core/compositing.hpp"
#include "core/entry.hpp"
#include "core/shell.hpp"
#include "fake_platform.hpp"

using namespace marlin::core;
using namespace marlin::testing;

namespace {

// Gives one fixed type whatever bytes it is handed. It is passed to runDesktopShell below in place
// of a real detector.
struct NoDetector : ContentDetector {
    std::string detect(std::string_view) override { return "application/octet-stream"; }
};

}  // namespace

// forced is the value of MARLIN_COMPOSITING (nullopt when unset), and renderer is what the GL
// query returns. Only "on" and "off" decide the choice by themselves; "yes" and "" fall back to
// the renderer. LLVMPIPE shows that software renderers are matched without regard to case. An
// empty renderer name and no GL at all both give software.
TEST(Compositing, SoftwareRenderersAndNoGlNeverCompositeHardwareDoes) {
    struct Case {
        std::optional<std::string> forced, renderer;
        bool hardware;
        // This is false only for the forced cases, which shows that the renderer callback is
        // called only when the override does not decide.
        bool rendererAsked;
        // The reason text is exact: "GL renderer " plus the renderer name, even when the name is
        // empty ("GL renderer ").
        std::string why;
    };
    using std::nullopt;
    const Case cases[] = {
        {nullopt, "llvmpipe (LLVM 15.0.6, 256 bits)", false, true, "GL renderer llvmpipe (LLVM 15.0.6, 256 bits)"},
        {nullopt, "softpipe", false, true, "GL renderer softpipe"},
        {nullopt, "Mesa DRI swrast", false, true, "GL renderer Mesa DRI swrast"},
        {nullopt, "Software Rasterizer", false, true, "GL renderer Software Rasterizer"},
        {nullopt, "LLVMPIPE", false, true, "GL renderer LLVMPIPE"},
        {nullopt, "", false, true, "GL renderer "},
        {nullopt, nullopt, false, true, "no GL renderer"},
        {nullopt, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true, true,
         "GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
        {nullopt, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", true, true,
         "GL renderer AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"},
        {nullopt, "NVIDIA GeForce GTX 1060/PCIe/SSE2", true, true, "GL renderer NVIDIA GeForce GTX 1060/PCIe/SSE2"},
        {"on", "llvmpipe (LLVM 15.0.6, 256 bits)", true, false, "forced by MARLIN_COMPOSITING=on"},
        {"off", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, false, "forced by MARLIN_COMPOSITING=off"},
        {"yes", "llvmpipe", false, true, "GL renderer llvmpipe"},  // not a value of the variable
        {"", "Mesa Intel(R) Arc(tm) Graphics", true, true, "GL renderer Mesa Intel(R) Arc(tm) Graphics"},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The callback records that it ran, which lets each case check whether the renderer was
        // asked.
        auto choice = chooseCompositing(c.forced, [&] {
            asked = true;
            return c.renderer;
        });
        // This label appears in failure messages, for example "- / softpipe" or "on / llvmpipe
        // (LLVM 15.0.6, 256 bits)".
        std::string name = c.forced.value_or("-") + " / " + c.renderer.value_or("no GL");
        EXPECT_EQ(choice.hardware, c.hardware) << name;
        EXPECT_EQ(asked, c.rendererAsked) << name;
        EXPECT_EQ(choice.why, c.why) << name;
    }
}

// Runs the whole shell against FakePlatform and checks three things: the acceleration call matches
// the choice, it comes before the first navigation, and the choice is logged only when the log
// level allows info.
TEST(Compositing, AppliedWithTheViewsSettingsAndLoggedAtInfo) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> renderer;
        std::string call, line;  // line: empty when the log does not show info
    };
    const Case cases[] = {
        {{}, "llvmpipe (LLVM 15.0.6, 256 bits)", "setHardwareAcceleration(off)", ""},
        {{{"MARLIN_LOG_LEVEL", "info"}},
         "llvmpipe (LLVM 15.0.6, 256 bits)",
         "setHardwareAcceleration(off)",
         "INF | compositing | never: GL renderer llvmpipe (LLVM 15.0.6, 256 bits)\n"},
        {{{"MARLIN_LOG_LEVEL", "info"}},
         "AMD Radeon RX 6600 (radeonsi)",
         "setHardwareAcceleration(on)",
         "INF | compositing | the web view's default: GL renderer AMD Radeon RX 6600 (radeonsi)\n"},
        {{{"MARLIN_LOG_LEVEL", "info"}, {"MARLIN_COMPOSITING", "on"}},
         std::nullopt,
         "setHardwareAcceleration(on)",
         "INF | compositing | the web view's default: forced by MARLIN_COMPOSITING=on\n"},
        {{{"MARLIN_LOG_LEVEL", "info"}},
         std::nullopt,
         "setHardwareAcceleration(off)",
         "INF | compositing | never: no GL renderer\n"},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        // Only cases that set MARLIN_LOG_LEVEL=info expect a line on standard error. The first
        // case leaves it unset and expects nothing.
        for (const auto& [k, v] : c.env) p.env[k] = v;
        p.renderer = c.renderer;
        // A close request as soon as the loop starts ends the run, so the recorded calls cover the
        // start-up and the exit code can be checked as 0.
        p.inLoop = [&] { p.events->onCloseRequested(); };
        PageTree tree = PageTree::fromInputs({{"frontend/src/index.html", "<!DOCTYPE html><title>t</title>"}});
        EXPECT_EQ(runDesktopShell(p, hostOptions(), tree, std::make_unique<NoDetector>()), 0) << c.call;
        auto calls = p.calls();
        auto at = std::find(calls.begin(), calls.end(), c.call);
        ASSERT_NE(at, calls.end()) << c.call;
        // Among the view's settings, before anything is loaded.
        EXPECT_LT(at - calls.begin(),
                  std::find(calls.begin(), calls.end(), "navigate(marlin://app.localhost/)") - calls.begin());
        // The fake records glRenderer only when it is queried. The query must happen exactly when
        // MARLIN_COMPOSITING is absent, as in the fourth case, which has no renderer at all yet
        // still gets "on".
        EXPECT_EQ(p.called("glRenderer"), !c.env.count("MARLIN_COMPOSITING")) << c.call;
        // The line reads "INF | compositing | " followed by "never" for software or "the web
        // view's default" for hardware, then the reason from chooseCompositing.
        EXPECT_EQ(p.stderrText(), c.line);
    }
}
