#pragma once
// A PulseAudio server of the test's own: one null sink, a native socket in a
// throw-away runtime folder, no D-Bus, no autospawn. Stopped and removed at the end.
#include "desktop_support.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace marlin::desktop_support {

class PulseServer {
public:
    PulseServer() {
        char tmpl[] = "/tmp/marlin-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        socket_ = dir_ + "/native";
        pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--system=no", "--log-target=stderr",
                      "-L", "module-null-sink sink_name=marlin_null",
                      "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
                     {"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "PULSE_RUNTIME_PATH=" + dir_}, dir_ + "/server.log");
        if (pid_ > 0) ready_ = waitFor([&] { return run("pactl info").find("Default Sink: marlin_null") != std::string::npos; }, 15s);
    }
    ~PulseServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!waitExit(pid_, 5s)) {
                kill(pid_, SIGKILL);
                waitExit(pid_, 5s);
            }
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return readFile(dir_ + "/server.log"); }
    // What a client needs in its environment to reach this server only.
    std::vector<std::string> clientEnvironment() const {
        return {"PULSE_SERVER=unix:" + socket_, "PULSE_RUNTIME_PATH=" + dir_};
    }
    // Streams playing into the null sink now, one line each.
    std::vector<std::string> sinkInputs() const {
        std::vector<std::string> out;
        std::stringstream lines(run("pactl list short sink-inputs"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

private:
    std::string run(const std::string& command) const {
        std::string full = "PULSE_SERVER=unix:" + socket_ + " " + command + " 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(full.c_str(), "r"), pclose);
        std::string out;
        if (!pipe) return out;
        std::array<char, 4096> buf{};
        for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
        return out;
    }

    std::string dir_, socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace marlin::desktop_support
