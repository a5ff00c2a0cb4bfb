#pragma once
// What the host core needs of the desktop it runs on. The core makes every decision; a backend
// only carries out these operations and reports these events, all on the UI thread unless noted.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"
#include "core/serving.hpp"
#include "core/window_rules.hpp"
#include "platform/runtime.hpp"

namespace marlin::platform {

using core::Status;

enum class ProcessFailure {
    BrowserProcessExited,      // the web view cannot go on
    RenderProcessExited,       // the page's process ended
    FrameRenderProcessExited,  // a frame's process ended
    Other,
};

enum class PermissionKind { Microphone, Camera, ClipboardRead, Geolocation, Notifications, Other };
enum class PermissionDecision { Allow, Default };

// Switches of the web view, applied one by one in the core's order.
enum class WebViewSetting {
    SwipeNavigation,
    DefaultContextMenus,
    DevTools,
    ZoomControl,
    PinchZoom,
    StatusBar,
    BrowserAcceleratorKeys,
};

struct WebViewConfig {
    std::string dataFolder;  // local storage, database: persists across restarts
    std::string cacheFolder;
    std::string scheme;  // the private origin's scheme, served by the core
    core::Color background;
};

// Answers one local request on the UI thread; called once.
class LocalResponder {
public:
    virtual ~LocalResponder() = default;
    virtual void finish(const core::Answer& answer) = 0;
    // Hands the request back to the web view's own handling.
    virtual void decline() = 0;
};

// Events a backend reports to the core, on the UI thread.
class PlatformEvents {
public:
    virtual ~PlatformEvents() = default;
    virtual void onUiWake() = 0;  // run the UI task queue
    virtual void onCloseRequested() = 0;
    virtual void onActivated() = 0;
    virtual void onThemeSettingChanged() = 0;
    virtual void onScaleChanged() = 0;
    virtual void onNavigationCompleted() = 0;
    virtual void onProcessFailed(std::optional<ProcessFailure> kind, std::string_view readError) = 0;
    // Returns true when the key was handled (it never is, so the web view goes on).
    virtual bool onKeyPressed(unsigned key, unsigned modifiers) = 0;
    virtual void onKeyReleased(unsigned key) = 0;
    virtual PermissionDecision onPermissionRequested(std::string_view requestingUri, PermissionKind kind) = 0;
    // A report of the frame guard, the host's own script in every frame (see core::FrameLedger).
    virtual void onFrameReport(std::string_view report) = 0;
    // The user pressed the back key (Alt+Left); returns true when it was used.
    virtual bool onBackKey() = 0;
    // The page asked for a new window (a link with a target, window.open).
    virtual void onNewWindowRequested(std::string_view uri) = 0;
    virtual void onLocalRequest(core::LocalRequest request, std::shared_ptr<LocalResponder> responder) = 0;
    // A text the page's bridge posted, with the address of the top document it came from.
    virtual void onBridgeMessage(std::string_view pageUri, std::string message) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual void setEvents(PlatformEvents* events) = 0;

    // Process.
    virtual Status declareDpiAware() = 0;
    virtual std::optional<std::string> executableName() = 0;  // file name with extension
    virtual std::optional<std::string> environment(std::string_view name) = 0;
    virtual std::optional<std::string> passwordDatabaseHome() = 0;  // the user's entry, when there is one
    virtual void clearEnvironment(std::string_view name) = 0;
    virtual void writeStandardError(std::string_view text) = 0;
    virtual void exitNow(int code) = 0;  // ends the process without hooks

    // Any thread: have onUiWake() called on the UI thread soon.
    virtual void wakeUi() = 0;
    virtual void runLoop() = 0;
    virtual void quitLoop() = 0;

    // Signals: blocks until an interrupt or terminate signal (true) or cancelSignalWait (false).
    virtual bool waitForSignal() = 0;  // worker thread
    virtual void cancelSignalWait() = 0;

    // Window.
    virtual Status createWindow(const core::Options& options) = 0;  // hidden, caption set, resizable
    virtual int windowDpi() = 0;
    virtual core::Rect workArea() = 0;  // physical pixels of the monitor nearest the window
    virtual void setWindowSize(core::Size physical) = 0;
    virtual void setMinimumSize(core::Size physical) = 0;
    virtual void moveWindow(core::Point physical) = 0;
    virtual core::ThemeInputs themeInputs() = 0;
    virtual void applyTitleBarTheme(bool dark) = 0;
    virtual void showWindow() = 0;
    virtual bool isMinimised() = 0;
    virtual void restoreWindow() = 0;
    virtual void bringToFront() = 0;
    virtual void focusWindow() = 0;
    // Takes the window off the screen now (the close path's first step); destroying may take longer.
    virtual void hideWindow() = 0;
    virtual void destroyWindow() = 0;
    virtual void showErrorBox(std::string_view title, std::string_view text) = 0;  // blocks until dismissed
    // Hands an address to the desktop's default browser.
    virtual Status openInDefaultBrowser(std::string_view uri) = 0;

    // The web view's runtime. One linked with the program tells its version in use ("2.50.6"); one
    // installed apart from the program tells nothing here and offers the search and installation.
    virtual std::optional<std::string> linkedRuntimeVersion() = 0;
    virtual RuntimeSystem* installedRuntime() = 0;

    // Web view.
    virtual Status createWebView(const WebViewConfig& config) = 0;
    virtual std::string defaultUserAgent() = 0;
    virtual Status setUserAgent(std::string_view userAgent) = 0;
    virtual Status applySetting(WebViewSetting setting, bool enabled) = 0;
    virtual Status setWebViewBackground(core::Color color) = 0;
    virtual Status setWebViewVisible(bool visible) = 0;
    virtual Status enablePermissionPolicy() = 0;
    virtual Status serveScheme() = 0;  // every private-origin request reaches onLocalRequest
    virtual Status navigate(std::string_view url) = 0;
    // The addresses of the view's history before the current one, the nearest first.
    virtual std::vector<std::string> backHistory() = 0;
    virtual Status goBack(std::size_t steps) = 0;
    // The GL renderer a surfaceless context gets ("llvmpipe (LLVM 15.0.6, 256 bits)"); nothing
    // when no GL context can be had.
    virtual std::optional<std::string> glRenderer() = 0;
    // false: the web view never composites through GL; true: its own default.
    virtual Status setHardwareAcceleration(bool allowed) = 0;
    // Shows a document of the host's own in the web view, as if it came from baseUri.
    virtual Status showHostPage(std::string_view html, std::string_view baseUri) = 0;

    // Page bridge: the channel only the top document can post on, before the first navigation.
    virtual Status installBridge(std::string_view relayScript) = 0;
    // Runs the page's reply step with this text in the current top document.
    virtual void deliverBridgeReply(std::string_view reply) = 0;
    virtual std::string pageUri() = 0;  // the top document's address
};

}  // namespace marlin::platform
