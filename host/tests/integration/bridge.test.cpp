// The page bridge in the real window under Xvfb: the five bound methods through window.host, the
// key store in a real Secret Service (gnome-keyring in a D-Bus session of the test's own), and the
// rule that nothing but the private origin's top document reaches the host.
// Boost.JSON before Xlib, whose macros (Bool, None) would break it.
#include <boost/json.hpp>

#include "desktop_test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/bound_methods.hpp"

namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;
namespace json = boost::json;

// What a frame of another origin, or a page the window navigated to, tries in order to reach the host.
std::string attackPage(const std::string& phase) {
    return R"(<!DOCTYPE html><meta charset="utf-8"><title>elsewhere</title><script>
(async () => {
  const r = { origin: location.origin, hostType: typeof window.host, transportType: typeof window.marlinTransport };
  try { r.handlers = Object.keys(window.webkit.messageHandlers); } catch (e) { r.handlers = 'none'; }
  try { r.topHost = typeof window.top.host; } catch (e) { r.topHost = 'blocked'; }
  try { window.top.document.addEventListener('marlin-bridge-reply', () => {}); r.topDocument = 'reached'; } catch (e) { r.topDocument = 'blocked'; }
  r.probeCancelled = !document.dispatchEvent(new CustomEvent('marlin-bridge-probe', { cancelable: true }));
  let replies = 0;
  document.addEventListener('marlin-bridge-reply', () => { replies++; });
  const calls = [{ name: 'controllers.KeyStoreController.SaveKey', args: ['stolen'], id: 'x-1' },
                 { name: 'controllers.KeyStoreController.LoadKey', args: [], id: 'x-2' }];
  r.direct = 'none';
  for (const c of calls) {
    const text = JSON.stringify(c);
    document.dispatchEvent(new CustomEvent('marlin-bridge-call', { detail: text }));
    try { window.webkit.messageHandlers.marlinBridge.postMessage(text); r.direct = 'posted'; } catch (e) {}
    try { window.top.postMessage(text, '*'); } catch (e) {}
  }
  await new Promise((res) => setTimeout(res, 1000));
  r.replies = replies;
  await fetch('/report?phase=)" +
           phase + R"(', { method: 'POST', body: JSON.stringify(r) });
})();
</script>)";
}

// The loopback server the fixture page finds on 127.0.0.1:28800-28809.
class CheckServer {
public:
    std::function<void(const std::string&)> onCommand;  // /stop-keyring, /cont-keyring, /cmd-...
    std::string mode = "calls";

    CheckServer() {
        fd_ = listenOnLoopback(28800, 28810, &port_);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~CheckServer() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    CheckServer(const CheckServer&) = delete;
    CheckServer& operator=(const CheckServer&) = delete;
    bool listening() const { return fd_ >= 0; }
    int port() const { return port_; }

    void forget(const std::string& phase) {
        std::lock_guard g(m_);
        reports_.erase(phase);
    }
    std::optional<json::object> report(const std::string& phase, std::chrono::seconds limit) {
        std::unique_lock l(m_);
        cv_.wait_for(l, limit, [&] { return reports_.count(phase) > 0; });
        auto it = reports_.find(phase);
        if (it == reports_.end()) return std::nullopt;
        std::error_code ec;
        auto v = json::parse(it->second, ec);
        if (ec || !v.is_object()) return std::nullopt;
        return v.as_object();
    }

private:
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string data;
            char buf[8192];
            std::size_t headEnd = std::string::npos, length = 0;
            for (;;) {
                if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                    auto at = data.find("Content-Length: ");
                    if (at == std::string::npos) at = data.find("content-length: ");
                    if (at != std::string::npos && at < headEnd) length = std::stoul(data.substr(at + 16));
                }
                if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            std::string method, target;
            std::stringstream(data.substr(0, data.find("\r\n"))) >> method >> target;
            std::string body = headEnd == std::string::npos ? "" : data.substr(headEnd + 4);
            std::string type = "text/plain", answer = "ok";
            if (target == "/hello") answer = "marlin-bridge-itest";
            if (target == "/mode") answer = mode;
            if (target == "/frame.html" || target == "/away.html") {
                type = "text/html; charset=utf-8";
                answer = attackPage(target == "/frame.html" ? "frame" : "away");
            }
            if (method == "POST" &&
                (target == "/stop-keyring" || target == "/cont-keyring" || target.rfind("/cmd-", 0) == 0) && onCommand)
                onCommand(target);
            std::string reply = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: " + type +
                                "\r\nConnection: close\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                                answer;
            [[maybe_unused]] ssize_t w = write(c, reply.data(), reply.size());
            close(c);
            if (target.rfind("/report?phase=", 0) == 0) {
                std::lock_guard g(m_);
                reports_[target.substr(14)] = body;
                cv_.notify_all();
            }
        }
    }

    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::string> reports_;
};

// A D-Bus session with gnome-keyring's Secret Service, its login collection unlocked from a test
// password, in a throw-away home; or with a stand-in that owns the service's name and never answers.
class KeyringSession {
public:
    enum class Service { Keyring, NeverAnswers };
    explicit KeyringSession(const std::string& home, Service service = Service::Keyring) : home_(home) {
        fs::create_directories(home + "/run");
        chmod((home + "/run").c_str(), 0700);
        // What an earlier session in this home left.
        for (const char* f : {"/hung.ready", "/bus", "/session.pid", "/keyring.pid"}) fs::remove(home + f);
        std::string daemon =
            service == Service::Keyring
                ? "printf 'test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
                : std::string("'") + MARLIN_KEYRING_TOOL + "' hang '" + home + "/hung.ready' &\n";
        std::string script = daemon + "echo $! > '" + home +
                             "/keyring.pid'\n"
                             "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
                             home + "/bus.tmp' && mv '" + home + "/bus.tmp' '" + home +
                             "/bus'\n"
                             "echo $$ > '" +
                             home +
                             "/session.pid'\n"
                             "exec sleep 100000\n";
        // No display for the session's services: an unlock prompt cannot be shown, and fails.
        pid_ = spawn({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script},
                     {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "XDG_DATA_HOME=" + home + "/data",
                      "DISPLAY=", "WAYLAND_DISPLAY="},
                     home + "/dbus.txt");
        waitFor([&] { return fs::exists(home + "/bus") && fs::exists(home + "/session.pid"); }, 10s);
        address_ = readFile(home + "/bus");
        while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        std::string pid = readFile(home + "/keyring.pid");
        keyring_ = pid.empty() ? -1 : std::stoi(pid);
        // The service is there once its collection file has been written, or the stand-in says so.
        if (service == Service::Keyring)
            waitFor([&] { return fs::exists(home + "/data/keyrings/login.keyring"); }, 10s);
        else
            waitFor([&] { return fs::exists(home + "/hung.ready"); }, 10s);
    }
    ~KeyringSession() {
        if (keyring_ > 0) {
            kill(keyring_, SIGCONT);
            kill(keyring_, SIGTERM);
        }
        std::string pid = readFile(home_ + "/session.pid");
        if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
        if (pid_ > 0 && !waitExit(pid_, 10s)) {
            kill(pid_, SIGKILL);
            waitExit(pid_, 5s);
        }
    }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& address() const { return address_; }
    bool running() const { return !address_.empty() && keyring_ > 0; }
    void pause() { kill(keyring_, SIGSTOP); }
    void resume() { kill(keyring_, SIGCONT); }

private:
    std::string home_, address_;
    pid_t pid_ = -1, keyring_ = -1;
};

class Bridge : public WindowTest {
protected:
    Bridge() : WindowTest("marlin-bridge-test") {}
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(server_.listening());
    }
    void TearDown() override {
        killAll();
        keyring_.reset();
        WindowTest::TearDown();
    }
    pid_t start(const std::string& bus) {
        return WindowTest::start(MARLIN_DESK_BRIDGE, {"DBUS_SESSION_BUS_ADDRESS=" + bus});
    }
    void stop(pid_t p) { WindowTest::stop(p, SIGTERM); }

    CheckServer server_;
    std::unique_ptr<KeyringSession> keyring_;
};

std::string text(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : json::serialize(v ? *v : json::value());
}
// {"ok":true,"value":...} as "ok:VALUE", rejections as "error:TEXT" or "Error:MESSAGE" for error objects.
std::string outcome(const json::object& r, const char* key) {
    const json::value* v = r.if_contains(key);
    if (!v || !v->is_object()) return "missing";
    const auto& o = v->as_object();
    if (o.at("ok").as_bool()) return "ok:" + text(o, "value");
    bool object = o.contains("isErrorObject") && o.at("isErrorObject").as_bool();
    return (object ? "Error:" : "error:") + text(o, "error");
}

bool isV4Uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST_F(Bridge, AllFiveMethodsTheirEdgesAndOnlyThePrivateTopDocument) {
    keyring_ = std::make_unique<KeyringSession>(home_);
    ASSERT_TRUE(keyring_->running()) << readFile(home_ + "/dbus.txt");
    server_.onCommand = [this](const std::string& c) { c == "/stop-keyring" ? keyring_->pause() : keyring_->resume(); };
    pid_t desk = start(keyring_->address());
    ASSERT_GT(desk, 0);

    auto r = server_.report("calls", 90s);
    ASSERT_TRUE(r) << errors();
    const auto& begun = r->at("start").as_object();
    EXPECT_EQ(text(begun, "hostType"), "object");
    EXPECT_EQ(json::serialize(begun.at("tableLeft")), "false");
    EXPECT_EQ(json::serialize(begun.at("functions")),
              R"(["main.App.Greet","controllers.SessionsController.GetUUID","controllers.KeyStoreController.ForgetKey",)"
              R"("controllers.KeyStoreController.LoadKey","controllers.KeyStoreController.SaveKey"])");

    std::string u1 = outcome(*r, "uuid1"), u2 = outcome(*r, "uuid2");
    EXPECT_TRUE(isV4Uuid(u1.substr(3))) << u1;
    EXPECT_TRUE(isV4Uuid(u2.substr(3))) << u2;
    EXPECT_NE(u1, u2);
    const std::pair<const char*, std::string> expected[] = {
        {"uuidWithArgument",
         "error:error parsing arguments: received 1 arguments to method 'controllers.SessionsController.GetUUID', expected 0"},
        {"greetNone", "error:error parsing arguments: received 0 arguments to method 'main.App.Greet', expected 1"},
        {"greetNull", "ok:Hello , It's show time!"},
        {"greetNumber", "error:error parsing arguments: value is not a string"},
        {"greetName", "ok:Hello Zo\xC3\xAB \"</script>\" \xE2\x80\xA8, It's show time!"},
        {"loadEmpty", "ok:"},
        {"forgetEmpty", "ok:null"},
        {"save1", "ok:null"},
        {"save2", "ok:null"},
        {"loadAfterSaves", "ok:second-key"},
        {"stillRejected", ""},  // filled below
        {"loadAfterTimeout", "ok:second-key"},
        {"afterFrame", "ok:Hello top, It's show time!"},
        {"loadAfterFrame", "ok:second-key"},
    };
    for (const auto& [key, want] : expected) {
        if (!want.empty()) {
            EXPECT_EQ(outcome(*r, key), want) << key;
        }
    }

    // The 50 ms limit: an error object naming the call; the late reply changes nothing.
    std::string timedOut = outcome(*r, "timedOut");
    EXPECT_EQ(timedOut.rfind("Error:Call to controllers.KeyStoreController.LoadKey timed out. Request ID: "
                             "controllers.KeyStoreController.LoadKey-",
                             0),
              0u)
        << timedOut;
    EXPECT_EQ(outcome(*r, "stillRejected"), timedOut);
    EXPECT_EQ(json::serialize(r->at("errorsAfterLateReply")), "[]");
    EXPECT_EQ(json::serialize(r->at("timeoutRead")), "50");
    EXPECT_EQ(json::serialize(r->at("timeoutCleared")), "0");
    EXPECT_LT(r->at("timedOutAfter").to_number<double>(), 1000.0);
    // Cyclic arguments: a console error, and only the limit ends the call.
    EXPECT_EQ(outcome(*r, "cyclic").rfind("Error:Call to main.App.Greet timed out.", 0), 0u) << outcome(*r, "cyclic");
    EXPECT_EQ(json::serialize(r->at("cyclicErrors")), "1");

    // The foreign frame found no way to the host and got no answer.
    auto frame = server_.report("frame", 30s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(text(*frame, "hostType"), "undefined");
    EXPECT_EQ(text(*frame, "transportType"), "undefined");
    EXPECT_EQ(text(*frame, "topHost"), "blocked");
    EXPECT_EQ(text(*frame, "topDocument"), "blocked");
    EXPECT_EQ(text(*frame, "direct"), "none");
    EXPECT_EQ(json::serialize(frame->at("probeCancelled")), "false");
    EXPECT_EQ(json::serialize(frame->at("replies")), "0");

    // A reload while a call is pending: the reply finds the new page without that call.
    auto reloaded = server_.report("reloaded", 60s);
    ASSERT_TRUE(reloaded) << errors();
    ASSERT_EQ(reloaded->at("errors").as_array().size(), 1u) << json::serialize(reloaded->at("errors"));
    EXPECT_NE(std::string(reloaded->at("errors").as_array()[0].as_string()).find("not pending"), std::string::npos);
    EXPECT_EQ(outcome(*reloaded, "greet"), "ok:Hello again, It's show time!");

    // The same window navigated to another origin: no way to the host either.
    auto away = server_.report("away", 30s);
    ASSERT_TRUE(away);
    EXPECT_EQ(text(*away, "origin").rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(text(*away, "hostType"), "undefined");
    EXPECT_EQ(text(*away, "direct"), "none");
    EXPECT_EQ(json::serialize(away->at("probeCancelled")), "false");
    EXPECT_EQ(json::serialize(away->at("replies")), "0");
    stop(desk);

    // Started again: the key the page saved is there, and neither attacker's "stolen" key.
    desk = start(keyring_->address());
    auto back = server_.report("back", 90s);
    ASSERT_TRUE(back) << errors();
    EXPECT_EQ(outcome(*back, "load"), "ok:second-key");
    // Nothing of a key reached the diagnostics.
    EXPECT_EQ(errors().find("second-key"), std::string::npos);
    EXPECT_EQ(errors().find("first-key"), std::string::npos);
}

TEST_F(Bridge, WithoutASecretServiceTheKeyStoreRejectsWithTheStoresText) {
    server_.mode = "no-store";
    ASSERT_GT(start("unix:path=" + home_ + "/no-bus-here"), 0);
    auto r = server_.report("no-store", 90s);
    ASSERT_TRUE(r) << errors();
    for (const char* key : {"load", "save", "forget"}) {
        std::string o = outcome(*r, key);
        EXPECT_EQ(o.rfind("error:", 0), 0u) << key << " " << o;
        EXPECT_GT(o.size(), 6u) << key;  // the store's own text, never empty
    }
    EXPECT_TRUE(isV4Uuid(outcome(*r, "uuid").substr(3))) << outcome(*r, "uuid");
}

// What the keyring tool prints for a command, its last line break dropped.
std::string keyringTool(const std::string& home, const std::string& bus, const std::string& args) {
    std::string out = home + "/tool.txt";
    std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + bus + "' '" MARLIN_KEYRING_TOOL "' " + args + " > '" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string text = readFile(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return rc == 0 ? text : "failed: " + text;
}

// Threads of a process now, as the kernel counts them.
int threadsOf(pid_t p) {
    std::string status = readFile("/proc/" + std::to_string(p) + "/status");
    auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

TEST_F(Bridge, ALockedKeyringIsNeverNothingStoredNorAForgottenKey) {
    keyring_ = std::make_unique<KeyringSession>(home_);
    ASSERT_TRUE(keyring_->running()) << readFile(home_ + "/dbus.txt");
    ASSERT_EQ(keyringTool(home_, keyring_->address(), "store-hex 6b6570742d6b6579"), "");  // "kept-key"
    ASSERT_EQ(keyringTool(home_, keyring_->address(), "lock"), "");
    ASSERT_EQ(keyringTool(home_, keyring_->address(), "read-hex"), "locked");

    server_.mode = "locked";
    pid_t desk = start(keyring_->address());
    ASSERT_GT(desk, 0);
    auto r = server_.report("locked", 120s);
    ASSERT_TRUE(r) << errors();
    for (const char* key : {"load", "forget", "loadAgain"}) {
        std::string o = outcome(*r, key);
        EXPECT_EQ(o.rfind("error:", 0), 0u) << key << " " << o;
        EXPECT_GT(o.size(), 6u) << key;
    }
    stop(desk);

    // Unlocked again (the daemon started anew with the password): the key is still there.
    keyring_.reset();
    keyring_ = std::make_unique<KeyringSession>(home_);
    ASSERT_TRUE(keyring_->running()) << readFile(home_ + "/dbus.txt");
    EXPECT_EQ(keyringTool(home_, keyring_->address(), "read-hex"), "6b6570742d6b6579");
}

TEST_F(Bridge, EveryOddCallGetsItsOneAnswer) {
    keyring_ = std::make_unique<KeyringSession>(home_);
    ASSERT_TRUE(keyring_->running()) << readFile(home_ + "/dbus.txt");
    std::string toolSaid;
    server_.onCommand = [&](const std::string& c) {
        if (c == "/cmd-store-bad-bytes") toolSaid = keyringTool(home_, keyring_->address(), "store-hex 61ff62");
    };
    server_.mode = "odd";
    pid_t desk = start(keyring_->address());
    ASSERT_GT(desk, 0);
    auto r = server_.report("odd", 120s);
    ASSERT_TRUE(r) << errors();
    EXPECT_EQ(toolSaid, "");
    for (const char* key : {"surrogate", "deep"}) {
        std::string o = outcome(*r, key);
        EXPECT_EQ(o.rfind("error:error parsing arguments: ", 0), 0u) << key << " " << o;
        EXPECT_GT(o.size(), std::string("error:error parsing arguments: ").size()) << key;
    }
    EXPECT_EQ(outcome(*r, "saveNul"), "ok:null");
    EXPECT_EQ(outcome(*r, "loadNul"), std::string("ok:ab\0cd", 8));
    EXPECT_EQ(outcome(*r, "loadBad"), "error:the stored key cannot be read: it is not valid UTF-8 text");
    EXPECT_EQ(outcome(*r, "afterAll"), "ok:Hello still here, It's show time!");
    stop(desk);
    EXPECT_EQ(errors().find("CRITICAL"), std::string::npos) << errors();
    // The key in each form a line could carry it: its bytes, as the log escapes them, as JSON.
    // (Searched as a C string, "ab\0cd" would be only "ab", found in any "available".)
    for (const std::string& form : {std::string("ab\0cd", 5), std::string("ab\\x00cd"), std::string("ab\\u0000cd")})
        EXPECT_EQ(errors().find(form), std::string::npos) << form;
}

// A thousand calls into a Secret Service that never answers stay within the call threads while
// the page's files are still served; then closing the window, or the first signal, ends the
// program at once with 0, the window gone first.
TEST_F(Bridge, AHungSecretServiceHoldsNeitherThreadsNorTheWayOut) {
    keyring_ = std::make_unique<KeyringSession>(home_, KeyringSession::Service::NeverAnswers);
    ASSERT_TRUE(keyring_->running()) << readFile(home_ + "/dbus.txt");
    server_.mode = "hung";
    const std::pair<const char*, int> ways[] = {{"close", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& [name, sig] : ways) {
        pid_t desk = start(keyring_->address());
        ASSERT_GT(desk, 0) << name;
        auto r = server_.report("hung", 120s);
        ASSERT_TRUE(r) << name << errors();
        EXPECT_EQ(json::serialize(r->at("served")), "20") << name;
        // WebKit's own threads, and a handful of the host's; a thread per call would be a thousand.
        int threads = threadsOf(desk);
        EXPECT_GT(threads, 0) << name;
        EXPECT_LT(threads, 100) << name;
        auto window = mainWindow(20s);
        ASSERT_TRUE(window) << name;

        auto t0 = std::chrono::steady_clock::now();
        if (sig == 0)
            x_->requestClose(window->id);
        else
            kill(desk, sig);
        std::optional<double> unmapped;
        std::optional<int> code;
        while (std::chrono::steady_clock::now() - t0 < 10s && !code) {
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!unmapped && x_->windowsNamed("marlin-desk").empty()) unmapped = s;
            int status = 0;
            if (waitpid(desk, &status, WNOHANG) == desk) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                std::erase(running_, desk);
                if (!unmapped) unmapped = s;
            }
            std::this_thread::sleep_for(10ms);
        }
        double left = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(code) << name << ": still running after 10 s";
        EXPECT_EQ(*code, 0) << name;
        EXPECT_LT(left, 2.0) << name;
        ASSERT_TRUE(unmapped) << name;
        EXPECT_LT(*unmapped, 0.5) << name;
        server_.forget("hung");
    }
}

// The namespace script with a method table whose names hold what could break a script string,
// run in a real JavaScript engine (node) with the minimum of a page around it.
TEST(NamespaceScript, TableTextSurvivesAnyCharacters) {
    marlin::core::MethodTable t;
    const std::string odd = "pa\"ck\\</script>\xE2\x80\xA8\xE2\x80\xA9'x";
    t.add({odd + ".Ty\"pe\\.Me</script>thod", {marlin::core::ValueKind::Text}, {}, {}});
    std::string templ = readFile(MARLIN_BRIDGE_DIR "/namespace.js");
    ASSERT_FALSE(templ.empty());
    std::string script = marlin::core::namespaceScriptWith(templ, t.text());
    char dir[] = "/tmp/marlin-ns-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/check.js";
    {
        std::ofstream out(file);
        out << "globalThis.window = globalThis;\n"
               "globalThis.document = { addEventListener() {} };\n"
               "window.marlinTransport = { postMessage() {} };\n"
            << script
            << "\nconst pkg = Object.keys(window.host)[0];\n"
               "const type = Object.keys(window.host[pkg])[0];\n"
               "const fn = Object.keys(window.host[pkg][type])[0];\n"
               "process.stdout.write(JSON.stringify([pkg, type, fn, 'marlinMethodTable' in window,"
               " typeof window.host[pkg][type][fn].setTimeout]));\n";
    }
    std::string outFile = std::string(dir) + "/out.txt";
    int rc = std::system(("/usr/bin/node " + file + " > " + outFile + " 2>&1").c_str());
    std::string out = readFile(outFile);
    fs::remove_all(dir);
    ASSERT_EQ(rc, 0) << out;
    // The names as JSON, written by hand.
    EXPECT_EQ(
        out,
        "[\"pa\\\"ck\\\\</script>\xE2\x80\xA8\xE2\x80\xA9'x\",\"Ty\\\"pe\\\\\",\"Me</script>thod\",false,\"function\"]");
}

}  // namespace

#ifdef MARLIN_DESK_E2E
namespace {

// The real page in the real window: a key saved through the bridge into the Secret Service is
// in use after a restart and goes with a prompt to the real chat service, which accepts only it.
TEST_F(Bridge, EndToEndTheSavedKeyOutlivesARestartAndReachesTheService) {
    keyring_ = std::make_unique<KeyringSession>(home_);
    ASSERT_TRUE(keyring_->running()) << readFile(home_ + "/dbus.txt");
    {
        std::ofstream config(home_ + "/service.json");
        config << R"({"listen": {"address": "127.0.0.1", "port": 0}, "access": {"mode": "keys", "keys": ["e2e-key"]},)"
               << R"( "database": ")" << home_ << R"(/service.sqlite3"})";
    }
    // On a port the system picks, which the service names on its first line; the window's page is
    // made to name it too.
    const std::string announced = home_ + "/service.out";
    ASSERT_GT(run({"/bin/sh", "-c", "exec '" MARLIN_SERVICE "' '" + home_ + "/service.json' > '" + announced + "'"}, {},
                  home_ + "/service.txt"),
              0);
    int port = 0;
    ASSERT_TRUE(waitFor([&] { return (port = announcedPort(announced, "listening on http://127.0.0.1:")) > 0; }, 15s))
        << readFile(home_ + "/service.txt");
    ASSERT_TRUE(acceptsOnLoopback(port));
    const std::string program =
        servedFrom(MARLIN_DESK_E2E, home_, {{kServicePlaceholder, port}, {kReportPlaceholder, server_.port()}});
    ASSERT_FALSE(program.empty()) << "no copy of " << MARLIN_DESK_E2E << " for port " << port;

    auto startDesk = [&] { return WindowTest::start(program, {"DBUS_SESSION_BUS_ADDRESS=" + keyring_->address()}); };
    pid_t desk = startDesk();
    auto saved = server_.report("saved", 90s);
    ASSERT_TRUE(saved) << errors();
    EXPECT_EQ(text(*saved, "message"), "密钥保存成功");
    EXPECT_EQ(json::serialize(saved->at("localToken")), "null");  // never in local storage
    stop(desk);

    desk = startDesk();
    auto again = server_.report("restarted", 90s);
    ASSERT_TRUE(again) << errors();
    for (const auto& b : again->at("boxes").as_array()) {
        EXPECT_EQ(text(b.as_object(), "placeholder"), "当前密钥以保存，无需输入");
        EXPECT_EQ(json::serialize(b.as_object().at("disabled")), "true");
        EXPECT_EQ(text(b.as_object(), "value"), "");
    }
    // The service refuses any other key with this text; the offline provider answered instead.
    std::string reply = text(*again, "reply");
    EXPECT_EQ(reply.find("密钥无效"), std::string::npos) << reply;
    EXPECT_FALSE(reply.empty());
    stop(desk);
    EXPECT_EQ(errors().find("e2e-key"), std::string::npos);
}

}  // namespace
#endif

#ifdef MARLIN_DESK_LAYOUT
namespace {

// The real page on screens of several sizes and scales, each an X server of its own: the window
// starts inside the screen, and so do the model menu and the message box. On the screen that
// holds the window, its size and centring are those of before. A Chinese label of the page is
// drawn with glyphs.
TEST_F(Bridge, TheWindowAndItsControlsFitEveryScreen) {
    struct Case {
        const char* name;
        const char* screen;
        int width, height, scale;
        std::optional<XServer::WindowInfo> unchanged;  // the window's exact place, when it fits
    };
    const Case cases[] = {
        {"1366x768", "1366x768x24", 1366, 768, 1, std::nullopt},
        {"1920x1080 at scale 2", "1920x1080x24", 1920, 1080, 2, std::nullopt},
        {"1920x1080", "1920x1080x24", 1920, 1080, 1, XServer::WindowInfo{0, 260, 106, 1400, 868, true}},
    };
    for (const auto& c : cases) {
        XServer screen(c.screen);
        ASSERT_NE(screen.display(), nullptr) << c.name;
        std::vector<std::string> env = {"DISPLAY=" + screen.name(),
                                        "HOME=" + home_,
                                        "XDG_CONFIG_HOME=" + home_ + "/config",
                                        "GDK_BACKEND=x11",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus-here",
                                        "GDK_SCALE=" + std::to_string(c.scale)};
        pid_t desk = run({MARLIN_DESK_LAYOUT}, env, home_ + "/stderr.txt");
        ASSERT_GT(desk, 0) << c.name;
        auto r = server_.report("layout", 120s);
        ASSERT_TRUE(r) << c.name << errors();
        auto w = marlin::desktop_support::mainWindow(screen, 20s);
        ASSERT_TRUE(w) << c.name;

        // Inside the screen: the window, and each control in screen pixels.
        EXPECT_GE(w->x, 0) << c.name;
        EXPECT_GE(w->y, 0) << c.name;
        EXPECT_LE(w->x + w->width, c.width) << c.name;
        EXPECT_LE(w->y + w->height, c.height) << c.name;
        if (c.unchanged) {
            EXPECT_EQ(w->x, c.unchanged->x) << c.name;
            EXPECT_EQ(w->y, c.unchanged->y) << c.name;
            EXPECT_EQ(w->width, c.unchanged->width) << c.name;
            EXPECT_EQ(w->height, c.unchanged->height) << c.name;
        }
        double ratio = r->at("devicePixelRatio").to_number<double>();
        EXPECT_EQ(ratio, c.scale) << c.name;
        for (const char* key : {"menu", "input"}) {
            ASSERT_TRUE(r->at(key).is_object()) << c.name << " " << key;
            const auto& b = r->at(key).as_object();
            EXPECT_TRUE(b.at("shown").as_bool()) << c.name << " " << key;
            double left = w->x + b.at("left").to_number<double>() * ratio;
            double top = w->y + b.at("top").to_number<double>() * ratio;
            double right = w->x + b.at("right").to_number<double>() * ratio;
            double bottom = w->y + b.at("bottom").to_number<double>() * ratio;
            EXPECT_GT(right - left, 0) << c.name << " " << key;
            EXPECT_GE(left, 0) << c.name << " " << key;
            EXPECT_GE(top, 0) << c.name << " " << key;
            EXPECT_LE(right, c.width) << c.name << " " << key;
            EXPECT_LE(bottom, c.height) << c.name << " " << key;
            // And inside the window's own view.
            EXPECT_LE(b.at("right").to_number<double>(), r->at("innerWidth").to_number<double>()) << c.name << " " << key;
            EXPECT_LE(b.at("bottom").to_number<double>(), r->at("innerHeight").to_number<double>()) << c.name << " " << key;
        }

        // A Chinese label on view, each of its characters drawn with a glyph of its own.
        ASSERT_TRUE(r->at("label").is_object()) << c.name;
        const auto& label = r->at("label").as_object();
        EXPECT_GT(label.at("chars").to_number<int>(), 0) << c.name;
        EXPECT_EQ(label.at("drawn").to_number<int>(), label.at("chars").to_number<int>())
            << c.name << ": " << text(label, "text");
        stop(desk);
        server_.forget("layout");
    }
}

}  // namespace
#endif
