// The real program against what a hostile page or a careless desktop can do: frames of another
// origin, odd index documents, links to new windows, a renderer that dies early, SIGHUP.
#include "desktop_test.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;

// The loopback server of the hardening page, on the first free port of 28800-28809: tells the page
// its scenario, serves the frame of another origin and takes the page's reports.
class ScenarioServer {
public:
    explicit ScenarioServer(std::string scenario)
        : scenario_(std::move(scenario)), server_(28800, 28810, [this](const std::string& path) { return answer(path); }) {}
    ~ScenarioServer() { release(); }
    bool listening() const { return server_.listening(); }

    // The scenario script is held back, so the first load cannot complete, until release().
    void hold() { held_ = true; }
    void release() {
        std::lock_guard g(m_);
        held_ = false;
        cv_.notify_all();
    }
    bool waitForScenarioRequest(std::chrono::seconds limit) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] { return scenarioAsked_; });
    }

    // The next report of the given sender ("who"), as its query fields.
    std::optional<PageReportServer::Fields> waitForReport(const std::string& who, std::chrono::seconds limit) {
        return server_.waitForReport(who, limit);
    }

private:
    PageReportServer::Reply answer(const std::string& path) {
        PageReportServer::Reply reply;
        if (path == "/scenario.js") {
            std::unique_lock l(m_);
            scenarioAsked_ = true;
            cv_.notify_all();
            cv_.wait(l, [&] { return !held_; });
            reply.type = "text/javascript";
            reply.body =
                "window.marlinTest = { scenario: '" + scenario_ + "', port: " + std::to_string(server_.port()) + " };\n";
        } else if (path == "/frame.html" || path == "/frame.js") {
            reply.type = path == "/frame.js" ? "text/javascript" : "text/html";
            reply.body = readFile(std::string(MARLIN_HARDENING_REMOTE) + path);
        } else if (path == "/away.html") {
            reply.type = "text/html";
            reply.body = "<!DOCTYPE html><title>away</title><p>another site</p><script>fetch('/report?who=away')</script>\n";
        } else {
            reply.status = 404;
            reply.body.clear();
        }
        return reply;
    }

    std::string scenario_;
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, scenarioAsked_ = false;
    // Last, so it stops answering before the state its answers read goes.
    PageReportServer server_;
};

// A sound server of the test's own with one silent microphone, reached through PULSE_SERVER.
class SoundServer {
public:
    SoundServer() {
        char tmpl[] = "/tmp/marlin-sound-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        socket_ = dir_ + "/native";
        pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                      "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1", "-L",
                      "module-null-source source_name=marlin_microphone", "-L", "module-null-sink sink_name=marlin_speaker"},
                     {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_}, dir_ + "/log.txt");
        if (pid_ > 0 && !waitFor([&] { return fs::exists(socket_); }, 10s)) socket_.clear();
    }
    ~SoundServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_, 5s);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;
    bool running() const { return !socket_.empty(); }
    std::string address() const { return "PULSE_SERVER=unix:" + socket_; }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
};

class Hardening : public WindowTest {
protected:
    Hardening() : WindowTest("marlin-hardening-test") {}
    pid_t start(std::vector<std::string> env = {}) {
        env.push_back("XDG_DATA_HOME=" + home_ + "/data");
        return WindowTest::start(MARLIN_DESK_HARDENING, std::move(env));
    }
};

TEST_F(Hardening, SighupClosesTheProgramLikeAnInterrupt) {
    ScenarioServer server("ready");
    ASSERT_TRUE(server.listening());
    pid_t p = start();
    ASSERT_TRUE(server.waitForReport("ready", 60s)) << errors();
    kill(p, SIGHUP);
    kill(p, SIGHUP);  // only the first one counts
    EXPECT_EQ(waitExit(p, 20s), 0);
    std::erase(running_, p);
    EXPECT_EQ(errors(), "\nCtrl+C detected. Shutting down...\n");
}

}  // namespace

namespace {

TEST_F(Hardening, IndexAnswerBuildsTheSameTreeAsTheStoredDocument) {
    ScenarioServer server("documents");
    ASSERT_TRUE(server.listening());
    pid_t p = start();
    auto report = server.waitForReport("documents", 90s);
    ASSERT_TRUE(report) << errors();
    // The page compares, in the web view itself, the tree of each stored document with the tree of
    // the served one less its two bridge scripts.
    const std::string results = (*report)["results"];
    for (const char* name : {"bom", "comment-first", "xml-declaration", "no-head", "no-html", "noscript-in-head",
                             "plaintext", "head-attributes", "upper-case", "crlf"})
        EXPECT_NE(results.find("\"" + std::string(name) + "\":\"same\""), std::string::npos) << name << ": " << results;
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

TEST_F(Hardening, OnlyThePrivatePageAloneGetsTheMicrophone) {
    SoundServer sound;
    ASSERT_TRUE(sound.running());
    ScenarioServer server("permissions");
    ASSERT_TRUE(server.listening());
    pid_t p = start({sound.address()});
    auto frame = server.waitForReport("frame", 90s);
    ASSERT_TRUE(frame) << errors();
    EXPECT_EQ((*frame)["origin"].rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ((*frame)["mic"], "error:NotAllowedError");
    auto top = server.waitForReport("top", 30s);
    ASSERT_TRUE(top) << errors();
    EXPECT_EQ((*top)["alone"], "granted");  // the page's own request, before the frame came
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

}  // namespace

namespace {

void click(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

TEST_F(Hardening, NewWindowsOpenWebAddressesInTheDefaultBrowserOnly) {
    const std::string opened = home_ + "/opened.txt";
    installFakeBrowser(home_, opened);
    ScenarioServer server("links");
    ASSERT_TRUE(server.listening());
    pid_t p = start();
    ASSERT_TRUE(server.waitForReport("ready", 60s)) << errors();
    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    // The left half of the page is a target=_blank link to a web address, the right half one to a page of its own.
    click(x_->display(), w->x + w->width / 4, w->y + w->height / 2);
    EXPECT_TRUE(waitFor([&] { return readFile(opened) == "https://filing.example.invalid/record?no=1\n"; }, 20s))
        << readFile(opened) << errors();
    click(x_->display(), w->x + 3 * w->width / 4, w->y + w->height / 2);
    EXPECT_TRUE(waitFor(
        [&] {
            return errors().find("a new window was refused for marlin://app.localhost/cases/no-head/") != std::string::npos;
        },
        20s))
        << errors();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(readFile(opened), "https://filing.example.invalid/record?no=1\n");
    EXPECT_EQ(x_->windowsNamed("marlin-desk").size(), 1u);  // never a second window
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

// Share of the window's pixels in the crash page's dark background.
double darkShare(Display* d, const XServer::WindowInfo& w) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), w.x, w.y, static_cast<unsigned>(w.width),
                              static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
    if (!image) return 0;
    long dark = 0, all = 0;
    for (int y = 0; y < w.height; y += 8)
        for (int x = 0; x < w.width; x += 8, ++all) {
            unsigned long px = XGetPixel(image, x, y);
            if (((px >> 16) & 0xff) < 64 && ((px >> 8) & 0xff) < 64 && (px & 0xff) < 64) ++dark;
        }
    XDestroyImage(image);
    return all ? static_cast<double>(dark) / static_cast<double>(all) : 0;
}

// The middle of the first solid white run of 40 pixels: on the crash page, its Reload button.
std::optional<std::pair<int, int>> whiteBlock(Display* d, const XServer::WindowInfo& w) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), w.x, w.y, static_cast<unsigned>(w.width),
                              static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::optional<std::pair<int, int>> found;
    for (int y = 0; y < w.height && !found; ++y) {
        int run = 0;
        for (int x = 0; x < w.width && !found; ++x) {
            run = (XGetPixel(image, x, y) & 0xffffff) == 0xffffff ? run + 1 : 0;
            if (run == 40) found = std::pair{w.x + x - 20, w.y + y + 4};
        }
    }
    XDestroyImage(image);
    return found;
}

TEST_F(Hardening, RendererCrashBeforeTheFirstLoadShowsTheHostsErrorPage) {
    ScenarioServer server("ready");
    ASSERT_TRUE(server.listening());
    server.hold();
    pid_t p = start();
    ASSERT_TRUE(server.waitForScenarioRequest(60s)) << errors();
    for (pid_t c : webProcessesOf(p)) kill(c, SIGKILL);
    auto w = mainWindow(30s);
    ASSERT_TRUE(w);
    // A plain white window before; now mostly the error page's dark background.
    EXPECT_TRUE(waitFor([&] { return darkShare(x_->display(), *w) > 0.5; }, 20s)) << darkShare(x_->display(), *w);
    // Its Reload button loads the page again. On a loaded machine the error page can be drawn
    // again over a blank moment after it first showed, so the button is looked for on the error
    // page as it is shown at each click, and a click that found no page to act on is repeated.
    server.release();
    const auto buttonOnErrorPage = [&] {
        std::optional<std::pair<int, int>> found;
        waitFor(
            [&] {
                if (darkShare(x_->display(), *w) <= 0.5) return false;
                found = whiteBlock(x_->display(), *w);
                return found.has_value();
            },
            20s);
        return found;
    };
    bool reloaded = false;
    for (int attempt = 0; attempt < 3 && !reloaded; ++attempt) {
        auto button = buttonOnErrorPage();
        ASSERT_TRUE(button) << "no Reload button on a shown error page";
        click(x_->display(), button->first, button->second);
        reloaded = server.waitForReport("ready", 15s).has_value();
    }
    EXPECT_TRUE(reloaded) << errors();
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

}  // namespace

namespace {

void pressAltLeft(Display* d, Window w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), left = XKeysymToKeycode(d, XK_Left);
    XTestFakeKeyEvent(d, alt, True, 0);
    XTestFakeKeyEvent(d, left, True, 0);
    XTestFakeKeyEvent(d, left, False, 0);
    XTestFakeKeyEvent(d, alt, False, 0);
    XFlush(d);
}

// A frame of another origin dispatches a pagehide of its own, as if it had gone, then asks for the
// microphone (it has allow=microphone) and, on a click, reads the clipboard.
TEST_F(Hardening, AFrameThatFakesItsGoingGetsNeitherMicrophoneNorClipboard) {
    SoundServer sound;
    ASSERT_TRUE(sound.running());
    ScenarioServer server("fake-pagehide");
    ASSERT_TRUE(server.listening());
    pid_t p = start({sound.address()});
    auto frame = server.waitForReport("frame", 90s);
    ASSERT_TRUE(frame) << errors();
    EXPECT_EQ((*frame)["origin"].rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ((*frame)["mic"], "error:NotAllowedError");
    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    click(x_->display(), w->x + w->width / 2, w->y + w->height / 2);  // the frame fills the window
    auto clip = server.waitForReport("frame-clip", 30s);
    ASSERT_TRUE(clip) << errors();
    EXPECT_EQ((*clip)["clip"], "error:NotAllowedError");
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

// A frame of another origin that came and went leaves the page's own requests refused until the
// top document is replaced; after a new load the page gets both again.
TEST_F(Hardening, AFrameThatCameAndWentLeavesBothRefusedUntilANewLoad) {
    SoundServer sound;
    ASSERT_TRUE(sound.running());
    ScenarioServer server("came-and-went");
    ASSERT_TRUE(server.listening());
    pid_t p = start({sound.address()});
    auto top = server.waitForReport("top", 90s);
    ASSERT_TRUE(top) << errors();
    EXPECT_EQ((*top)["mic"], "error:NotAllowedError");
    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    click(x_->display(), w->x + w->width / 2, w->y + w->height / 2);
    auto clip = server.waitForReport("top-clip", 30s);
    ASSERT_TRUE(clip) << errors();
    EXPECT_EQ((*clip)["clip"], "error:NotAllowedError");

    auto reloaded = server.waitForReport("reloaded", 60s);
    ASSERT_TRUE(reloaded) << errors();
    EXPECT_EQ((*reloaded)["mic"], "granted");
    click(x_->display(), w->x + w->width / 2, w->y + w->height / 2);
    auto clipAfter = server.waitForReport("reloaded-clip", 30s);
    ASSERT_TRUE(clipAfter) << errors();
    EXPECT_EQ((*clipAfter)["clip"].rfind("read:", 0), 0u) << (*clipAfter)["clip"];
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

// A link without a target takes the whole window to another site; Alt+Left brings the page back,
// from the history or, when the history holds no way back, by loading it afresh.
TEST_F(Hardening, AltLeftBringsTheWindowBackToThePage) {
    ScenarioServer server("leave");
    ASSERT_TRUE(server.listening());
    pid_t p = start();
    ASSERT_TRUE(server.waitForReport("page", 60s)) << errors();
    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    Display* d = x_->display();

    click(d, w->x + w->width / 4, w->y + w->height / 2);
    ASSERT_TRUE(server.waitForReport("away", 30s)) << errors();
    pressAltLeft(d, w->id);
    EXPECT_TRUE(server.waitForReport("page", 30s)) << errors();

    click(d, w->x + 3 * w->width / 4, w->y + w->height / 2);
    ASSERT_TRUE(server.waitForReport("away", 30s)) << errors();
    pressAltLeft(d, w->id);
    auto fresh = server.waitForReport("page", 30s);
    ASSERT_TRUE(fresh) << errors();
    EXPECT_EQ((*fresh)["restored"], "false");
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

}  // namespace
