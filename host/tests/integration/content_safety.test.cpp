// The real page in the real window against hostile service text: TeX links whose scheme hides
// from the typesetter's safe mode, markup naming the page's own fields, and a reply link.
#include "desktop_test.hpp"

#include <X11/extensions/XTest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;

// The driver's loopback server, on the first free port of 28800-28809: it answers the driver's
// greeting and takes its reports.
class ReportServer {
public:
    ReportServer() {
        fd_ = listenOnLoopback(28800, 28810);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~ReportServer() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;
    bool listening() const { return fd_ >= 0; }
    // What the page's driver said when it stopped, and whether it greeted at all.
    std::string said() {
        std::lock_guard g(m_);
        return std::string(greeted_ ? "driver greeted" : "driver never greeted") +
               (failure_.empty() ? "" : "; driver failed: " + failure_);
    }

    // The next report of the given sender ("who"), as its query fields; the driver's own
    // "failed" report, if it stopped, ends the wait early (and the caller shows it).
    std::optional<std::map<std::string, std::string>> waitForReport(const std::string& who, std::chrono::seconds limit) {
        std::unique_lock l(m_);
        std::optional<std::map<std::string, std::string>> found;
        cv_.wait_for(l, limit, [&] {
            for (auto it = reports_.begin(); it != reports_.end(); ++it)
                if ((*it)["who"] == "failed") {
                    failure_ = (*it)["error"];
                    return true;
                }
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
        std::string body = "ok";
        if (path == "/hello") {
            body = "marlin-content-safety";
            std::lock_guard g(m_);
            greeted_ = true;
        } else if (path == "/report") {
            std::lock_guard g(m_);
            reports_.push_back(queryFields(target));
            cv_.notify_all();
        }
        std::string all = "HTTP/1.1 200 X\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        [[maybe_unused]] ssize_t w = write(c, all.data(), all.size());
        close(c);
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::map<std::string, std::string>> reports_;
    bool greeted_ = false;
    std::string failure_;
};

// A default browser for http and https that only notes the addresses it was given.
void installFakeBrowser(const std::string& home, const std::string& noteFile) {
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

class ContentSafety : public WindowTest {
protected:
    ContentSafety() : WindowTest("marlin-content-safety-test") {}
};

TEST_F(ContentSafety, HostileServiceTextGetsNoLinkFieldOrWindow) {
    const std::string opened = home_ + "/opened.txt";
    installFakeBrowser(home_, opened);
    ReportServer server;
    ASSERT_TRUE(server.listening());
    pid_t p = start(MARLIN_DESK_CONTENT_SAFETY, {"XDG_DATA_HOME=" + home_ + "/data"});

    // Every hidden scheme lost its link; the labels are typeset, clicking them ran nothing.
    auto tex = server.waitForReport("tex", 120s);
    ASSERT_TRUE(tex) << server.said() << '\n' << errors();
    EXPECT_EQ((*tex)["links"], "https: https://example.invalid/tex");
    EXPECT_EQ((*tex)["labels"], "true");
    EXPECT_EQ((*tex)["pwned"], "undefined");
    EXPECT_EQ((*tex)["location"], "marlin://app.localhost/");

    // Planted ids and names leave the page's own fields to the page.
    auto ids = server.waitForReport("ids", 30s);
    ASSERT_TRUE(ids) << server.said() << '\n' << errors();
    EXPECT_EQ((*ids)["imgBase"], "input");
    EXPECT_EQ((*ids)["audio"], "audio");
    EXPECT_EQ((*ids)["named"], "0");

    // A click on a reply link, as a user makes it, goes to the default browser; the window stays.
    auto link = server.waitForReport("link", 30s);
    ASSERT_TRUE(link) << server.said() << '\n' << errors();
    EXPECT_EQ((*link)["target"], "_blank");
    EXPECT_EQ((*link)["rel"], "noopener noreferrer");
    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    Display* d = x_->display();
    XTestFakeMotionEvent(d, -1, w->x + std::stoi((*link)["x"]), w->y + std::stoi((*link)["y"]), 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    auto clicked = server.waitForReport("clicked", 30s);
    ASSERT_TRUE(clicked) << "the window left the page\n" << server.said() << '\n' << errors();
    EXPECT_EQ((*clicked)["location"], "marlin://app.localhost/");
    EXPECT_TRUE(waitFor([&] { return readFile(opened) == "https://example.invalid/reply\n"; }, 20s)) << readFile(opened);
    EXPECT_EQ(x_->windowsNamed("marlin-desk").size(), 1u);
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

}  // namespace
