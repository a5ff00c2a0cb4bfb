/*
 * Drives the desktop shell against a FakePlatform that records every platform call as a string,
 * then checks the recorded order, the text written to standard error and the exit code. Most tests
 * go through runDesktopShell, whose event loop runs the test's inLoop callback, so the test can
 * raise window, signal, request and bridge events through p.events while the shell is live. Other
 * tests build a Shell directly and call its handlers one by one. Hooks and HungKeys record which
 * thread a hook or key-store call ran on, and how many ran at once, so tests can check threading
 * and bounds as well as order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "core/entry.hpp"
#include "core/session_methods.hpp"
#include "core/shell.hpp"
#include "fake_platform.hpp"

using namespace marlin::core;
using namespace marlin::testing;

namespace {

// Returns one fixed type for any content, so the answers served here never depend on sniffing.
struct NoDetector : ContentDetector {
    std::string detect(std::string_view) override { return "application/octet-stream"; }
};

// Holds an index.html, which lets start-up pass its index check, and one script, which
// LocalRequests asks for by its path under public.
PageTree pageTree() {
    return PageTree::fromInputs(
        {{"frontend/src/index.html", "<!DOCTYPE html><title>t</title>"}, {"frontend/src/public/js/xf.js", "var x;"}});
}

// Hooks that record what ran on which thread.
struct Hooks {
    // Guards ran and keepRunning, because hooks fire from worker threads as well as from the UI
    // thread.
    std::mutex m;
    std::vector<std::string> ran;
    // Taken when Hooks is built on the test thread, so a note made on that thread is tagged @ui;
    // the @ui checks hold only because runDesktopShell runs its loop on that same thread.
    std::thread::id ui = std::this_thread::get_id();
    std::atomic<int> offUi{0};
    int keepRunning = 0;  // how many close requests to refuse

    Options options() {
        Options o = hostOptions();
        o.onStartup = [this](ShellContext) { note("startup"); };
        o.onDomReady = [this](ShellContext) { note("domReady"); };
        // Returns true while refusals remain. With keepRunning 1, the first call sees 1, returns
        // true and leaves 0; the next call sees 0 and returns false. A true result keeps the
        // program running, as ClosePath shows.
        o.onBeforeClose = [this](ShellContext) {
            note("beforeClose");
            std::lock_guard g(m);
            return keepRunning-- > 0;
        };
        o.onShutdown = [this](ShellContext) { note("shutdown"); };
        return o;
    }
    void note(const std::string& what) {
        std::lock_guard g(m);
        ran.push_back(what + (std::this_thread::get_id() == ui ? "@ui" : "@worker"));
    }
    // Sorts a copy, so tests can compare hook runs without depending on when the worker threads
    // reached them.
    std::vector<std::string> sorted() {
        std::lock_guard g(m);
        auto r = ran;
        std::sort(r.begin(), r.end());
        return r;
    }
};

// Drops every call that starts with prefix; rfind from position 0 matches only at the start, so a
// call that merely contains prefix stays.
std::vector<std::string> without(std::vector<std::string> calls, const std::string& prefix) {
    std::erase_if(calls, [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    return calls;
}

}  // namespace

TEST(StartUp, OrderOfStepsAndClosePath) {
    FakePlatform p;
    p.env["XDG_CONFIG_HOME"] = "/cfg";
    p.env["WEBKIT_INSPECTOR_SERVER"] = "0.0.0.0:9999";
    Hooks hooks;
    PageTree tree = pageTree();
    Shell* shellPtr = nullptr;
    // Runs inside runDesktopShell's loop, after the shell is built and registered as p.events; the
    // close request ends the loop.
    p.inLoop = [&] {
        shellPtr = static_cast<Shell*>(p.events);
        p.events->onNavigationCompleted();
        p.events->onNavigationCompleted();  // a reload: domReady again, no second show
        p.events->onCloseRequested();
    };
    int code = runDesktopShell(p, hooks.options(), tree, std::make_unique<NoDetector>());
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.stderrText().empty()) << p.stderrText();
    // The inspector variable is removed from the environment during start-up, so the web view
    // never receives it.
    EXPECT_FALSE(p.env.count("WEBKIT_INSPECTOR_SERVER"));
    // XDG_CONFIG_HOME is absolute, so the profile goes under /cfg, joined with the executable
    // name.
    EXPECT_EQ(p.config.dataFolder, "/cfg/marlin-desk/data");
    EXPECT_EQ(p.config.cacheFolder, "/cfg/marlin-desk/cache");
    EXPECT_EQ(p.config.scheme, "marlin");

    const std::vector<std::string> want = {
        "declareDpiAware",
        "createWindow(marlin-desk)",
        "setWindowSize(1400,868)",
        "setMinimumSize(1400,800)",
        "applyTitleBarTheme(light)",
        "moveWindow(260,106)",
        "executableName",
        "createWebView",
        "applySetting(SwipeNavigation=off)",
        "applySetting(DefaultContextMenus=off)",
        "applySetting(DevTools=off)",
        "applySetting(ZoomControl=off)",
        "applySetting(PinchZoom=on)",
        "applySetting(StatusBar=off)",
        "applySetting(BrowserAcceleratorKeys=off)",
        "glRenderer",
        "setHardwareAcceleration(off)",
        "setUserAgent(Mozilla/5.0 Test marlin-desk/1.0.0)",
        "setWebViewBackground(255,255)",
        "enablePermissionPolicy",
        "serveScheme",
        "navigate(marlin://app.localhost/)",
        "runLoop",
        "setWebViewVisible(false)",
        "setWebViewVisible(true)",
        "showWindow",
        "hideWindow",
        "quitLoop",
        "destroyWindow",
    };
    // clearEnvironment calls are filtered out, so their number and position do not affect the
    // comparison.
    EXPECT_EQ(without(p.calls(), "clearEnvironment"), want);
    // startup and domReady run on a worker, beforeClose and shutdown on the UI thread; the two
    // domReady entries come from the two completed navigations.
    EXPECT_EQ(hooks.sorted(), (std::vector<std::string>{"beforeClose@ui", "domReady@worker", "domReady@worker",
                                                        "shutdown@ui", "startup@worker"}));
}

TEST(StartUp, FailingStepAtEachPosition) {
    struct Case {
        std::string failAt;
        std::string line;      // the error after the time stamp; empty: no line at all
        std::string lastCall;  // nothing after it ran
    };
    // Each case makes one step fail. noExecutable instead removes the executable name, which ends
    // start-up with no error line at all. Only a failing declareDpiAware is reported with an exit
    // status in front of the message.
    const std::vector<Case> cases = {
        {"declareDpiAware", "exit status 0: it broke", "declareDpiAware"},
        {"createWindow", "it broke", "createWindow(marlin-desk)"},
        {"noExecutable", "", "executableName"},
        {"createWebView", "it broke", "createWebView"},
        {"SwipeNavigation", "it broke", "applySetting(SwipeNavigation=off)"},
        {"DefaultContextMenus", "it broke", "applySetting(DefaultContextMenus=off)"},
        {"DevTools", "it broke", "applySetting(DevTools=off)"},
        {"ZoomControl", "it broke", "applySetting(ZoomControl=off)"},
        {"PinchZoom", "it broke", "applySetting(PinchZoom=on)"},
        {"StatusBar", "it broke", "applySetting(StatusBar=off)"},
        {"BrowserAcceleratorKeys", "it broke", "applySetting(BrowserAcceleratorKeys=off)"},
        {"setHardwareAcceleration", "it broke", "setHardwareAcceleration(off)"},
        {"setUserAgent", "it broke", "setUserAgent(Mozilla/5.0 Test marlin-desk/1.0.0)"},
        {"setWebViewBackground", "it broke", "setWebViewBackground(255,255)"},
        {"enablePermissionPolicy", "it broke", "enablePermissionPolicy"},
        {"serveScheme", "it broke", "serveScheme"},
        {"navigate", "it broke", "navigate(marlin://app.localhost/)"},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        p.failAt = c.failAt;
        if (c.failAt == "noExecutable") p.exeName.reset();
        Hooks hooks;
        PageTree tree = pageTree();
        int code = runDesktopShell(p, hooks.options(), tree, std::make_unique<NoDetector>());
        EXPECT_EQ(code, 1) << c.failAt;
        if (c.line.empty()) {
            EXPECT_EQ(p.stderrText(), "") << c.failAt;
        } else {
            // The expected line is a timestamp, year/month/day then hour:minute:second, followed
            // by the message. c.line goes into the pattern unescaped, which works because none of
            // the messages hold regex characters.
            std::regex shape("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + c.line + "\n$");
            EXPECT_TRUE(std::regex_match(p.stderrText(), shape)) << c.failAt << ": " << p.stderrText();
        }
        auto calls = without(p.calls(), "clearEnvironment");
        ASSERT_FALSE(calls.empty());
        // The failed step is the last recorded call, so no step after it ran.
        EXPECT_EQ(calls.back(), c.lastCall) << c.failAt;
        // The event loop is never reached.
        EXPECT_FALSE(p.called("runLoop")) << c.failAt;
        EXPECT_TRUE(hooks.sorted().empty()) << c.failAt;  // no hook runs after a failed start
    }
}

// Without an index.html the shell fails before any window exists, and the message names the folder
// it searched.
TEST(StartUp, PageTreeWithoutIndexFailsBeforeTheWindow) {
    FakePlatform p;
    Hooks hooks;
    PageTree tree = PageTree::fromInputs({{"frontend/src/a.js", "x"}, {"frontend/src/b.js", "y"}});
    EXPECT_EQ(runDesktopShell(p, hooks.options(), tree, std::make_unique<NoDetector>()), 1);
    EXPECT_NE(p.stderrText().find(" unable to find an index.html in the page tree, please verify that the folder "
                                  "\"frontend/src\" holds it\n"),
              std::string::npos);
    EXPECT_FALSE(p.called("createWindow"));
}

TEST(Signals, FirstSignalWritesTheLineAndClosesThroughBeforeClose) {
    FakePlatform p;
    Hooks hooks;
    PageTree tree = pageTree();
    p.inLoop = [&] {
        p.raiseSignal();
        p.raiseSignal();  // a second one changes nothing
    };
    EXPECT_EQ(runDesktopShell(p, hooks.options(), tree, std::make_unique<NoDetector>()), 0);
    // The message appears only once, although two signals were raised.
    EXPECT_EQ(p.stderrText(), "\nCtrl+C detected. Shutting down...\n");
    auto ran = hooks.sorted();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "beforeClose@worker"), 1);  // on the signal worker
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "shutdown@ui"), 1);
    EXPECT_TRUE(p.called("quitLoop"));
    EXPECT_FALSE(p.called("showWindow"));  // closing while still hidden
}

TEST(ClosePath, BeforeCloseCanKeepTheProgramRunning) {
    FakePlatform p;
    Hooks hooks;
    hooks.keepRunning = 1;
    PageTree tree = pageTree();
    // Starts at 99, so an inLoop that never ran cannot pass the check for 0.
    std::size_t quitsAfterFirst = 99;
    p.inLoop = [&] {
        p.events->onCloseRequested();
        auto calls = p.calls();
        // Counts quitLoop after the first, refused close request; the count must still be 0 here.
        quitsAfterFirst = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "quitLoop"));
        p.events->onCloseRequested();
    };
    EXPECT_EQ(runDesktopShell(p, hooks.options(), tree, std::make_unique<NoDetector>()), 0);
    EXPECT_EQ(quitsAfterFirst, 0u);
    auto ran = hooks.sorted();
    // Both requests reached beforeClose on the UI thread; the second was allowed, and that ended
    // the loop.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "beforeClose@ui"), 2);
}

TEST(LocalRequests, ServedOnAWorkerAndFinishedOnTheUiThread) {
    FakePlatform p;
    Hooks hooks;
    PageTree tree = pageTree();

    // Each request gets its own responder, and all of them share the counters. Whichever answer
    // brings finished plus declined to 3 quits the loop, so runDesktopShell returns only after all
    // three requests are answered.
    struct Responder : LocalResponder {
        FakePlatform* p;
        std::thread::id ui;
        std::atomic<int>* finished;
        std::atomic<int>* declined;
        std::vector<int>* statuses;
        void finish(const Answer& a) override {
            EXPECT_EQ(std::this_thread::get_id(), ui);
            statuses->push_back(a.status);
            // statuses is written only here, and the check above requires this to run on the UI
            // thread.
            if (++*finished + *declined == 3) p->quitLoop();
        }
        void decline() override {
            if (*finished + ++*declined == 3) p->quitLoop();
        }
    };
    std::atomic<int> finished{0}, declined{0};
    std::vector<int> statuses;
    auto make = [&] {
        auto r = std::make_shared<Responder>();
        r->p = &p;
        r->ui = std::this_thread::get_id();
        r->finished = &finished;
        r->declined = &declined;
        r->statuses = &statuses;
        return r;
    };
    p.inLoop = [&] {
        // The three requests are a file in the tree, a path missing from it, and another host of
        // the scheme. The first two finish with 200 and 404; the third is declined.
        p.events->onLocalRequest({"GET", "marlin://app.localhost/public/js/xf.js", {}}, make());
        p.events->onLocalRequest({"GET", "marlin://app.localhost/nope", {}}, make());
        p.events->onLocalRequest({"GET", "marlin://elsewhere.localhost/", {}}, make());
    };
    EXPECT_EQ(runDesktopShell(p, hooks.options(), tree, std::make_unique<NoDetector>()), 0);
    EXPECT_EQ(declined.load(), 1);
    // Sorted because the workers may finish in either order.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
}

TEST(ProcessFailure, Policy) {
    struct Case {
        const char* name;
        bool navigatedFirst;
        std::optional<marlin::platform::ProcessFailure> kind;
        std::string logLine;
        std::vector<std::string> calls;  // after the navigation's calls
        std::optional<int> exitCode;
    };
    using PF = marlin::platform::ProcessFailure;
    // Before the first load, a renderer failure shows the window and brings it forward; for the
    // page's own renderer it also puts up the crash page. After the first load, only the crash
    // page is shown. A browser process failure shows an error box and exits with -1 in both
    // states. Other kinds, and a kind that cannot be read, are only logged.
    const Case cases[] = {
        {"renderer before the first load",
         false,
         PF::RenderProcessExited,
         "ERR | WebVie2wProcess failed with kind 1\n",
         {"setWebViewVisible(true)", "showWindow", "bringToFront", "focusWindow", "showHostPage(marlin://app.localhost/)"},
         std::nullopt},
        {"frame renderer before the first load",
         false,
         PF::FrameRenderProcessExited,
         "ERR | WebVie2wProcess failed with kind 3\n",
         {"setWebViewVisible(true)", "showWindow", "bringToFront", "focusWindow"},
         std::nullopt},
        {"renderer after the first load",
         true,
         PF::RenderProcessExited,
         "ERR | WebVie2wProcess failed with kind 1\n",
         {"showHostPage(marlin://app.localhost/)"},
         std::nullopt},
        {"other kinds", false, PF::Other, "ERR | WebVie2wProcess failed with kind 2\n", {}, std::nullopt},
        {"browser process",
         true,
         PF::BrowserProcessExited,
         "ERR | WebVie2wProcess failed with kind 0\n",
         {"showErrorBox(Error|The WebView2 process crashed and the application needs to be restarted.)", "exitNow(-1)"},
         -1},
        {"browser process while hidden",
         false,
         PF::BrowserProcessExited,
         "ERR | WebVie2wProcess failed with kind 0\n",
         {"showErrorBox(Error|The WebView2 process crashed and the application needs to be restarted.)", "exitNow(-1)"},
         -1},
        {"kind cannot be read", false, std::nullopt, "ERR | GetProcessFailedKind: no kind\n", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        PageTree tree = pageTree();
        // Built directly, with no start-up and no loop, so only the handlers' own calls follow in
        // the record.
        Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        if (c.navigatedFirst) shell.onNavigationCompleted();
        // Calls made before the failure are cut off, so only the shell's reaction to it is
        // compared.
        std::size_t before = p.calls().size();
        // When the kind is empty, the second argument is what gets logged, as the last case's line
        // shows.
        shell.onProcessFailed(c.kind, "no kind");
        auto calls = p.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.calls) << c.name;
        EXPECT_EQ(p.stderrText(), c.logLine) << c.name;
        EXPECT_EQ(p.exitCode, c.exitCode) << c.name;
    }
}

TEST(ProcessFailure, ShowOperationRestoresAShownWindow) {
    FakePlatform p;
    PageTree tree = pageTree();
    Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
    shell.onProcessFailed(marlin::platform::ProcessFailure::RenderProcessExited, "");
    // The renderer failure before the first load has already shown the window.
    EXPECT_TRUE(shell.shown());
    std::size_t before = p.calls().size();
    shell.onNavigationCompleted();  // the first completed navigation still runs its steps, showing again
    auto calls = p.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              (std::vector<std::string>{"setWebViewVisible(false)", "setWebViewVisible(true)", "showWindow"}));
}

TEST(FirstShow, FailingVisibilityIsFatal) {
    // failAt makes hiding the web view fail in one pass and showing it fail in the other; either
    // failure ends the process with 1 before showWindow.
    for (const char* step : {"hide", "show"}) {
        FakePlatform p;
        p.failAt = step;
        PageTree tree = pageTree();
        Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
        shell.onNavigationCompleted();
        EXPECT_EQ(p.exitCode, 1) << step;
        EXPECT_TRUE(std::regex_match(p.stderrText(), std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} it broke\n$")))
            << p.stderrText();
        EXPECT_FALSE(p.called("showWindow"));
    }
}

TEST(Keys, ForwardedOncePerPress) {
    FakePlatform p;
    PageTree tree = pageTree();
    Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
    // Only the first press of each key is forwarded; a repeat of a held key is not counted again
    // until that key is released. Here 65 counts once despite three presses and 66 counts once,
    // giving 2.
    EXPECT_FALSE(shell.onKeyPressed(65, 0));
    EXPECT_FALSE(shell.onKeyPressed(65, 0));  // auto-repeat
    EXPECT_FALSE(shell.onKeyPressed(66, 4));  // another key held with it
    EXPECT_FALSE(shell.onKeyPressed(65, 0));
    EXPECT_EQ(shell.windowKeyDowns(), 2u);
    shell.onKeyReleased(65);
    EXPECT_FALSE(shell.onKeyPressed(65, 0));
    // 65 was released, so its next press counts again.
    EXPECT_EQ(shell.windowKeyDowns(), 3u);
}

TEST(Theme, FollowsTheDesktopOnActivationAndSettingChanges) {
    FakePlatform p;
    PageTree tree = pageTree();
    Shell shell(p, hostOptions(), tree, std::make_unique<NoDetector>());
    // With the first theme field false, the third field picks a dark (true) or light (false) title
    // bar.
    p.theme = {false, true, true};
    shell.onActivated();
    p.theme = {false, true, false};
    shell.onThemeSettingChanged();
    p.theme = {true, true, true};
    shell.onThemeSettingChanged();  // high contrast: left alone
    // Only the first two changes reached the title bar.
    EXPECT_EQ(p.calls(), (std::vector<std::string>{"applyTitleBarTheme(dark)", "applyTitleBarTheme(light)"}));
    // At 192 dpi, the 1400 by 800 minimum set at start-up doubles to 2800 by 1600, which fits
    // inside the 3840 by 2160 work area.
    p.dpi = 192;
    p.work = {0, 0, 3840, 2160};
    shell.onScaleChanged();
    EXPECT_EQ(p.calls().back(), "setMinimumSize(2800,1600)");
    p.work = {0, 0, 1920, 1080};  // a screen the scaled minimum does not fit
    shell.onScaleChanged();
    // The scaled minimum is clamped to the work area's 1920 by 1080.
    EXPECT_EQ(p.calls().back(), "setMinimumSize(1920,1080)");
}

TEST(Permissions, PrivateOriginGetsMicrophoneAndClipboard) {
    using K = marlin::platform::PermissionKind;
    using D = marlin::platform::PermissionDecision;
    struct Case {
        const char* uri;
        K kind;
        D want;
    };
    // Only the microphone and clipboard reading are granted, and only for the exact private
    // origin. A port, another host, a loopback address or an empty address all leave the decision
    // to the web view.
    const Case cases[] = {
        {"marlin://app.localhost/", K::Microphone, D::Allow},
        {"marlin://app.localhost/index.html", K::ClipboardRead, D::Allow},
        {"marlin://app.localhost/", K::Camera, D::Default},
        {"marlin://app.localhost/", K::Geolocation, D::Default},
        {"marlin://app.localhost/", K::Notifications, D::Default},
        {"http://127.0.0.1:8790/", K::Microphone, D::Default},
        {"marlin://other.localhost/", K::Microphone, D::Default},
        {"marlin://app.localhost:1/", K::ClipboardRead, D::Default},
        {"", K::Microphone, D::Default},
    };
    // The only frame is the top document of the private origin, so frames never withhold the grant
    // in these cases.
    const std::vector<std::string> frames{"marlin://app.localhost"};
    for (const auto& c : cases) EXPECT_EQ(permissionFor(c.uri, c.kind, frames), c.want) << c.uri;
}

TEST(Profile, ConfigurationFolderJoinedWithTheExecutableName) {
    struct Case {
        std::optional<std::string> xdg, home, exe;
        std::optional<std::string> profile;
    };
    // An absolute XDG_CONFIG_HOME wins. A missing, empty or relative one falls back to HOME plus
    // .config. With no absolute home, or with no executable name, there are no folders.
    const Case cases[] = {
        {"/x/cfg", "/home/u", "marlin-desk", "/x/cfg/marlin-desk"},
        {std::nullopt, "/home/u", "marlin-desk", "/home/u/.config/marlin-desk"},
        {"", "/home/u", "renamed", "/home/u/.config/renamed"},
        {"relative/cfg", "/home/u", "marlin-desk", "/home/u/.config/marlin-desk"},
        {std::nullopt, std::nullopt, "marlin-desk", std::nullopt},  // never the working folder
        {"relative", "", "marlin-desk", std::nullopt},
        {"/x", "/home/u", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = profileFolders(c.xdg, c.home, c.exe);
        ASSERT_EQ(f.has_value(), c.profile.has_value());
        if (!f) continue;
        EXPECT_EQ(f->profile, *c.profile);
        // In each case, data and cache sit directly under the profile folder.
        EXPECT_EQ(f->data, *c.profile + "/data");
        EXPECT_EQ(f->cache, *c.profile + "/cache");
    }
}

namespace {

// A key store whose load blocks until released, counting how many calls are inside at once.
struct HungKeys : KeyStore {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // inside counts the loads blocked right now, mostInside the largest value inside ever reached,
    // and entered every load ever started.
    int inside = 0, mostInside = 0, entered = 0;
    Status save(const std::string&) override { return std::nullopt; }
    Status forget() override { return std::nullopt; }
    // Each load notifies on entry so that waitEntered wakes, then blocks until release. The mutex
    // is given up while waiting, so any number of loads can be inside at the same time.
    Result<std::string> load() override {
        std::unique_lock l(m);
        ++entered;
        mostInside = std::max(mostInside, ++inside);
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        --inside;
        return std::string("k");
    }
    void release() {
        std::lock_guard g(m);
        released = true;
        cv.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock l(m);
        // Gives up after ten seconds and returns false, so the caller's ASSERT fails instead of
        // hanging.
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return entered >= n; });
    }
    int most() {
        std::lock_guard g(m);
        return mostInside;
    }
};

Options bridgeOptions(const std::shared_ptr<KeyStore>& keys) {
    Options o = hostOptions();
    // Binds the methods to the given key store; the lambda passed first returns nothing for any
    // argument.
    o.bridge.methods = std::make_shared<MethodTable>(boundMethods([](auto&) { return std::nullopt; }, keys));
    o.bridge.transportScript = "transport";
    o.bridge.namespaceTemplate = "ns";
    return o;
}

std::string loadCall(int i) {
    // Builds a LoadKey call with no arguments; the id c-i lets each reply be matched to its call.
    return R"({"name":"controllers.KeyStoreController.LoadKey","args":[],"id":"c-)" + std::to_string(i) + R"("})";
}

struct StatusResponder : LocalResponder {
    // 0 means no answer yet, -1 means declined, and any other value is the answer's status.
    std::atomic<int> status{0};
    void finish(const Answer& a) override { status = a.status; }
    void decline() override { status = -1; }
};

}  // namespace

// Closing while a call hangs in the key store: the window goes and the process leaves with 0
// at once; the call's late reply reaches nothing.
TEST(ClosePath, LeavesWithoutWaitingForAHungCall) {
    FakePlatform p;
    auto keys = std::make_shared<HungKeys>();
    PageTree tree = pageTree();
    p.inLoop = [&] {
        p.events->onBridgeMessage("marlin://app.localhost/", loadCall(1));
        // The close comes only once the call is blocked inside the key store.
        ASSERT_TRUE(keys->waitEntered(1));
        p.events->onCloseRequested();
    };
    // Should the close path wait for the call, this lets it go after a while, so the test ends.
    std::thread watchdog([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        keys->release();
    });
    int code = runDesktopShell(p, bridgeOptions(keys), tree, std::make_unique<NoDetector>());
    // Read right after runDesktopShell returns. If the watchdog had already released the store by
    // then, the shell must have waited for the call.
    bool releasedFirst;
    {
        std::lock_guard g(keys->m);
        releasedFirst = keys->released;
    }
    // Joining waits out the rest of the watchdog's five seconds.
    watchdog.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(releasedFirst) << "the close path waited for the hung call";
    auto calls = p.calls();
    auto hidden = std::find(calls.begin(), calls.end(), "hideWindow");
    auto destroyed = std::find(calls.begin(), calls.end(), "destroyWindow");
    auto left = std::find(calls.begin(), calls.end(), "exitNow(0)");
    ASSERT_NE(left, calls.end());
    EXPECT_LT(hidden, destroyed);  // the window first
    EXPECT_LT(destroyed, left);
    // By now the watchdog has released the store, so the hung call has finished; after a short
    // wait, its reply must still not have been posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(p.replies().empty());
}

// A thousand calls on a hung key store hold no more than the call threads, page requests are
// served meanwhile, and calls past the waiting room get a clear rejection at once.
TEST(ShellBridge, CallsOnAHungKeyStoreStayBoundedAndPagesAreStillServed) {
    FakePlatform p;
    auto keys = std::make_shared<HungKeys>();
    PageTree tree = pageTree();
    auto page = std::make_shared<StatusResponder>();
    std::size_t busyReplies = 0;
    int servedWhileHung = 0;
    std::thread helper;
    p.inLoop = [&] {
        // Each call takes a call thread until all kCallThreads threads are blocked in the store;
        // the calls after that queue.
        for (int i = 0; i < 1000; ++i) p.events->onBridgeMessage("marlin://app.localhost/", loadCall(i));
        ASSERT_TRUE(keys->waitEntered(static_cast<int>(kCallThreads)));
        // Fill the waiting room to its brim, then one more.
        for (std::size_t i = 1000; i < kCallThreads + kWaitingCalls + 1; ++i)
            p.events->onBridgeMessage("marlin://app.localhost/", loadCall(static_cast<int>(i)));
        // Taken right after the last call. Only that call, one past the waiting room, was
        // rejected, so there is exactly one reply so far.
        busyReplies = p.replies().size();
        p.events->onLocalRequest({"GET", "marlin://app.localhost/public/js/xf.js", {}}, page);
        helper = std::thread([&] {
            // Polls up to 2000 times at 5 ms, about ten seconds, for the page request to be
            // answered while the store still hangs.
            for (int i = 0; i < 2000 && page->status == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            servedWhileHung = page->status;
            // The hung calls are let go only now, and the loop quits once every call has a reply
            // or the wait runs out.
            keys->release();
            for (int i = 0; i < 2000 && p.replies().size() < kCallThreads + kWaitingCalls + 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            p.quitLoop();
        });
    };
    EXPECT_EQ(runDesktopShell(p, bridgeOptions(keys), tree, std::make_unique<NoDetector>()), 0);
    helper.join();
    EXPECT_EQ(servedWhileHung, 200);
    // No more loads ran at once than there are call threads.
    EXPECT_LE(keys->most(), static_cast<int>(kCallThreads));
    EXPECT_GE(keys->most(), 1);
    auto replies = p.replies();
    ASSERT_EQ(busyReplies, 1u);
    // The rejected call is the last one sent, whose id is kCallThreads + kWaitingCalls.
    EXPECT_EQ(replies.front(), R"({"id":"c-4104","result":null,"error":"the host is busy: too many calls are waiting"})");
    EXPECT_EQ(replies.size(), kCallThreads + kWaitingCalls + 1);
    // Each held call was answered once, with the stored key.
    EXPECT_EQ(std::count(replies.begin(), replies.end(), R"({"id":"c-7","result":"k","error":null})"), 1);
}
