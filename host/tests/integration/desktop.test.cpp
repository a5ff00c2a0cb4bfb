// The real program under an X server of its own (Xvfb), with a loopback server for the page.
#include "desktop_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The loopback server the fixture page looks for on 127.0.0.1:28790-28799.
class ProbeServer {
public:
    // One request as serve() parsed it from the head; only requests whose target starts with
    // "/report" are kept for waitForReport().
    struct Request {
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
    };

    // Takes the first free port of 28790-28799; the serving thread starts only if that worked, so
    // listening() false also means no thread.
    ProbeServer() {
        fd_ = listenOnLoopback(28790, 28800);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    // Release first, so a serve() held inside a "/slow.js" request can go on; shutdown makes the
    // blocked accept4 fail so serve() returns; the join comes before close so the thread never
    // touches a closed descriptor.
    ~ProbeServer() {
        release();
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;
    bool listening() const { return fd_ >= 0; }

    // "/slow.js" is answered only after release().
    bool waitForSlowRequest(std::chrono::seconds limit) {
        // Returns false if the limit passes before serve() sees "/slow.js"; slowSeen_ is never
        // reset, so once it is set every later call returns true at once.
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] { return slowSeen_; });
    }
    // Also lets every later "/slow.js" through at once, since released_ is never cleared.
    void release() {
        std::lock_guard g(m_);
        released_ = true;
        cv_.notify_all();
    }

    // Reports come out in arrival order, each one once; on timeout the result is empty.
    std::optional<Request> waitForReport(std::chrono::seconds limit) {
        std::unique_lock l(m_);
        cv_.wait_for(l, limit, [&] { return !reports_.empty(); });
        if (reports_.empty()) return std::nullopt;
        Request r = reports_.front();
        reports_.erase(reports_.begin());
        return r;
    }

    static std::map<std::string, std::string> query(const std::string& target) { return queryFields(target); }

private:
    void serve() {
        while (!stop_) {
            // Fails after the destructor's shutdown, which ends the loop; any other accept failure
            // ends serving too.
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            const std::string data = readRequestHead(c);
            Request r;
            std::stringstream lines(data);
            std::string line;
            // The request line is "METHOD target VERSION"; the method is read only to reach the
            // target.
            std::getline(lines, line);
            std::stringstream first(line);
            std::string method;
            first >> method >> r.target;
            // Header lines run up to the blank "\r" line; names are lower-cased so the tests can
            // look up "user-agent" whatever case was sent, and a repeated header keeps its last
            // value.
            while (std::getline(lines, line) && line != "\r") {
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
                while (!value.empty() && (value.back() == '\r')) value.pop_back();
                r.headers[name] = value;
            }
            // rfind at position 0 is a prefix test, so "/slow.js?v=1" also waits; wait() gives up
            // m_ while blocked, but this thread serves nothing else meanwhile, so the page's load
            // cannot finish before release().
            if (r.target.rfind("/slow.js", 0) == 0) {
                std::unique_lock l(m_);
                slowSeen_ = true;
                cv_.notify_all();
                cv_.wait(l, [&] { return released_; });
            }
            std::string body = r.target.rfind("/hello", 0) == 0 ? "marlin-itest" : "ok";
            std::string answer = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            // Each connection carries one request: the reply says "Connection: close" and the
            // socket is closed right after.
            [[maybe_unused]] ssize_t w = write(c, answer.data(), answer.size());
            close(c);
            // Queued only after the reply is written, so the page has its answer before a waiting
            // test goes on.
            if (r.target.rfind("/report", 0) == 0) {
                std::lock_guard g(m_);
                reports_.push_back(r);
                cv_.notify_all();
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Request> reports_;
    bool slowSeen_ = false, released_ = false;
};

// Binding port 0 lets the kernel choose; the chosen port is read back and the socket closed again,
// and -1 comes back if socket, bind or getsockname failed.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}


class Desktop : public WindowTest {
protected:
    Desktop() : WindowTest("marlin-desk-test") {}
};

TEST_F(Desktop, PageLoadsFromThePrivateOriginInTheCentredWindow) {
    ProbeServer server;
    ASSERT_TRUE(server.listening());
    // Set from outside, this would open a remote inspector on the port; the program clears it.
    int inspector = freeLoopbackPort();
    ASSERT_GT(inspector, 0);
    pid_t p = start(MARLIN_DESK_FIXTURE, {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(inspector),
                                          "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector)});
    ASSERT_GT(p, 0);
    auto report = server.waitForReport(60s);
    ASSERT_TRUE(report) << readFile(home_ + "/stderr.txt");
    auto q = ProbeServer::query(report->target);
    EXPECT_EQ(q["origin"], "marlin://app.localhost");
    // The two bridge scripts must be the first the head loads, in this order.
    EXPECT_EQ(q["headFirst"], "/__marlin/bridge/transport.js /__marlin/bridge/namespace.js");
    EXPECT_EQ(q["marginLeft"], "37px");  // the stylesheet arrived
    EXPECT_EQ(q["sameOrigin"], "same-origin");
    EXPECT_EQ(q["worker"], "worker:ping");
    EXPECT_EQ(q["stored"], "null");
    // The loopback request is neither blocked as mixed content nor stripped of the token.
    const std::string token = " marlin-desk/1.0.0";
    const std::string ua = report->headers["user-agent"];
    // Guards the substr below against a user agent shorter than the token.
    ASSERT_GE(ua.size(), token.size());
    EXPECT_EQ(ua.substr(ua.size() - token.size()), token) << ua;
    EXPECT_EQ(report->headers["origin"], "marlin://app.localhost");

    EXPECT_FALSE(acceptsOnLoopback(inspector));

    auto w = mainWindow(10s);
    ASSERT_TRUE(w);
    // Equal margins on both sides: 260 + 1400 + 260 = 1920 wide, 106 + 868 + 106 = 1080 high.
    EXPECT_EQ(w->width, 1400);
    EXPECT_EQ(w->height, 868);
    EXPECT_EQ(w->x, 260);
    EXPECT_EQ(w->y, 106);

    EXPECT_EQ(stop(p, SIGTERM), 0);
    // SIGTERM prints the same shutdown line as an interrupt.
    EXPECT_EQ(readFile(home_ + "/stderr.txt"), "\nCtrl+C detected. Shutting down...\n");
}

TEST_F(Desktop, LocalStorageSurvivesARestart) {
    ProbeServer server;
    ASSERT_TRUE(server.listening());
    // Two runs under the same home: the first finds nothing stored ("null"), the second must find
    // the value the first run stored.
    for (const char* want : {"null", "kept-across-runs"}) {
        pid_t p = start(MARLIN_DESK_FIXTURE);
        auto report = server.waitForReport(60s);
        ASSERT_TRUE(report) << readFile(home_ + "/stderr.txt");
        EXPECT_EQ(ProbeServer::query(report->target)["stored"], want);
        auto w = mainWindow(10s);
        ASSERT_TRUE(w);
        x_->requestClose(w->id);  // closing the window, the same path as its close button
        EXPECT_EQ(waitExit(p, 20s), 0);
        // This process has exited and been waited for already, so it leaves running_.
        std::erase(running_, p);
        // Unlike a signal, closing the window writes nothing to stderr.
        EXPECT_EQ(readFile(home_ + "/stderr.txt"), "");
    }
    EXPECT_TRUE(fs::is_directory(home_ + "/config/marlin-desk-fixture/data"));
}

TEST_F(Desktop, ProgramWindowAndInterrupt) {
    pid_t p = start(MARLIN_DESK);
    ASSERT_GT(p, 0);
    auto w = mainWindow(60s);
    ASSERT_TRUE(w) << readFile(home_ + "/stderr.txt");
    EXPECT_EQ(w->width, 1400);
    EXPECT_EQ(w->height, 868);
    EXPECT_EQ(stop(p, SIGINT), 0);
    EXPECT_EQ(readFile(home_ + "/stderr.txt"), "\nCtrl+C detected. Shutting down...\n");
}

TEST_F(Desktop, WindowIsShownOnlyAtTheFirstCompletedLoad) {
    ProbeServer server;
    ASSERT_TRUE(server.listening());
    // The slow fixture's load stalls on "/slow.js" until release().
    pid_t p = start(MARLIN_DESK_SLOW);
    ASSERT_TRUE(server.waitForSlowRequest(60s)) << readFile(home_ + "/stderr.txt");
    // Gives an early-shown window time to appear before the single check with no wait.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(mainWindow(0s));  // still hidden while loading
    server.release();
    auto w = mainWindow(30s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 1400);
    EXPECT_EQ(stop(p, SIGTERM), 0);
}

TEST_F(Desktop, KilledWebProcessBeforeTheFirstLoadStillShowsTheWindow) {
    ProbeServer server;
    ASSERT_TRUE(server.listening());
    pid_t p = start(MARLIN_DESK_SLOW);
    ASSERT_TRUE(server.waitForSlowRequest(60s)) << readFile(home_ + "/stderr.txt");
    EXPECT_FALSE(mainWindow(0s));
    // Only the program's web processes are killed, while the first load is still stalled.
    auto children = webProcessesOf(p);
    ASSERT_FALSE(children.empty());
    for (pid_t c : children) kill(c, SIGKILL);
    auto w = mainWindow(30s);  // shown without the load ever completing
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 1400);
    EXPECT_EQ(stop(p, SIGTERM), 0);
    EXPECT_EQ(readFile(home_ + "/stderr.txt"),
              "ERR | WebVie2wProcess failed with kind 1\n\nCtrl+C detected. Shutting down...\n");
}

}  // namespace
