#pragma once
// Shared by the desktop tests and the benchmark: child processes and an X server of their own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace marlin::desktop_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& errFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(kv);
    }
    for (const auto& x : extraEnv) env.push_back(x);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline std::optional<int> waitExit(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

inline std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

// An X server on a free display number, for this test binary only.
class XServer {
public:
    // screen: WIDTHxHEIGHTxDEPTH of its one screen.
    explicit XServer(const std::string& screen = "1920x1080x24") {
        // Windows come and go while they are listed; such errors are not the test's failures.
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        for (int n = 90; n < 200 && !display_; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            std::string name = ":" + std::to_string(n);
            pid_ = spawn({"/usr/bin/Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp"}, {}, "/dev/null");
            if (pid_ < 0) continue;
            // Another test may have taken the number between the look and the start: then the
            // display answering is not ours, and its lock file names that other server.
            if (waitFor([&] { return (display_ = XOpenDisplay(name.c_str())) != nullptr; }, 10s)) {
                if (lockHolder(n) == pid_) {
                    name_ = name;
                    break;
                }
                XCloseDisplay(display_);
                display_ = nullptr;
            }
            kill(pid_, SIGTERM);
            waitExit(pid_, 5s);
            pid_ = -1;
        }
    }
    ~XServer() {
        if (display_) XCloseDisplay(display_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_, 5s);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    Display* display() const { return display_; }
    const std::string& name() const { return name_; }

    struct WindowInfo {
        Window id = 0;
        int x = 0, y = 0, width = 0, height = 0;
        bool viewable = false;
    };
    // Viewable top-level windows whose name is exactly the given text.
    std::vector<WindowInfo> windowsNamed(const std::string& title) {
        std::vector<WindowInfo> out;
        XSync(display_, False);
        Window root = DefaultRootWindow(display_), parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return out;
        for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name) {
                    XWindowAttributes a;
                    XGetWindowAttributes(display_, children[i], &a);
                    WindowInfo w{children[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable};
                    if (w.viewable) out.push_back(w);
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
        return out;
    }
    void requestClose(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XFlush(display_);
    }

private:
    // The process named in the display's lock file (its number in decimal), or -1.
    static pid_t lockHolder(int n) {
        std::ifstream in("/tmp/.X" + std::to_string(n) + "-lock");
        long pid = -1;
        return in >> pid ? static_cast<pid_t>(pid) : -1;
    }

    pid_t pid_ = -1;
    Display* display_ = nullptr;
    std::string name_;
};


// The web processes WebKit started for a program.
inline std::vector<pid_t> webProcessesOf(pid_t parent, const std::string& prefix = "WebKitWebProces") {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile(e.path() / "stat");
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::stringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && comm.rfind(prefix, 0) == 0) out.push_back(std::stoi(name));
    }
    return out;
}

// The program's main window: a viewable top-level "marlin-desk" wider than 100 px.
inline std::optional<XServer::WindowInfo> mainWindow(XServer& x, std::chrono::seconds limit) {
    std::optional<XServer::WindowInfo> found;
    waitFor(
        [&] {
            for (auto& w : x.windowsNamed("marlin-desk"))
                if (w.width > 100) found = w;
            return found.has_value();
        },
        limit);
    return found;
}

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket listening on the first free loopback port from `first` up to `end` (not included), or -1;
// the port it took goes to `*port`.
inline int listenOnLoopback(int first, int end, int* port = nullptr) {
    for (int p = first; p < end; ++p) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(p);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0) {
            if (port) *port = p;
            return fd;
        }
        close(fd);
    }
    return -1;
}

// Whether something accepts connections on the loopback port now.
inline bool acceptsOnLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A query part as the page's URL has it: '+' for a space, %XX for a byte.
inline std::string urlDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The fields of a request target's query ("/report?a=1&b=x+y"), decoded.
inline std::map<std::string, std::string> queryFields(const std::string& target) {
    std::map<std::string, std::string> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::stringstream s(target.substr(q + 1));
    for (std::string pair; std::getline(s, pair, '&');) {
        auto eq = pair.find('=');
        out[urlDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1));
    }
    return out;
}

// What a client sent up to the end of the request head (or until it stopped sending).
inline std::string readRequestHead(int c) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// The target of the request line ("GET /x?y HTTP/1.1" gives "/x?y").
inline std::string requestTarget(const std::string& head) {
    std::stringstream first(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first >> method >> target;
    return target;
}

// Where the page trees of the end-to-end and dictation programs, made at build time, look for
// the chat service (port 00000) and the end-to-end driver for the test's server (port 00001):
// ports nothing listens on. Each run gives a copy of the program the ports its own servers took
// (servedFrom), so runs side by side never meet.
inline constexpr std::string_view kServicePlaceholder = "127.0.0.1:00000";
inline constexpr std::string_view kReportPlaceholder = "127.0.0.1:00001";

// A copy of `program` in `folder`, under the same file name, whose page tree names 127.0.0.1:port
// wherever it named the placeholder paired with that port; empty when a port has not five digits
// (ports the system hands out have), the program lacks a placeholder or the copy cannot be written.
inline std::string servedFrom(const std::string& program, const std::string& folder,
                              const std::vector<std::pair<std::string_view, int>>& ports) {
    std::string bytes = readFile(program);
    for (const auto& [placeholder, port] : ports) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        if (address.size() != placeholder.size()) return {};
        std::size_t changed = 0;
        for (auto at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at + address.size())) {
            bytes.replace(at, address.size(), address);
            ++changed;
        }
        if (changed == 0) return {};
    }
    const std::string copy = folder + "/" + fs::path(program).filename().string();
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return {};
    }
    std::error_code ec;
    fs::permissions(copy, fs::perms::owner_all, ec);
    return ec ? std::string() : copy;
}

// The port of the address after `prefix` on a line of the file ("listening on http://127.0.0.1:"),
// or 0 while no whole line has it.
inline int announcedPort(const std::string& file, const std::string& prefix) {
    std::string text = readFile(file);
    auto lastEnd = text.rfind('\n');
    text.resize(lastEnd == std::string::npos ? 0 : lastEnd);  // a line still being written waits
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        std::size_t end = at + prefix.size();
        int port = 0;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') port = port * 10 + (line[end++] - '0');
        if (port > 0) return port;
    }
    return 0;
}

// A loopback server of a test page, on the first free port of [first, end): the page's
// "/report?who=..." requests are kept, every other path gets the handler's reply. Each request
// is answered on a thread of its own, so a handler may hold its answer back.
class PageReportServer {
public:
    using Fields = std::map<std::string, std::string>;
    struct Reply {
        int status = 200;
        std::string type = "text/plain";
        std::string body = "ok";
    };
    using Handler = std::function<Reply(const std::string& path)>;

    PageReportServer(int first, int end, Handler handler) : handler_(std::move(handler)) {
        fd_ = listenOnLoopback(first, end, &port_);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~PageReportServer() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    PageReportServer(const PageReportServer&) = delete;
    PageReportServer& operator=(const PageReportServer&) = delete;
    bool listening() const { return fd_ >= 0; }
    int port() const { return port_; }

    // The next report of the given sender ("who"), as its query fields, taken from the kept ones.
    // A report of `giveUpOn` (a page that stopped) ends the wait early, with nothing, and stays kept.
    std::optional<Fields> waitForReport(const std::string& who, std::chrono::seconds limit,
                                        const std::string& giveUpOn = {}) {
        std::unique_lock l(m_);
        std::optional<Fields> found;
        cv_.wait_for(l, limit, [&] {
            if (!giveUpOn.empty())
                for (auto& r : reports_)
                    if (r["who"] == giveUpOn) return true;
            for (auto it = reports_.begin(); it != reports_.end(); ++it)
                if ((*it)["who"] == who) {
                    found = *it;
                    reports_.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    // The first kept report of the sender, left kept.
    std::optional<Fields> keptReport(const std::string& who) {
        std::lock_guard g(m_);
        for (auto& r : reports_)
            if (r["who"] == who) return r;
        return std::nullopt;
    }

private:
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread([this, c] { answer(c); }).detach();
        }
    }

    void answer(int c) {
        const std::string target = requestTarget(readRequestHead(c));
        const std::string path = target.substr(0, target.find('?'));
        Reply reply;
        if (path == "/report") {
            std::lock_guard g(m_);
            reports_.push_back(queryFields(target));
            cv_.notify_all();
        } else if (handler_) {
            reply = handler_(path);
        }
        std::string all = "HTTP/1.1 " + std::to_string(reply.status) +
                          " X\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: " + reply.type +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                          reply.body;
        [[maybe_unused]] ssize_t w = write(c, all.data(), all.size());
        close(c);
    }

    Handler handler_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Fields> reports_;
};

// A default browser for http and https in `home` (data/ and config/ as the XDG folders) that only
// notes the addresses it was given, one a line, in `noteFile`.
inline void installFakeBrowser(const std::string& home, const std::string& noteFile) {
    fs::create_directories(home + "/data/applications");
    fs::create_directories(home + "/config");
    const std::string script = home + "/fake-browser.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << noteFile << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(home + "/data/applications/marlin-fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=fake browser\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(home + "/config/mimeapps.list") << "[Default Applications]\n"
                                                     "x-scheme-handler/http=marlin-fake-browser.desktop\n"
                                                     "x-scheme-handler/https=marlin-fake-browser.desktop\n";
}

}  // namespace marlin::desktop_support
