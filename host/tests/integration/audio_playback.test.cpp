// Speech playback in the real window: the page reads a message aloud through
// the chat service (espeak-ng), and WebKit plays it with GStreamer into a
// PulseAudio null sink that the test started itself.
#include "desktop_test.hpp"
#include "pulse_server.hpp"

#include <X11/extensions/XTest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;

// The text goes unescaped into the probe's JSON and between single quotes in a shell command, so
// it must hold no quote, backslash or apostrophe.
const std::string kText = "Marlin reads this sentence aloud, through the sink that the test started.";

// The loopback server the probe script looks for on 127.0.0.1:28780-28789:
// it hands out the chat service's address and the text, and collects reports.
class ProbeServer {
public:
    // Binds the first free loopback port the probe script scans; the serving thread starts only
    // when that worked, otherwise listening() is false.
    explicit ProbeServer(std::string config) : config_(std::move(config)) {
        fd_ = listenOnLoopback(28780, 28790);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    // Shutting the socket down makes the blocked accept4 fail so serve returns; the descriptor is
    // closed only after the join.
    ~ProbeServer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;
    bool listening() const { return fd_ >= 0; }

    // The first report of the given event, as its query fields.
    std::optional<std::map<std::string, std::string>> waitForEvent(const std::string& event, std::chrono::seconds limit) {
        // On every wake the predicate rescans all stored reports under the lock; with none
        // matching when the limit runs out, the result is empty.
        std::unique_lock l(m_);
        std::optional<std::map<std::string, std::string>> found;
        cv_.wait_for(l, limit, [&] {
            for (const auto& r : reports_)
                if (r.count("event") && r.at("event") == event) found = r;
            return found.has_value();
        });
        return found;
    }
    // One word per report for failure messages, e.g. {event: click, x: 12, y: 30} gives
    // "click@12,30 "; a report without an event shows "?".
    std::string events() {
        std::lock_guard g(m_);
        std::string out;
        for (const auto& r : reports_)
            out += (r.count("event") ? r.at("event") : "?") + (r.count("x") ? "@" + r.at("x") + "," + r.at("y") : "") +
                   (r.count("target") ? "[" + r.at("target") + "]" : "") +
                   (r.count("error") && !r.at("error").empty() ? "(" + r.at("error") + ")" : "") + " ";
        return out;
    }

private:
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            const std::string target = requestTarget(readRequestHead(c));
            std::string body = "ok", type = "text/plain";
            // A prefix test: configuration requests get the JSON, every other target just "ok".
            if (target.rfind("/read-aloud-config", 0) == 0) {
                body = config_;
                type = "application/json";
            }
            // The wildcard origin header lets the page read the answer across origins; each
            // connection carries one request and is closed after the body.
            std::string answer = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: " + type +
                                 "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                 body;
            [[maybe_unused]] ssize_t w = write(c, answer.data(), answer.size());
            close(c);
            // A report is stored only after its answer is written, and the notify wakes any
            // waitForEvent.
            if (target.rfind("/report?", 0) == 0) {
                std::lock_guard g(m_);
                reports_.push_back(queryFields(target));
                cv_.notify_all();
            }
        }
    }

    std::string config_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::map<std::string, std::string>> reports_;
};

// The chat service on a free loopback port, with the default speech (espeak-ng).
class ChatService {
public:
    // Port 0 lets the system pick a free port; the constructor polls the output file for up to 15
    // s, and base_ stays empty when no address appears.
    explicit ChatService(const std::string& dir) {
        std::ofstream(dir + "/service.json") << R"({"listen": {"address": "127.0.0.1", "port": 0}})";
        out_ = dir + "/service.out";
        // The paths go to sh as $0, $1 and $2 rather than inside the script text, so they need no
        // quoting.
        pid_ = spawn({"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>&1", MARLIN_SERVICE, dir + "/service.json", out_}, {},
                     "/dev/null");
        waitFor([&] { return !(base_ = listeningOn()).empty(); }, 15s);
    }
    ~ChatService() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_, 10s);
        }
    }
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;
    const std::string& base() const { return base_; }
    std::string output() const { return readFile(out_); }

private:
    std::string listeningOn() const {
        const std::string text = readFile(out_), mark = "listening on ";
        auto at = text.find(mark);
        if (at == std::string::npos) return "";
        auto end = text.find_first_of(" \r\n", at + mark.size());
        return end == std::string::npos ? "" : text.substr(at + mark.size(), end - at - mark.size());
    }
    std::string out_, base_;
    pid_t pid_ = -1;
};

// Little-endian, each byte read as unsigned so 0x80 and up do not sign-extend; hex bytes 10 27 00
// 00 give 10000.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Seconds of sound in a PCM WAV file, from its own chunks.
std::optional<double> wavSeconds(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
    std::uint32_t byteRate = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = le32(b, at + 4);
        // The byte rate sits eight bytes into the fmt body, after format, channels and sample
        // rate.
        if (b.compare(at, 4, "fmt ") == 0 && at + 20 <= b.size()) byteRate = le32(b, at + 16);
        if (b.compare(at, 4, "data") == 0) {
            const std::size_t left = b.size() - at - 8;
            // A size of 0 or 0xffffffff, or one past the end, counts as all bytes left; a byte
            // rate of 44100 with 88200 data bytes gives 2.0 s.
            const std::size_t bytes = size == 0 || size == 0xffffffffu || size > left ? left : size;
            if (byteRate == 0) return std::nullopt;
            return static_cast<double>(bytes) / byteRate;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one more byte.
        at += 8 + size + (size % 2);
    }
    return std::nullopt;
}

class AudioPlayback : public DesktopTest {
protected:
    AudioPlayback() : DesktopTest("marlin-audio-test") {}
};

TEST_F(AudioPlayback, ReadAloudPlaysThroughTheSoundServer) {
    XServer x;
    ASSERT_NE(x.display(), nullptr) << "no X server could be started";
    PulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    ChatService service(home_);
    ASSERT_FALSE(service.base().empty()) << service.output();
    // The service's address and the text reach the page through the probe's config answer.
    ProbeServer probe(R"({"serviceBase": ")" + service.base() + R"(", "text": ")" + kText + R"("})");
    ASSERT_TRUE(probe.listening());

    // The length of the sound, from espeak-ng asked directly the way the service asks it.
    const std::string reference = home_ + "/reference.wav";
    ASSERT_EQ(std::system(("printf '%s' '" + kText + "' | espeak-ng --stdin --stdout -b 1 -v cmn > " + reference).c_str()),
              0);
    const auto seconds = wavSeconds(readFile(reference));
    ASSERT_TRUE(seconds);
    // A sound of over 1.5 s keeps the 0.05 s and 0.1 s tolerances below small beside its length.
    ASSERT_GT(*seconds, 1.5);

    // The Pulse client settings send WebKit's sound to the test's own server; the X11 backend
    // keeps GTK on the test's X server.
    std::vector<std::string> env = pulse.clientEnvironment();
    env.insert(env.end(), {"DISPLAY=" + x.name(), "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/config",
                           "XDG_RUNTIME_DIR=" + home_, std::string("GDK_BACKEND=x11")});
    pid_t p = run({MARLIN_DESK_READ_ALOUD}, env, home_ + "/stderr.txt");
    ASSERT_GT(p, 0);

    // A real click on the icon, as the user gives it: the page may only start
    // a sound with sound on behalf of the user.
    auto ready = probe.waitForEvent("ready", 90s);
    ASSERT_TRUE(ready) << "events: " << probe.events() << "\n" << readFile(home_ + "/stderr.txt");
    auto window = mainWindow(x, 20s);
    ASSERT_TRUE(window);
    // The window may still be on its way to the screen: click until the page saw one.
    bool clicked = false;
    for (int attempt = 0; attempt < 10 && !clicked; ++attempt) {
        Window child = 0;
        int rootX = 0, rootY = 0;
        // The ready report holds the icon's position in window coordinates; XTest moves the
        // pointer in root coordinates, so they are translated first.
        XTranslateCoordinates(x.display(), window->id, DefaultRootWindow(x.display()), std::stoi((*ready)["x"]),
                              std::stoi((*ready)["y"]), &rootX, &rootY, &child);
        XTestFakeMotionEvent(x.display(), -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(x.display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(x.display(), 1, False, 50);
        XFlush(x.display());
        // Each attempt waits up to 2 s for the page's click report, so the loop gives up after
        // about 20 s.
        clicked = probe.waitForEvent("click", 2s).has_value();
    }
    ASSERT_TRUE(clicked) << "events: " << probe.events();

    auto playing = probe.waitForEvent("playing", 30s);
    ASSERT_TRUE(playing) << "events: " << probe.events() << "\n" << readFile(home_ + "/stderr.txt") << service.output();
    EXPECT_EQ((*playing)["blob"], "true");
    // The length the page saw must match espeak-ng's own within 0.05 s.
    EXPECT_NEAR(std::stod((*playing)["duration"]), *seconds, 0.05);
    // While it plays, the window's stream is one of the sink's inputs.
    EXPECT_TRUE(waitFor([&] { return !pulse.sinkInputs().empty(); }, 5s)) << pulse.log();

    auto ended = probe.waitForEvent("ended", 30s);
    ASSERT_TRUE(ended) << "events: " << probe.events();
    EXPECT_NEAR(std::stod((*ended)["currentTime"]), *seconds, 0.1);
    // events() includes event names and error texts, so any "error" there fails.
    EXPECT_EQ(probe.events().find("error"), std::string::npos) << probe.events();

    kill(p, SIGTERM);
    EXPECT_EQ(waitExit(p, 20s), 0);
    // p was already reaped by waitExit, so it is taken out of running_.
    std::erase(running_, p);
}

}  // namespace
