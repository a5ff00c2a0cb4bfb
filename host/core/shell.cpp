#include "core/shell.hpp"

#include "core/compositing.hpp"
#include "core/host_pages.hpp"
#include "core/runtime_check.hpp"

namespace marlin::core {

using platform::PermissionDecision;
using platform::PermissionKind;
using platform::ProcessFailure;
using platform::WebViewSetting;

void clearOverrideVariables(platform::Platform& p) {
    for (auto name : kOverrideVariables) p.clearEnvironment(name);
}

std::optional<ProfileFolders> profileFolders(const std::optional<std::string>& xdgConfigHome,
                                             const std::optional<std::string>& home, const std::optional<std::string>& exe) {
    if (!exe || exe->empty()) return std::nullopt;
    std::string base;
    // Relative values of XDG_CONFIG_HOME are to be ignored.
    if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/')
        base = *xdgConfigHome;
    else if (home && !home->empty())
        base = *home + "/.config";
    else
        return std::nullopt;  // never the working folder
    ProfileFolders f;
    f.profile = base + "/" + *exe;
    f.data = f.profile + "/data";
    f.cache = f.profile + "/cache";
    return f;
}

PermissionDecision permissionFor(std::string_view uri, PermissionKind kind, const std::vector<std::string>& frameOrigins) {
    if (kind != PermissionKind::Microphone && kind != PermissionKind::ClipboardRead) return PermissionDecision::Default;
    auto url = parseUrl(uri);
    if (!url || !isPrivateOrigin(*url)) return PermissionDecision::Default;
    // The request cannot be traced to its frame, so one document of another origin anywhere in
    // the page withholds the grant from all of them. The page's own document always reports
    // itself first; no report at all means the frames are not known, and nothing is granted.
    if (frameOrigins.empty()) return PermissionDecision::Default;
    for (const auto& origin : frameOrigins) {
        auto o = parseUrl(origin);
        if (!o || !isPrivateOrigin(*o) || !o->path.empty()) return PermissionDecision::Default;
    }
    return PermissionDecision::Allow;
}

std::optional<std::size_t> stepsBackToPage(const std::vector<std::string>& backHistory) {
    for (std::size_t i = 0; i < backHistory.size(); ++i)
        if (auto url = parseUrl(backHistory[i]); url && isPrivateOrigin(*url)) return i + 1;
    return std::nullopt;
}

bool opensInDefaultBrowser(std::string_view uri) {
    auto url = parseUrl(uri);
    return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

Answer busyAnswer() {
    Answer a;
    a.status = 503;
    a.headers.add("Content-Type", "text/plain; charset=utf-8");
    a.headers.add("Retry-After", "1");
    a.body = "busy";
    return a;
}

int processFailureNumber(ProcessFailure kind) {
    switch (kind) {
    case ProcessFailure::BrowserProcessExited: return 0;
    case ProcessFailure::RenderProcessExited: return 1;
    case ProcessFailure::FrameRenderProcessExited: return 3;
    case ProcessFailure::Other: return 2;
    }
    return 2;
}

Shell::Shell(platform::Platform& platform, Options options, const PageTree& tree, std::unique_ptr<ContentDetector> detector)
    : p_(platform),
      options_(std::move(options)),
      tree_(tree),
      log_(
          Level::Error, [&platform](std::string_view line) { platform.writeStandardError(line); },
          [&platform](int code) { platform.exitNow(code); }),
      serving_(std::make_shared<Serving>(std::move(detector))),
      queueOwner_(std::make_shared<UiTaskQueue>([&platform] { platform.wakeUi(); })),
      queue_(*queueOwner_),
      context_{reinterpret_cast<std::uintptr_t>(this)},
      calls_(kCallThreads, kWaitingCalls),
      requests_(kRequestThreads, kWaitingRequests) {
    p_.setEvents(this);
}

Shell::~Shell() {
    stopThreads();
    p_.setEvents(nullptr);
}

void Shell::stopThreads() {
    queue_.close();
    if (signalWorker_.joinable()) {
        p_.cancelSignalWait();
        signalWorker_.join();
    }
    // Running work gets a moment to end, then is cut off: it holds only what it shares, and
    // nothing it posts reaches the UI thread once the queue is closed.
    calls_.close();
    requests_.close();
    auto until = std::chrono::steady_clock::now() + kLeaveGrace;
    workStillRunning_ = !calls_.waitIdle(until) || !requests_.waitIdle(until);
}

void Shell::runHook(const std::function<void(ShellContext)>& hook) {
    if (!hook) return;
    if (requests_.submit([hook, c = context_] { hook(c); }) == WorkerPool::Taken::Refused)
        log_.error("a lifecycle hook found no worker thread and did not run");
}

Status Shell::run() {
    // Step 2: scaling is per monitor.
    if (auto e = p_.declareDpiAware()) return Error{format("exit status %d: %v", 0, e->text)};

    // Step 3: options completed, diagnostic log at the released level.
    options_ = completed(std::move(options_));
    log_.setLevel(*options_.logLevelProduction);
    if (auto named = p_.environment(kLogLevelVariable))
        if (auto level = levelNamed(*named)) log_.setLevel(*level);

    // Step 4: the web view's runtime is there and new enough.
    if (auto e = runtimeCheck(p_)) return e;

    // Step 5: the bound objects' table, written into the namespace script once.
    std::string namespaceScript;
    if (options_.bridge.methods)
        namespaceScript = namespaceScriptWith(options_.bridge.namespaceTemplate, options_.bridge.methods->text());

    // Step 6: page serving prepared.
    auto root = findServedRoot(tree_);
    if (!root) return root.error();
    serving_->server.emplace(tree_, root.value(), serving_->types, log_.sub("assets"),
                             options_.bridge.methods ? options_.bridge.transportScript : std::string(),
                             std::move(namespaceScript));

    // Step 7: quit action and the signal worker.
    signalWorker_ = std::thread([this] {
        if (!p_.waitForSignal()) return;
        p_.writeStandardError(kSignalLine);
        quitAction();
    });

    // Step 8: the main window, hidden and centred.
    if (auto e = createWindow()) return e;

    // Step 9: the web view, ending with the navigation to the root.
    if (auto e = createWebView()) return e;

    // Step 10: the web view fills the window and follows its size; close arrives as onCloseRequested.

    // Step 11: startup on a worker thread.
    runHook(options_.onStartup);

    // Step 12: the message loop.
    p_.runLoop();

    // Steps 13 to 15.
    queue_.close();
    p_.destroyWindow();
    if (options_.onShutdown) options_.onShutdown(context_);
    stopThreads();
    // Work still running (a call waiting on the key store, say) must not hold the process: it
    // ends here, with nothing of the program torn down under that work.
    if (workStillRunning_) p_.exitNow(0);
    return std::nullopt;
}

Status Shell::createWindow() {
    if (auto e = p_.createWindow(options_)) return e;
    int dpi = p_.windowDpi();
    Placement place =
        placeWindow({options_.width, options_.height}, {options_.minWidth, options_.minHeight}, dpi, p_.workArea());
    p_.setWindowSize(place.size);
    p_.setMinimumSize(place.minimum);
    applyTheme();
    p_.moveWindow(place.position);
    return std::nullopt;
}

Status Shell::createWebView() {
    auto exe = p_.executableName();
    if (!exe || exe->empty()) return Error{"", true};
    auto home = p_.environment("HOME");
    if (!home || home->empty()) home = p_.passwordDatabaseHome();
    auto folders = profileFolders(p_.environment("XDG_CONFIG_HOME"), home, exe);
    if (!folders) return Error{std::string(kNoHomeText)};
    clearOverrideVariables(p_);

    platform::WebViewConfig config;
    config.dataFolder = folders->data;
    config.cacheFolder = folders->cache;
    config.scheme = std::string(kScheme);
    config.background = effectiveBackground(*options_.background);
    if (auto e = p_.createWebView(config)) return e;

    if (auto e = p_.applySetting(WebViewSetting::SwipeNavigation, false)) return e;
    static constexpr std::pair<WebViewSetting, bool> kSettings[] = {
        {WebViewSetting::DefaultContextMenus, false}, {WebViewSetting::DevTools, false},
        {WebViewSetting::ZoomControl, false},         {WebViewSetting::PinchZoom, true},
        {WebViewSetting::StatusBar, false},           {WebViewSetting::BrowserAcceleratorKeys, false},
    };
    for (auto [setting, on] : kSettings)
        if (auto e = p_.applySetting(setting, on)) return e;
    if (auto e = applyCompositing(p_, log_)) return e;
    // Every request carries the product token after the web view's own user agent.
    if (auto e = p_.setUserAgent(userAgentWithToken(p_.defaultUserAgent()))) return e;

    Status background;
    queue_.post([&] { background = p_.setWebViewBackground(effectiveBackground(*options_.background)); });
    if (background) return background;
    if (auto e = p_.enablePermissionPolicy()) return e;
    if (auto e = p_.serveScheme()) return e;
    if (options_.bridge.methods)
        if (auto e = p_.installBridge(options_.bridge.relayScript)) return e;
    if (auto e = p_.navigate(kOriginRoot)) return e;
    return std::nullopt;
}

void Shell::fatal(std::string_view text) {
    p_.writeStandardError(fatalLine(localNow(), text));
    p_.exitNow(1);
}

void Shell::quitAction() {
    bool keepRunning = options_.onBeforeClose && options_.onBeforeClose(context_);
    if (keepRunning) return;
    queue_.post([this] {
        p_.hideWindow();  // off the screen at once, whatever still runs
        p_.quitLoop();
    });
}

void Shell::applyTheme() {
    if (auto dark = theme_.take(p_.themeInputs())) p_.applyTitleBarTheme(*dark);
}

void Shell::firstShow() {
    p_.showWindow();
    shown_ = true;
}

void Shell::showOperation() {
    if (!shown_) {
        shown_ = true;
        p_.showWindow();
    } else if (p_.isMinimised()) {
        p_.restoreWindow();
    } else {
        p_.showWindow();
    }
    p_.bringToFront();
    p_.focusWindow();
}

void Shell::onUiWake() { queue_.runPending(); }

void Shell::onCloseRequested() { quitAction(); }

void Shell::onActivated() {
    theme_.markPending();
    applyTheme();
}

void Shell::onThemeSettingChanged() {
    theme_.markPending();
    applyTheme();
}

void Shell::onScaleChanged() {
    p_.setMinimumSize(minimumFor({options_.minWidth, options_.minHeight}, p_.windowDpi(), p_.workArea()));
}

void Shell::onNavigationCompleted() {
    runHook(options_.onDomReady);
    if (started_) return;
    started_ = true;
    if (auto e = p_.setWebViewVisible(false)) return fatal(e->text);
    if (auto e = p_.setWebViewVisible(true)) return fatal(e->text);
    firstShow();
}

void Shell::onProcessFailed(std::optional<ProcessFailure> kind, std::string_view readError) {
    if (!kind) {
        log_.writef(Level::Error, "GetProcessFailedKind: %s", readError);
        return;
    }
    // Kept byte for byte, "WebVie2w" included: readers of the log match this line.
    log_.writef(Level::Error, "WebVie2wProcess failed with kind %d", processFailureNumber(*kind));
    // The page's documents went with its process.
    frames_.clear();
    switch (*kind) {
    case ProcessFailure::BrowserProcessExited:
        p_.showErrorBox(kCrashTitle, kCrashText);
        p_.exitNow(-1);
        return;
    case ProcessFailure::RenderProcessExited:
    case ProcessFailure::FrameRenderProcessExited:
        if (!started_)
            if (auto e = p_.setWebViewVisible(true)) log_.error(e->text);
        if (!shown_) queue_.post([this] { showOperation(); });
        // WebKit leaves an empty view behind; the host's page says what happened and reloads.
        if (*kind == ProcessFailure::RenderProcessExited)
            if (auto e = p_.showHostPage(crashPage(), kOriginRoot)) log_.error(e->text);
        return;
    case ProcessFailure::Other: return;
    }
}

bool Shell::onKeyPressed(unsigned key, unsigned modifiers) {
    // Only the first key-down of a press goes to the window, never its repeats.
    if (keysDown_.insert(key).second) {
        queue_.post([this, key, modifiers] {
            (void)key;
            (void)modifiers;
            // The window has no menu, so no shortcut matches.
            ++windowKeyDowns_;
        });
    }
    return false;
}

void Shell::onKeyReleased(unsigned key) { keysDown_.erase(key); }

PermissionDecision Shell::onPermissionRequested(std::string_view uri, PermissionKind kind) {
    return permissionFor(uri, kind, frames_.originsSeen());
}

void Shell::onFrameReport(std::string_view report) { frames_.onReport(report); }

bool Shell::onBackKey() {
    // Only a window that has left the page goes back; within the page the key is the page's.
    auto now = parseUrl(p_.pageUri());
    if (now && isPrivateOrigin(*now)) return false;
    if (auto steps = stepsBackToPage(p_.backHistory())) {
        if (auto e = p_.goBack(*steps)) log_.error(e->text);
    } else if (auto e = p_.navigate(kOriginRoot)) {
        log_.error(e->text);
    }
    return true;
}

void Shell::onNewWindowRequested(std::string_view uri) {
    // Never a second web view: web addresses go to the desktop's browser, anything else nowhere.
    if (!opensInDefaultBrowser(uri)) {
        log_.writef(Level::Error, "a new window was refused for %s", uri);
        return;
    }
    if (auto e = p_.openInDefaultBrowser(uri)) log_.writef(Level::Error, "opening %s failed: %s", uri, e->text);
}

void Shell::onLocalRequest(LocalRequest request, std::shared_ptr<platform::LocalResponder> responder) {
    auto url = parseUrl(request.url);
    if (!url) {
        log_.writef(Level::Error, "a request address cannot be read: %s", request.url);
        responder->decline();
        return;
    }
    if (!isPrivateOrigin(*url) || !serving_->server) {
        responder->decline();
        return;
    }
    auto taken = requests_.submit([serving = serving_, queue = queueOwner_, copy = copyForWorker(request), responder] {
        Answer answer = serving->server->serve(copy);
        queue->postAndWait([&] { responder->finish(answer); });
    });
    if (taken == WorkerPool::Taken::Refused) {
        log_.error("a page request was refused: too many requests are waiting");
        responder->finish(busyAnswer());
    }
}

void Shell::onBridgeMessage(std::string_view pageUri, std::string message) {
    // Only the private origin's own page may call the host; the backend's channel already keeps
    // frames and other worlds out, and this holds even if it did not.
    auto url = parseUrl(pageUri);
    const MethodTable* methods = options_.bridge.methods.get();
    if (!methods || !url || !isPrivateOrigin(*url)) return;
    // Posted replies run on the UI thread only while the queue is open, so `this` is alive there.
    auto deliver = [this](std::string reply) {
        // The page may have gone elsewhere meanwhile: a reply is for the private origin only.
        auto now = parseUrl(p_.pageUri());
        if (now && isPrivateOrigin(*now)) p_.deliverBridgeReply(reply);
    };
    auto shared = std::make_shared<std::string>(std::move(message));
    auto taken = calls_.submit([table = options_.bridge.methods, queue = queueOwner_, log = log_, shared, deliver] {
        auto reply = dispatchCall(*table, *shared, log);
        if (!reply) return;
        queue->post([deliver, reply = std::move(*reply)] { deliver(reply); });
    });
    if (taken == WorkerPool::Taken::Refused)
        if (auto reply = refusedCall(*methods, *shared, kBusyCallText, log_)) deliver(*reply);
}

}  // namespace marlin::core
