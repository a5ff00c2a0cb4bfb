// Dictation in the real window: the page records from a PulseAudio server of
// the test's own (fed with spoken words), streams through the signed URL from
// the real chat service to the fake speech service, the recognised text lands
// in the input box, and a second click sends it to the model.
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include "pulse_server.hpp"

#include <X11/extensions/XTest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace marlin::desktop_support;
using namespace std::chrono_literals;

// Lines the services helper wrote so far.
std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::stringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int count(const std::vector<std::string>& all, const std::string& prefix) {
    int n = 0;
    for (const auto& l : all) n += l.rfind(prefix, 0) == 0;
    return n;
}

struct Frame {
    int status = 0;
    int bytes = 0;
    int millis = 0;
};

std::vector<Frame> frames(const std::vector<std::string>& all) {
    std::vector<Frame> out;
    for (const auto& l : all) {
        if (l.rfind("frame ", 0) != 0) continue;
        std::stringstream s(l.substr(6));
        Frame f;
        s >> f.status >> f.bytes >> f.millis;
        out.push_back(f);
    }
    return out;
}

void click(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

class Dictation : public ::testing::Test {
protected:
    void SetUp() override {
        // The PulseAudio feeder writes into a pipe whose reader may go first.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/marlin-dictation-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ASSERT_NE(x_.display(), nullptr) << "no X server could be started";
    }
    void TearDown() override {
        // The window first, so that the chat service has no client left when it is told to stop.
        for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
            pid_t p = *it;
            kill(p, SIGTERM);
            if (!waitExit(p, 10s)) {
                kill(p, SIGKILL);
                waitExit(p, 5s);
            }
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    pid_t run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
        pid_t p = spawn(argv, env, log);
        if (p > 0) running_.push_back(p);
        return p;
    }

    XServer x_;
    std::string home_;
    std::vector<pid_t> running_;
};

TEST_F(Dictation, SpokenWordsStreamFromTheWindowAndTheRecognisedTextIsSent) {
    // Spoken words as 16-kHz 16-bit mono PCM for the pipe source.
    const std::string wav = home_ + "/speech.wav", raw = home_ + "/speech.raw";
    ASSERT_EQ(std::system(("espeak-ng -w " + wav + " 'one two three four five six seven eight nine ten'").c_str()), 0);
    ASSERT_EQ(std::system(("sox " + wav + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw).c_str()), 0);
    PulseServer pulse(raw, 16000);
    ASSERT_TRUE(pulse.ready()) << pulse.log();

    // The chat service on a port the system picks, with the fake speech service and model; the
    // window's page is made to name that port.
    const std::string out = home_ + "/services.out";
    run({"/bin/sh", "-c",
         std::string("exec '") + MARLIN_NODE + "' '" + MARLIN_DICTATION_SERVICES + "' --port 0" +
             " --text '今天天气很好' --frames 8 > '" + out + "'"},
        {std::string("MARLIN_BUILD_DIR=") + MARLIN_BUILD_DIR}, home_ + "/services.err");
    ASSERT_TRUE(waitFor([&] { return count(lines(out), "ready") == 1; }, 30s)) << readFile(home_ + "/services.err");
    const int port = announcedPort(out, "service http://127.0.0.1:");
    ASSERT_GT(port, 0) << readFile(out);
    const std::string program = servedFrom(MARLIN_DESK_DICTATION, home_, {{kServicePlaceholder, port}});
    ASSERT_FALSE(program.empty()) << "no copy of " << MARLIN_DESK_DICTATION << " for port " << port;

    std::vector<std::string> env = pulse.clientEnvironment();
    for (const auto& e : std::vector<std::string>{"DISPLAY=" + x_.name(), "HOME=" + home_,
                                                  "XDG_CONFIG_HOME=" + home_ + "/config", "GDK_BACKEND=x11"})
        env.push_back(e);
    pid_t desk = run({program}, env, home_ + "/desk.err");
    ASSERT_GT(desk, 0);
    auto window = mainWindow(x_, 60s);
    ASSERT_TRUE(window);
    // The dictation button sits right of the input box, 60 px above the bottom of the 1400 × 868 view.
    const int buttonX = window->x + 977, buttonY = window->y + window->height - 60;
    bool opened = false;
    for (int attempt = 0; attempt < 6 && !opened; ++attempt) {
        std::this_thread::sleep_for(1s);
        click(x_.display(), buttonX, buttonY);
        opened = waitFor([&] { return count(lines(out), "session") == 1; }, 8s);
    }
    ASSERT_TRUE(opened) << readFile(home_ + "/desk.err") << readFile(home_ + "/services.err");

    // Frames with sound arrive until the recognised text has been sent back.
    ASSERT_TRUE(waitFor([&] { return frames(lines(out)).size() >= 120; }, 60s))
        << readFile(home_ + "/desk.err") << pulse.log();
    // The second click ends the recording: its last frame has status 2. A click
    // that a busy machine loses is repeated, never one that arrived.
    const auto ended = [&] {
        for (const auto& f : frames(lines(out)))
            if (f.status == 2) return true;
        return false;
    };
    bool stopped = false;
    for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
        std::this_thread::sleep_for(2s);
        click(x_.display(), buttonX, buttonY);
        stopped = waitFor(ended, 8s);
    }
    ASSERT_TRUE(stopped) << frames(lines(out)).size() << " frames, none last";

    ASSERT_TRUE(waitFor([&] { return count(lines(out), "question ") == 1; }, 30s))
        << readFile(home_ + "/desk.err") << readFile(home_ + "/services.err") << readFile(out);
    auto all = lines(out);
    for (const auto& l : all) {
        if (l.rfind("question ", 0) == 0) {
            EXPECT_EQ(l, "question \"今天天气很好\"");
        }
    }

    // 1280-byte frames of 16-kHz 16-bit sound, each batch's rest shorter, one last frame with status 2.
    auto list = frames(all);
    ASSERT_GE(list.size(), 120u);
    EXPECT_EQ(list.back().status, 2);
    int full = 0;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        EXPECT_EQ(list[i].status, 1);
        EXPECT_LE(list[i].bytes, 1280);
        EXPECT_EQ(list[i].bytes % 2, 0);
        full += list[i].bytes == 1280;
    }
    EXPECT_GE(full * 2, static_cast<int>(list.size())) << "mostly whole frames";
    // Past the start, whose first batches may bring what the capture had
    // buffered, sound arrives at about 16000 samples a second.
    std::string timeline;
    for (const auto& f : list) timeline += std::to_string(f.bytes) + "@" + std::to_string(f.millis) + " ";
    const std::size_t from = 30, to = list.size() - 2;
    const double seconds = (list[to].millis - list[from].millis) / 1000.0;
    ASSERT_GT(seconds, 1.0) << timeline;
    int bytes = 0;
    for (std::size_t i = from + 1; i <= to; ++i) bytes += list[i].bytes;
    const double rate = bytes / 2.0 / seconds;
    EXPECT_GT(rate, 16000 * 0.75) << timeline;
    EXPECT_LT(rate, 16000 * 1.33) << timeline;
}

}  // namespace
