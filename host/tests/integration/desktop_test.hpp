#pragma once
// Fixtures of the desktop tests: a home folder of the test's own, the programs it
// started, and for the window tests one X server shared by the suite.
// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include "desktop_support.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlin::desktop_support {

// What is left running at the end of a test is killed; its home folder is removed.
class DesktopTest : public ::testing::Test {
protected:
    explicit DesktopTest(std::string homePrefix) : homePrefix_(std::move(homePrefix)) {}
    void SetUp() override {
        std::string tmpl = "/tmp/" + homePrefix_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        killAll();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    void killAll() {
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            waitExit(p, 5s);
        }
        running_.clear();
    }
    // Started and kept for the end of the test.
    pid_t run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errFile) {
        pid_t p = spawn(argv, env, errFile);
        if (p > 0) running_.push_back(p);
        return p;
    }
    // The exit code, once the program has gone after the signal.
    std::optional<int> stop(pid_t p, int sig) {
        kill(p, sig);
        auto code = waitExit(p, 20s);
        if (code) std::erase(running_, p);
        return code;
    }

    std::string home_;
    std::vector<pid_t> running_;

private:
    std::string homePrefix_;
};

// Windows on the suite's X server.
class WindowTest : public DesktopTest {
protected:
    using DesktopTest::DesktopTest;
    static void SetUpTestSuite() { x_ = std::make_unique<XServer>(); }
    static void TearDownTestSuite() { x_.reset(); }
    void SetUp() override {
        ASSERT_NE(x_->display(), nullptr) << "no X server could be started";
        DesktopTest::SetUp();
    }
    // A window program on this X server with this home, its errors in stderr.txt.
    pid_t start(const std::string& program, std::vector<std::string> env = {}) {
        for (auto& e : std::vector<std::string>{"DISPLAY=" + x_->name(), "HOME=" + home_,
                                                "XDG_CONFIG_HOME=" + home_ + "/config", "GDK_BACKEND=x11"})
            env.push_back(std::move(e));
        return run({program}, env, home_ + "/stderr.txt");
    }
    std::optional<XServer::WindowInfo> mainWindow(std::chrono::seconds limit) {
        return desktop_support::mainWindow(*x_, limit);
    }
    std::string errors() const { return readFile(home_ + "/stderr.txt"); }

    static inline std::unique_ptr<XServer> x_;
};

}  // namespace marlin::desktop_support
