/*
 * Implements the platform layer on GTK 3 and WebKitGTK: the window, the web view and its settings,
 * the private scheme, permission requests, the signal wait and the desktop theme inputs. GTK and
 * WebKit signals become calls on events(), and each is skipped while events() is null. The order
 * of calls matters: the constructor opens the display, createWindow builds window_, createWebView
 * puts view_ into it and keeps context_ and scheme_, and later calls use them. destroyWindow
 * releases all of these. The core works in physical pixels and GTK in logical ones, so sizes and
 * positions are converted through scale().
 */
#include "linux/gtk_platform.hpp"

#include "linux/gl_renderer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace marlin::linux_backend {

using platform::PermissionDecision;
using platform::PermissionKind;
using platform::ProcessFailure;
using platform::Status;
using platform::WebViewSetting;

namespace {


// Answers one request of the private scheme; WebKit objects are touched on the main thread only.
class SchemeResponder final : public platform::LocalResponder {
public:
    // The responder takes its own reference on the request, so the request stays valid until
    // finish, decline or the destructor gives it up. Each of these clears request_, so only the
    // first one answers.
    explicit SchemeResponder(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~SchemeResponder() override {
        if (!request_) return;
        // Never answered (the program is closing): hand the request back on the main thread.
        auto* request = request_;
        // The reference passes to the idle callback. That callback answers with a cancellation
        // error on the default main context and then releases the reference.
        g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* r = static_cast<WebKitURISchemeRequest*>(data);
                GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "not answered");
                webkit_uri_scheme_request_finish_error(r, e);
                g_error_free(e);
                g_object_unref(r);
                return G_SOURCE_REMOVE;
            },
            request);
    }
    SchemeResponder(const SchemeResponder&) = delete;
    SchemeResponder& operator=(const SchemeResponder&) = delete;

    void finish(const core::Answer& a) override {
        if (!request_) return;
        // The body is copied into the bytes, so the Answer may go once finish returns. Its length
        // is also given to the response as the stream size.
        GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : a.headers.joined()) {
            // A Content-Type header, matched without regard to case, also sets the response's
            // content type. Every header, this one included, goes into the header list.
            if (core::equalsIgnoringCase(name, "Content-Type"))
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request_, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        // The request's reference is dropped only after the response is finished. The null mark
        // makes any later finish or decline do nothing.
        g_object_unref(request_);
        request_ = nullptr;
    }

    // Answers with a not-found error. onSchemeRequest refuses a request the same way when there is
    // no events receiver.
    void decline() override {
        if (!request_) return;
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served by this program");
        webkit_uri_scheme_request_finish_error(request_, e);
        g_error_free(e);
        g_object_unref(request_);
        request_ = nullptr;
    }

private:
    WebKitURISchemeRequest* request_;
};

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    core::LocalRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request that reports no method is treated as GET.
    r.method = method ? method : "GET";
    r.url = webkit_uri_scheme_request_get_uri(request);
    // Every header is copied into r.headers through the foreach callback. A request without
    // headers leaves them empty.
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            h,
            +[](const char* name, const char* value, gpointer out) { static_cast<core::Headers*>(out)->add(name, value); },
            &r.headers);
    }
    // The responder is shared so the core can answer later, from whoever holds it. If the last
    // holder lets it go unanswered, the destructor still answers the request.
    auto responder = std::make_shared<SchemeResponder>(request);
    if (self->events())
        self->events()->onLocalRequest(std::move(r), responder);
    else
        responder->decline();
}

// The write end of the signal pipe, for the handler, which has no object to reach. It is set only
// when the constructor made the pipe and is -1 until then.
int gSignalWriteEnd = -1;

// Only writes one 's' byte, because write may be called inside a signal handler. errno is restored
// so the interrupted code sees its own value.
void onSignal(int) {
    int saved = errno;
    char c = 's';
    [[maybe_unused]] ssize_t n = ::write(gSignalWriteEnd, &c, 1);
    errno = saved;
}

gboolean onWake(gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    if (self->events()) self->events()->onUiWake();
    // The source is removed after one run, so each wakeUi call leads to exactly one onUiWake.
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkPlatform::GtkPlatform() {
    // The write end is made non-blocking so the signal handler never blocks when the pipe is full,
    // while the read end stays blocking for waitForSignal. Without a pipe, waitForSignal returns
    // false at once.
    if (pipe2(signalPipe_, O_CLOEXEC) == 0) {
        gSignalWriteEnd = signalPipe_[1];
        fcntl(signalPipe_[1], F_SETFL, fcntl(signalPipe_[1], F_GETFL) | O_NONBLOCK);
    }
    // False when there is no display. createWindow and showErrorBox check this before using GTK.
    displayOpen_ = gtk_init_check(nullptr, nullptr);
}

GtkPlatform::~GtkPlatform() {
    // Descriptors below zero were never opened and are skipped.
    for (int fd : signalPipe_)
        if (fd >= 0) close(fd);
    if (interface_) g_object_unref(interface_);
    if (css_) g_object_unref(css_);
    if (loop_) g_main_loop_unref(loop_);
}

Status GtkPlatform::declareDpiAware() {
    // GDK scales every window by its monitor's factor already.
    return std::nullopt;
}

std::optional<std::string> GtkPlatform::executableName() {
    char buf[PATH_MAX];
    // One byte is held back. The string is bounded by n, since readlink writes no terminator.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    // Keeps what follows the last slash, so "/usr/bin/app" gives "app". With no slash, npos plus
    // one is zero and the whole path is kept.
    return path.substr(path.rfind('/') + 1);
}

std::optional<std::string> GtkPlatform::environment(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> GtkPlatform::passwordDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no limit, 16384 bytes are tried first.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Each ERANGE doubles the buffer (16384, 32768 and so on) and stops once it reaches 1 MiB. Any
    // other failure leaves found null.
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // No entry, or an empty home directory, gives no value.
    if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

void GtkPlatform::clearEnvironment(std::string_view name) { unsetenv(std::string(name).c_str()); }

void GtkPlatform::writeStandardError(std::string_view text) {
    // Writes again until all the text is out, since one write may take only part of it. An error
    // or a zero-byte write drops the rest.
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// _exit runs no atexit handlers and does not flush stdio buffers.
void GtkPlatform::exitNow(int code) { _exit(code); }

// g_idle_add_full may be called from any thread, and onWake then runs on the default main context.
void GtkPlatform::wakeUi() { g_idle_add_full(G_PRIORITY_DEFAULT, onWake, this, nullptr); }

void GtkPlatform::runLoop() {
    // Whichever of runLoop and quitLoop runs first makes the loop, so both use the same one.
    if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
}

void GtkPlatform::quitLoop() {
    if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_quit(loop_);
}

bool GtkPlatform::waitForSignal() {
    if (signalPipe_[0] < 0) return false;
    // Any thread may take the signal; the handler only writes a byte for this worker.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, system calls the signal interrupts elsewhere resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    // The terminal closing (SIGHUP) ends the program the same orderly way.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    for (;;) {
        char c = 0;
        ssize_t n = ::read(signalPipe_[0], &c, 1);
        // An 's' from onSignal means a signal arrived. A 'c' from cancelSignalWait gives false, as
        // do end of file and any read error other than EINTR.
        if (n == 1) return c == 's';
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void GtkPlatform::cancelSignalWait() {
    if (signalPipe_[1] >= 0) {
        char c = 'c';
        [[maybe_unused]] ssize_t n = ::write(signalPipe_[1], &c, 1);
    }
}

// Returns the monitor of the realised window. Before the window exists or is realised, it returns
// the primary monitor, or the first monitor when there is no primary.
GdkMonitor* GtkPlatform::monitor() const {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return nullptr;
    if (window_ && gtk_widget_get_window(window_))
        return gdk_display_get_monitor_at_window(d, gtk_widget_get_window(window_));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    return m ? m : gdk_display_get_monitor(d, 0);
}

int GtkPlatform::scale() const {
    GdkMonitor* m = monitor();
    int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    // No monitor, or a factor of zero or less, counts as 1, so callers can always divide by the
    // result.
    return s > 0 ? s : 1;
}

Status GtkPlatform::createWindow(const core::Options& o) {
    // Needs the display opened by the constructor.
    if (!displayOpen_) return core::Error{"cannot open the display"};
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), o.resizable);
    core::Color bg = o.background.value_or(core::kWhite);
    css_ = gtk_css_provider_new();
    // Only the r, g and b of the colour reach the CSS; alpha is left out. core::kWhite is used
    // when no background is configured.
    std::string css = "window { background-color: rgb(" + std::to_string(bg.r) + "," + std::to_string(bg.g) + "," +
                      std::to_string(bg.b) + "); }";
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         auto* self = static_cast<GtkPlatform*>(d);
                         if (self->events()) self->events()->onCloseRequested();
                         return TRUE;  // the close path decides; the window is destroyed after the loop
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer d) {
                         auto* self = static_cast<GtkPlatform*>(d);
                         if (gtk_window_is_active(GTK_WINDOW(w)) && self->events()) self->events()->onActivated();
                     }),
                     this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
                         auto* self = static_cast<GtkPlatform*>(d);
                         if (self->events()) self->events()->onScaleChanged();
                     }),
                     this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
                         auto* self = static_cast<GtkPlatform*>(d);
                         if (!self->events()) return FALSE;
                         // onKeyPressed always runs first. The back-key check runs whether or not
                         // it handled the key, and either one handling it keeps the key from the
                         // web view.
                         bool handled = self->events()->onKeyPressed(e->keyval, e->state);
                         // Seen here, before the web view: no page can keep the back key from the host.
                         bool alt = (e->state & gtk_accelerator_get_default_mod_mask()) == GDK_MOD1_MASK;
                         // Alt must be the only default modifier held. Alt+Left and Alt+keypad
                         // Left count, but Alt+Shift+Left does not, since Shift stays in the
                         // masked state.
                         if (alt && (e->keyval == GDK_KEY_Left || e->keyval == GDK_KEY_KP_Left))
                             handled = self->events()->onBackKey() || handled;
                         return handled;
                     }),
                     this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
                         auto* self = static_cast<GtkPlatform*>(d);
                         if (self->events()) self->events()->onKeyReleased(e->keyval);
                         // Returns FALSE, so key releases always go on to the web view.
                         return FALSE;
                     }),
                     this);

    // The desktop's colour preference and high-contrast theme both re-apply the title-bar theme.
    auto themeChanged = +[](GObject*, GParamSpec*, gpointer d) {
        auto* self = static_cast<GtkPlatform*>(d);
        if (self->events()) self->events()->onThemeSettingChanged();
    };
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(themeChanged), this);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The schema and its key are checked first, because g_settings_new on a schema that is not
    // installed aborts the program. Without them interface_ stays null and themeInputs reports no
    // dark preference.
    if (GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr) {
        if (g_settings_schema_has_key(schema, "color-scheme")) {
            interface_ = g_settings_new("org.gnome.desktop.interface");
            g_signal_connect(interface_, "changed::color-scheme", G_CALLBACK(+[](GSettings*, char*, gpointer d) {
                                 auto* self = static_cast<GtkPlatform*>(d);
                                 if (self->events()) self->events()->onThemeSettingChanged();
                             }),
                             this);
        }
        g_settings_schema_unref(schema);
    }
    return std::nullopt;
}

// 96 dots per inch per unit of scale, so a scale of 2 gives 192.
int GtkPlatform::windowDpi() { return 96 * scale(); }

core::Rect GtkPlatform::workArea() {
    GdkMonitor* m = monitor();
    // With no monitor, a fixed 1024 by 768 area at the origin is returned.
    if (!m) return {0, 0, 1024, 768};
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    int s = scale();
    // Returns edges in physical pixels, not a width and height. A work area at (0, 27) of 1920 by
    // 1053 at scale 2 gives {0, 54, 3840, 2160}.
    return {r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s};
}

void GtkPlatform::setWindowSize(core::Size p) {
    int s = scale();
    // Physical pixels become logical by integer division, so at scale 2 a width of 1501 becomes
    // 750. The default size applies to a window not yet shown, and resize to one already shown.
    gtk_window_set_default_size(GTK_WINDOW(window_), p.width / s, p.height / s);
    gtk_window_resize(GTK_WINDOW(window_), p.width / s, p.height / s);
}

void GtkPlatform::setMinimumSize(core::Size p) {
    int s = scale();
    GdkGeometry g{};
    g.min_width = p.width / s;
    g.min_height = p.height / s;
    // Only the minimum size is set; the mask makes GTK ignore the other fields of the geometry.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
}

void GtkPlatform::moveWindow(core::Point p) {
    int s = scale();
    // Positions are divided by the scale too, so at scale 2 an x of 101 becomes 50.
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
}

core::ThemeInputs GtkPlatform::themeInputs() {
    core::ThemeInputs in;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, nullptr);
    // High contrast means any theme whose name contains HighContrast. Theming is reported as
    // supported in every case.
    in.highContrast = theme && std::strstr(theme, "HighContrast");
    g_free(theme);
    in.themingSupported = true;
    if (interface_) {
        gchar* scheme = g_settings_get_string(interface_, "color-scheme");
        // Dark is preferred only when the color-scheme key exists and reads prefer-dark.
        in.prefersDark = scheme && std::strcmp(scheme, "prefer-dark") == 0;
        g_free(scheme);
    }
    return in;
}

void GtkPlatform::applyTitleBarTheme(bool dark) {
    // This sets a process-wide GTK setting, so every GTK window of the program follows it, not
    // only the title bar.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void GtkPlatform::showWindow() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

bool GtkPlatform::isMinimised() {
    GdkWindow* w = gtk_widget_get_window(window_);
    // False before the window is realised.
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}

void GtkPlatform::restoreWindow() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
}

void GtkPlatform::bringToFront() { gtk_window_present(GTK_WINDOW(window_)); }

void GtkPlatform::focusWindow() {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkPlatform::hideWindow() {
    if (!window_) return;
    gtk_widget_hide(window_);
    // The unmap goes to the display server now, not at the loop's next turn.
    if (GdkDisplay* d = gtk_widget_get_display(window_)) gdk_display_flush(d);
}

void GtkPlatform::destroyWindow() {
    // Destroying the window also destroys view_, its child, and only then are the context and data
    // manager released. Every pointer is cleared, so a second call does nothing.
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    if (context_) g_object_unref(context_);
    if (dataManager_) g_object_unref(dataManager_);
    context_ = nullptr;
    dataManager_ = nullptr;
}

void GtkPlatform::showErrorBox(std::string_view title, std::string_view text) {
    if (!displayOpen_) return;  // no desktop to show it on; the fatal line still follows
    std::string t(text);
    // The text goes through a %s format, so any percent signs in it print as they are.
    // gtk_dialog_run blocks in a nested loop until the box is dismissed.
    GtkWidget* box = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(title).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

Status GtkPlatform::openInDefaultBrowser(std::string_view uri) {
    GError* e = nullptr;
    if (gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, std::string(uri).c_str(), GDK_CURRENT_TIME, &e))
        return std::nullopt;
    // The GLib message is read before the error is freed. When there is no error object, a fixed
    // message is used.
    core::Error error{e ? e->message : "the default browser could not be started"};
    if (e) g_error_free(e);
    return error;
}

std::optional<std::string> GtkPlatform::linkedRuntimeVersion() {
    // The library loaded at run time, which may be older than the headers the program was built with.
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

Status GtkPlatform::createWebView(const platform::WebViewConfig& config) {
    // Kept for serveScheme, which registers it on the context made here. This needs window_ from
    // createWindow, since the view is added to it. An early error return leaves whatever was
    // already made for destroyWindow to release.
    scheme_ = config.scheme;
    // Fixed folders, so local storage and the database outlive each run.
    dataManager_ = webkit_website_data_manager_new("base-data-directory", config.dataFolder.c_str(), "base-cache-directory",
                                                   config.cacheFolder.c_str(), nullptr);
    if (!dataManager_) return core::Error{"Creating the web view's profile failed"};
    context_ = webkit_web_context_new_with_website_data_manager(dataManager_);
    if (!context_) return core::Error{"Creating the web view's context failed"};
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    if (!view_) return core::Error{"Creating the web view failed"};
    // The page records speech; WebKitGTK has capture off unless asked for.
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view_), TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         auto* self = static_cast<GtkPlatform*>(d);
                         // Only the finished stage of a load is reported.
                         if (e == WEBKIT_LOAD_FINISHED && self->events()) self->events()->onNavigationCompleted();
                     }),
                     this);
    g_signal_connect(
        view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer d) {
            auto* self = static_cast<GtkPlatform*>(d);
            if (!self->events()) return;
            ProcessFailure kind =
                r == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? ProcessFailure::Other : ProcessFailure::RenderProcessExited;
            self->events()->onProcessFailed(kind, {});
        }),
        this);
    // A new window never becomes a second web view; the core decides where its address goes.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer d) -> GtkWidget* {
                         auto* self = static_cast<GtkPlatform*>(d);
                         WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                         const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                         if (self->events()) self->events()->onNewWindowRequested(uri ? uri : "");
                         // Returning null means WebKit opens no new view.
                         return nullptr;
                     }),
                     this);
    // Returning TRUE suppresses the menu, so a menu appears only while contextMenus() is true, a
    // flag applySetting sets.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer d) -> gboolean { return !static_cast<GtkPlatform*>(d)->contextMenus(); }),
                     this);
    return std::nullopt;
}

std::string GtkPlatform::defaultUserAgent() {
    // Needs view_ from createWebView, as do the web view calls that follow.
    const char* ua = webkit_settings_get_user_agent(webkit_web_view_get_settings(view_));
    return ua ? ua : "";
}

Status GtkPlatform::setUserAgent(std::string_view ua) {
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), std::string(ua).c_str());
    return std::nullopt;
}

Status GtkPlatform::applySetting(WebViewSetting setting, bool enabled) {
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    switch (setting) {
    case WebViewSetting::SwipeNavigation: webkit_settings_set_enable_back_forward_navigation_gestures(s, enabled); break;
    // The value is only recorded here; the context-menu handler reads it on each request.
    case WebViewSetting::DefaultContextMenus: contextMenus_ = enabled; break;
    case WebViewSetting::DevTools: webkit_settings_set_enable_developer_extras(s, enabled); break;
    // WebKitGTK has no zoom shortcuts, status bar or browser shortcut keys of its own, and keeps
    // touch pinch zoom on: nothing to switch.
    case WebViewSetting::ZoomControl:
    case WebViewSetting::PinchZoom:
    case WebViewSetting::StatusBar:
    case WebViewSetting::BrowserAcceleratorKeys: break;
    }
    return std::nullopt;
}

Status GtkPlatform::setWebViewBackground(core::Color c) {
    // Each 0–255 channel becomes 0.0–1.0, so 128 gives about 0.502.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return std::nullopt;
}

Status GtkPlatform::setWebViewVisible(bool visible) {
    gtk_widget_set_visible(GTK_WIDGET(view_), visible);
    return std::nullopt;
}

Status GtkPlatform::enablePermissionPolicy() {
    // The grant depends on every frame's origin, so they are watched from the first document on.
    if (!frames_.watch(view_, [this](std::string_view report) {
            if (events_) events_->onFrameReport(report);
        }))
        return core::Error{"Watching the web view's frames failed"};
    g_signal_connect(
        view_, "permission-request",
        G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* req, gpointer d) -> gboolean {
            auto* self = static_cast<GtkPlatform*>(d);
            PermissionKind kind = PermissionKind::Other;
            if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
                auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
                bool video = webkit_user_media_permission_is_for_video_device(m);
                bool audio = webkit_user_media_permission_is_for_audio_device(m);
                // A request for both camera and microphone is classed as Camera. A media request
                // for neither is Other.
                kind = video ? PermissionKind::Camera : audio ? PermissionKind::Microphone : PermissionKind::Other;
            } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(req)) {
                kind = PermissionKind::ClipboardRead;
            } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(req)) {
                kind = PermissionKind::Geolocation;
            } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
                kind = PermissionKind::Notifications;
            }
            const char* uri = webkit_web_view_get_uri(view);
            // The address given is the view's top document. Any answer but Allow, or no receiver
            // at all, leaves the request to WebKit's default handling.
            if (!self->events() || self->events()->onPermissionRequested(uri ? uri : "", kind) != PermissionDecision::Allow)
                return FALSE;  // the web view's own handling
            webkit_permission_request_allow(req);
            return TRUE;
        }),
        this);
    return std::nullopt;
}

Status GtkPlatform::serveScheme() {
    // Uses context_ and scheme_ from createWebView. onSchemeRequest gets this object as its data.
    webkit_web_context_register_uri_scheme(context_, scheme_.c_str(), onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure (microphone, clipboard) and CORS-enabled; registering it as local would break
    // same-origin fetches and Workers.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_.c_str());
    return std::nullopt;
}

Status GtkPlatform::navigate(std::string_view url) {
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return std::nullopt;
}

std::vector<std::string> GtkPlatform::backHistory() {
    std::vector<std::string> out;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    for (int i = 1;; ++i) {
        // Entry -1 is the page before the current one. The walk goes further back until no entry
        // is found, so out[0] is the most recent page.
        WebKitBackForwardListItem* item = list ? webkit_back_forward_list_get_nth_item(list, -i) : nullptr;
        if (!item) break;
        const char* uri = webkit_back_forward_list_item_get_uri(item);
        out.emplace_back(uri ? uri : "");
    }
    return out;
}

Status GtkPlatform::goBack(std::size_t steps) {
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    WebKitBackForwardListItem* item =
        list ? webkit_back_forward_list_get_nth_item(list, -static_cast<gint>(steps)) : nullptr;
    if (!item) return core::Error{"the history has no such entry"};
    webkit_web_view_go_to_back_forward_list_item(view_, item);
    return std::nullopt;
}

std::optional<std::string> GtkPlatform::glRenderer() { return surfacelessGlRenderer(); }

Status GtkPlatform::setHardwareAcceleration(bool allowed) {
    // This only ever switches acceleration off; true leaves WebKit's policy as it is.
    if (!allowed)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return std::nullopt;
}

Status GtkPlatform::showHostPage(std::string_view html, std::string_view baseUri) {
    std::string uri(baseUri);
    // Shown in place of the page at that address, so reloading loads the page itself again.
    webkit_web_view_load_alternate_html(view_, std::string(html).c_str(), uri.c_str(), uri.c_str());
    return std::nullopt;
}

}  // namespace marlin::linux_backend
