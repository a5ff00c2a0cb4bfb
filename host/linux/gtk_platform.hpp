/*
 * Declares the GTK 3 and WebKitGTK backend of the core's platform interface: one window with one
 * web view, plus the process, signal-wait and main-loop services the core calls. The object is
 * built once on the main thread before any other program code, and it can be neither copied nor
 * assigned. Its pointer fields start null, and the core hands it an event sink through setEvents.
 * The public getters give code outside the class the sink, the view and the context-menu switch.
 */
#pragma once
// The platform layer on GTK 3 and WebKitGTK 4.1. Thin: every decision is the core's.
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "linux/frame_origins.hpp"
#include "platform/platform.hpp"

namespace marlin::linux_backend {

class GtkPlatform final : public platform::Platform {
public:
    // Made once, on the main thread, before anything else of the program.
    GtkPlatform();
    ~GtkPlatform() override;
    // Copying is deleted because the members are raw GTK, GLib and WebKit handles and pipe
    // descriptors, so two copies would hold the same objects.
    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;

    // Only the pointer is stored, and nothing is taken over; until this is called, events()
    // returns null.
    void setEvents(platform::PlatformEvents* events) override { events_ = events; }
    platform::Status declareDpiAware() override;
    std::optional<std::string> executableName() override;
    std::optional<std::string> environment(std::string_view name) override;
    std::optional<std::string> passwordDatabaseHome() override;
    void clearEnvironment(std::string_view name) override;
    void writeStandardError(std::string_view text) override;
    [[noreturn]] void exitNow(int code) override;
    void wakeUi() override;
    void runLoop() override;
    void quitLoop() override;
    bool waitForSignal() override;
    void cancelSignalWait() override;

    platform::Status createWindow(const core::Options& options) override;
    int windowDpi() override;
    core::Rect workArea() override;
    void setWindowSize(core::Size physical) override;
    void setMinimumSize(core::Size physical) override;
    void moveWindow(core::Point physical) override;
    core::ThemeInputs themeInputs() override;
    void applyTitleBarTheme(bool dark) override;
    void showWindow() override;
    bool isMinimised() override;
    void restoreWindow() override;
    void bringToFront() override;
    void focusWindow() override;
    void hideWindow() override;
    void destroyWindow() override;
    void showErrorBox(std::string_view title, std::string_view text) override;
    platform::Status openInDefaultBrowser(std::string_view uri) override;
    std::optional<std::string> linkedRuntimeVersion() override;
    platform::RuntimeSystem* installedRuntime() override { return nullptr; }  // WebKitGTK is linked

    platform::Status createWebView(const platform::WebViewConfig& config) override;
    std::string defaultUserAgent() override;
    platform::Status setUserAgent(std::string_view userAgent) override;
    platform::Status applySetting(platform::WebViewSetting setting, bool enabled) override;
    platform::Status setWebViewBackground(core::Color color) override;
    platform::Status setWebViewVisible(bool visible) override;
    platform::Status enablePermissionPolicy() override;
    platform::Status serveScheme() override;
    platform::Status navigate(std::string_view url) override;
    std::vector<std::string> backHistory() override;
    platform::Status goBack(std::size_t steps) override;
    std::optional<std::string> glRenderer() override;
    platform::Status setHardwareAcceleration(bool allowed) override;
    platform::Status showHostPage(std::string_view html, std::string_view baseUri) override;
    // In bridge_channel.cpp.
    platform::Status installBridge(std::string_view relayScript) override;
    void deliverBridgeReply(std::string_view reply) override;
    std::string pageUri() override;

    // These getters are public so that code outside the class can reach the sink, the view and the
    // context-menu switch; each returns the current field as it stands.
    platform::PlatformEvents* events() const { return events_; }
    WebKitWebView* view() const { return view_; }
    bool contextMenus() const { return contextMenus_; }

private:
    int scale() const;
    GdkMonitor* monitor() const;

    // Stays null until setEvents is called.
    platform::PlatformEvents* events_ = nullptr;
    bool displayOpen_ = false;
    int signalPipe_[2] = {-1, -1};  // written by the signal handler, read by the signal worker
    GMainLoop* loop_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    GSettings* interface_ = nullptr;
    WebKitWebsiteDataManager* dataManager_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    // Null until set, which is what view() then returns.
    WebKitWebView* view_ = nullptr;
    std::string scheme_;
    // Starts true, and code outside the class reads it through contextMenus().
    bool contextMenus_ = true;
    FrameOrigins frames_;
};

}  // namespace marlin::linux_backend
