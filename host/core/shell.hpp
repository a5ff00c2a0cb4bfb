#pragma once
// The desktop shell: start-up order, window rules, web-view set-up, close path, signals and the
// web view's events. Runs on the UI thread; talks to the desktop only through the platform layer.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/content_type.hpp"
#include "core/frame_ledger.hpp"
#include "core/options.hpp"
#include "core/page_tree.hpp"
#include "core/serving.hpp"
#include "core/text.hpp"
#include "core/ui_queue.hpp"
#include "core/window_rules.hpp"
#include "core/workers.hpp"
#include "platform/platform.hpp"

namespace marlin::core {

// Environment variables through which the web view could be redirected from outside.
inline constexpr std::array<std::string_view, 4> kOverrideVariables{
    "WEBKIT_INSPECTOR_SERVER",
    "WEBKIT_INSPECTOR_HTTP_SERVER",
    "WEBKIT_INJECTED_BUNDLE_PATH",
    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
};
void clearOverrideVariables(platform::Platform& p);
// Lowers the diagnostic log's level ("info" shows the compositing choice).
inline constexpr std::string_view kLogLevelVariable = "MARLIN_LOG_LEVEL";

struct ProfileFolders {
    std::string profile, data, cache;
};
// The user's configuration folder joined with the executable's file name.
std::optional<ProfileFolders> profileFolders(const std::optional<std::string>& xdgConfigHome,
                                             const std::optional<std::string>& home,
                                             const std::optional<std::string>& executableName);

inline constexpr std::string_view kNoHomeText =
    "the home folder cannot be found: HOME is not set and the password database names none";

platform::PermissionDecision permissionFor(std::string_view requestingUri, platform::PermissionKind kind,
                                           const std::vector<std::string>& frameOrigins);
// Steps back to the nearest entry of the private origin in the history (nearest first), or
// nothing when there is none.
std::optional<std::size_t> stepsBackToPage(const std::vector<std::string>& backHistory);
// A new window's address that the desktop's default browser may open.
bool opensInDefaultBrowser(std::string_view uri);

int processFailureNumber(platform::ProcessFailure kind);

// Threads and waiting room of the two pools. A hung key store can hold every call thread; page
// requests have their own.
inline constexpr std::size_t kCallThreads = 8;
inline constexpr std::size_t kWaitingCalls = 4096;
inline constexpr std::size_t kRequestThreads = 4;
inline constexpr std::size_t kWaitingRequests = 1024;
// How long the close path gives running work before the process leaves without it.
inline constexpr std::chrono::milliseconds kLeaveGrace{200};
inline constexpr std::string_view kBusyCallText = "the host is busy: too many calls are waiting";
// The answer to a page request that found no room.
Answer busyAnswer();

inline constexpr std::string_view kSignalLine = "\nCtrl+C detected. Shutting down...\n";
inline constexpr std::string_view kCrashTitle = "Error";
inline constexpr std::string_view kCrashText = "The WebView2 process crashed and the application needs to be restarted.";

class Shell final : public platform::PlatformEvents {
public:
    Shell(platform::Platform& platform, Options options, const PageTree& tree, std::unique_ptr<ContentDetector> detector);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Start-up, message loop and close path; an error when start-up fails.
    Status run();

    // Platform events.
    void onUiWake() override;
    void onCloseRequested() override;
    void onActivated() override;
    void onThemeSettingChanged() override;
    void onScaleChanged() override;
    void onNavigationCompleted() override;
    void onProcessFailed(std::optional<platform::ProcessFailure> kind, std::string_view readError) override;
    bool onKeyPressed(unsigned key, unsigned modifiers) override;
    void onKeyReleased(unsigned key) override;
    platform::PermissionDecision onPermissionRequested(std::string_view uri, platform::PermissionKind kind) override;
    void onFrameReport(std::string_view report) override;
    bool onBackKey() override;
    void onNewWindowRequested(std::string_view uri) override;
    void onLocalRequest(LocalRequest request, std::shared_ptr<platform::LocalResponder> responder) override;
    void onBridgeMessage(std::string_view pageUri, std::string message) override;

    // Only the tests read it, to see the window shown without a platform call to ask.
    bool shown() const { return shown_; }
    // Key-downs that reached the window (after repeats were filtered out); only the tests read it,
    // as the window has no shortcut to show the filter otherwise.
    std::size_t windowKeyDowns() const { return windowKeyDowns_; }

private:
    Status createWindow();
    Status createWebView();
    void quitAction();
    void applyTheme();
    void firstShow();
    void showOperation();
    void fatal(std::string_view text);
    void stopThreads();
    void runHook(const std::function<void(ShellContext)>& hook);

    platform::Platform& p_;
    Options options_;
    const PageTree& tree_;
    Log log_;
    // What work on the pools uses lives as long as the last of that work, since the close path
    // leaves without waiting for it.
    struct Serving {
        explicit Serving(std::unique_ptr<ContentDetector> detector) : types(std::move(detector)) {}
        ContentTypes types;
        std::optional<PageServer> server;
    };
    std::shared_ptr<Serving> serving_;
    std::shared_ptr<UiTaskQueue> queueOwner_;
    UiTaskQueue& queue_;
    ThemeState theme_;
    ShellContext context_;
    bool shown_ = false;
    bool started_ = false;
    FrameLedger frames_;
    std::set<unsigned> keysDown_;
    std::size_t windowKeyDowns_ = 0;
    // Bound calls and local page requests (with the lifecycle hooks) each have their own threads,
    // so calls stuck in the key store never hold up the page's files.
    WorkerPool calls_;
    WorkerPool requests_;
    std::thread signalWorker_;
    bool workStillRunning_ = false;
};

}  // namespace marlin::core
