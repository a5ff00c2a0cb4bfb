/*
 * Stands in for Platform in the core's tests. Most overrides append a text form of the call to a
 * list under a mutex, and those returning Status go through step, which returns an Error when the
 * call matches failAt. Public fields script what the queries answer and keep what came in (events,
 * hostPage, config, exitCode). runLoop imitates the UI loop on the calling thread: it runs inLoop
 * once, then waits on a condition variable and delivers onUiWake for pending wakes until quitLoop.
 * wakeUi, raiseSignal and cancelSignalWait share that mutex and condition variable.
 */
#pragma once
// A scripted desktop for the core's tests: records every call, fails the one it is told to.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace marlin::testing {

using namespace marlin::platform;
using marlin::core::Error;

class FakePlatform : public Platform {
public:
    // Settings of the fake.
    std::string failAt;                 // name of the call that fails
    std::string failText = "it broke";  // its error text
    // It runs before the loop starts waiting and without the mutex held, so it may raise events
    // such as a close request or call back into the fake.
    std::function<void()> inLoop;       // run on the UI thread when the loop starts
    int dpi = 96;
    core::Rect work{0, 0, 1920, 1080};
    core::ThemeInputs theme;
    std::optional<std::string> exeName = std::string("marlin-desk");
    std::map<std::string, std::string> env{{"HOME", "/home/u"}};
    std::optional<std::string> passwdHome;                              // the password database's home folder
    std::optional<std::string> runtimeVersion = std::string("2.50.6");  // linked runtime in use
    RuntimeSystem* runtime = nullptr;                                   // installed runtime, when no linked one
    bool minimised = false;
    std::vector<std::string> history;     // the view's back history, nearest first
    std::optional<std::string> renderer;  // the GL renderer; nothing: no GL at all

    // What happened.
    std::vector<std::string> calls() {
        std::lock_guard g(m_);
        return calls_;
    }
    bool called(const std::string& name) {
        for (const auto& c : calls())
            if (c == name || c.rfind(name + "(", 0) == 0) return true;
        return false;
    }
    std::string stderrText() {
        std::lock_guard g(m_);
        return stderr_;
    }
    std::optional<int> exitCode;
    // Counts every wakeUi call. pendingWakes_, by contrast, is reset by runLoop.
    int wakeCount() {
        std::lock_guard g(m_);
        return wakes_;
    }
    // Set by setEvents. runLoop calls onUiWake through this pointer without a check, so it has to
    // be set before any wake is delivered.
    PlatformEvents* events = nullptr;

    // waitForSignal never consumes signals_, so once a signal is raised every later wait returns
    // at once.
    void raiseSignal() {
        std::lock_guard g(m_);
        ++signals_;
        cv_.notify_all();
    }

    // Platform.
    void setEvents(PlatformEvents* e) override { events = e; }
    Status declareDpiAware() override { return step("declareDpiAware"); }
    std::optional<std::string> executableName() override {
        record("executableName");
        return exeName;
    }
    // Reads env without the lock and without recording a call, unlike glRenderer and
    // executableName.
    std::optional<std::string> environment(std::string_view name) override {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::string> passwordDatabaseHome() override { return passwdHome; }
    std::optional<std::string> linkedRuntimeVersion() override { return runtimeVersion; }
    RuntimeSystem* installedRuntime() override { return runtime; }
    Status openInDefaultBrowser(std::string_view uri) override {
        return step("openInDefaultBrowser(" + std::string(uri) + ")", "openInDefaultBrowser");
    }
    Status showHostPage(std::string_view html, std::string_view base) override {
        // hostPage keeps the HTML of the latest call only.
        hostPage = std::string(html);
        return step("showHostPage(" + std::string(base) + ")", "showHostPage");
    }
    std::string hostPage;
    void clearEnvironment(std::string_view name) override {
        record("clearEnvironment(" + std::string(name) + ")");
        // After this, environment() reports the variable as unset.
        env.erase(std::string(name));
    }
    void writeStandardError(std::string_view text) override {
        std::lock_guard g(m_);
        stderr_.append(text);
    }
    void exitNow(int code) override {
        record("exitNow(" + std::to_string(code) + ")");
        // Only records the code; the caller keeps running after it.
        exitCode = code;
    }
    void wakeUi() override {
        std::lock_guard g(m_);
        ++wakes_;
        ++pendingWakes_;
        cv_.notify_all();
    }
    // Several wakeUi calls made before the thread wakes collapse into one onUiWake, because
    // pendingWakes_ is reset to 0. The lock is released around onUiWake so the handler can call
    // wakeUi, quitLoop or any recording method without deadlocking on the non-recursive
    // std::mutex.
    void runLoop() override {
        record("runLoop");
        if (inLoop) inLoop();
        std::unique_lock l(m_);
        while (!quit_) {
            cv_.wait(l, [&] { return quit_ || pendingWakes_ > 0; });
            if (pendingWakes_ > 0) {
                pendingWakes_ = 0;
                l.unlock();
                events->onUiWake();
                l.lock();
            }
        }
    }
    void quitLoop() override {
        record("quitLoop");
        std::lock_guard g(m_);
        quit_ = true;
        cv_.notify_all();
    }
    // Returns true only when a signal was raised and no cancel happened. After cancelSignalWait
    // every call returns false, even if signals arrived.
    bool waitForSignal() override {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return signals_ > 0 || cancelled_; });
        return signals_ > 0 && !cancelled_;
    }
    void cancelSignalWait() override {
        std::lock_guard g(m_);
        cancelled_ = true;
        cv_.notify_all();
    }
    Status createWindow(const core::Options& o) override { return step("createWindow(" + o.title + ")", "createWindow"); }
    int windowDpi() override { return dpi; }
    core::Rect workArea() override { return work; }
    void setWindowSize(core::Size s) override { record(sized("setWindowSize", s.width, s.height)); }
    void setMinimumSize(core::Size s) override { record(sized("setMinimumSize", s.width, s.height)); }
    void moveWindow(core::Point p) override { record(sized("moveWindow", p.x, p.y)); }
    core::ThemeInputs themeInputs() override { return theme; }
    void applyTitleBarTheme(bool dark) override { record(dark ? "applyTitleBarTheme(dark)" : "applyTitleBarTheme(light)"); }
    void showWindow() override { record("showWindow"); }
    bool isMinimised() override { return minimised; }
    void restoreWindow() override { record("restoreWindow"); }
    void bringToFront() override { record("bringToFront"); }
    void focusWindow() override { record("focusWindow"); }
    void hideWindow() override { record("hideWindow"); }
    void destroyWindow() override { record("destroyWindow"); }
    void showErrorBox(std::string_view title, std::string_view text) override {
        record("showErrorBox(" + std::string(title) + "|" + std::string(text) + ")");
    }
    Status createWebView(const WebViewConfig& c) override {
        config = c;
        return step("createWebView");
    }
    std::string defaultUserAgent() override { return "Mozilla/5.0 Test"; }
    Status setUserAgent(std::string_view ua) override {
        return step("setUserAgent(" + std::string(ua) + ")", "setUserAgent");
    }
    // names is indexed by the enum's integer value, so its order must follow WebViewSetting.
    // failAt takes the bare setting name, such as "DevTools".
    Status applySetting(WebViewSetting s, bool on) override {
        static const char* names[] = {"SwipeNavigation", "DefaultContextMenus",   "DevTools", "ZoomControl", "PinchZoom",
                                      "StatusBar",       "BrowserAcceleratorKeys"};
        std::string n = names[static_cast<int>(s)];
        return step("applySetting(" + n + "=" + (on ? "on" : "off") + ")", n);
    }
    // Only the red and alpha parts go into the text. For example, a colour with r 30 and a 255
    // records "setWebViewBackground(30,255)".
    Status setWebViewBackground(core::Color c) override {
        return step("setWebViewBackground(" + std::to_string(c.r) + "," + std::to_string(c.a) + ")", "setWebViewBackground");
    }
    Status setWebViewVisible(bool v) override {
        // failAt uses "show" or "hide" here rather than the call's name.
        return step(std::string("setWebViewVisible(") + (v ? "true" : "false") + ")", v ? "show" : "hide");
    }
    Status enablePermissionPolicy() override { return step("enablePermissionPolicy"); }
    Status serveScheme() override { return step("serveScheme"); }
    Status navigate(std::string_view url) override { return step("navigate(" + std::string(url) + ")", "navigate"); }
    std::vector<std::string> backHistory() override {
        record("backHistory");
        return history;
    }
    Status goBack(std::size_t steps) override { return step("goBack(" + std::to_string(steps) + ")", "goBack"); }
    std::optional<std::string> glRenderer() override {
        record("glRenderer");
        return renderer;
    }
    Status setHardwareAcceleration(bool allowed) override {
        return step(std::string("setHardwareAcceleration(") + (allowed ? "on" : "off") + ")", "setHardwareAcceleration");
    }
    Status installBridge(std::string_view) override { return step("installBridge"); }
    // Replies are queued under the lock, because they may come from another thread; tests read
    // them with replies().
    void deliverBridgeReply(std::string_view reply) override {
        std::lock_guard g(m_);
        replies_.emplace_back(reply);
    }
    std::string pageUri() override {
        std::lock_guard g(m_);
        return uri_;
    }
    // Changes what pageUri reports. It starts as the app's root URL.
    void setUri(std::string u) {
        std::lock_guard g(m_);
        uri_ = std::move(u);
    }
    std::vector<std::string> replies() {
        std::lock_guard g(m_);
        return replies_;
    }

    WebViewConfig config;

private:
    // For example, sized("moveWindow", 10, 20) gives "moveWindow(10,20)".
    static std::string sized(const char* n, int a, int b) {
        return std::string(n) + "(" + std::to_string(a) + "," + std::to_string(b) + ")";
    }
    void record(std::string c) {
        std::lock_guard g(m_);
        calls_.push_back(std::move(c));
    }
    // The empty optional means success. The call is recorded even when it fails.
    Status step(const std::string& call, const std::string& name = {}) {
        record(call);
        if (failAt == (name.empty() ? call : name)) return Error{failText};
        return std::nullopt;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<std::string> replies_;
    std::string uri_ = "marlin://app.localhost/";
    std::string stderr_;
    // wakes_ counts all wakes, pendingWakes_ counts those not yet delivered by runLoop, and
    // signals_ counts raised signals.
    int wakes_ = 0, pendingWakes_ = 0, signals_ = 0;
    bool quit_ = false, cancelled_ = false;
};

}  // namespace marlin::testing
