#pragma once
// A PulseAudio server of the test's own: a native socket in a throw-away runtime
// folder, no D-Bus, no autospawn, a null sink "speakers" that takes whatever the
// window plays and, when asked for, a microphone: a pipe source fed with a sound
// file over and over. Stopped and removed at the end.
#include "desktop_support.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marlin::desktop_support {

class PulseServer {
public:
    // The sink only.
    PulseServer() { start({}); }
    // The sink and the microphone. `rawFile`: signed 16-bit little-endian mono PCM at `rate` Hz.
    PulseServer(const std::string& rawFile, int rate) { start(Microphone{rawFile, rate}); }
    ~PulseServer() {
        stop_ = true;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!waitExit(pid_, 5s)) {
                kill(pid_, SIGKILL);
                waitExit(pid_, 5s);
            }
        }
        // A writer blocked on a pipe whose reader has gone gets EPIPE; the test ignores SIGPIPE for that.
        if (feeder_.joinable()) feeder_.join();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return readFile(dir_ + "/server.log"); }
    // What a client needs in its environment to reach this server only.
    std::vector<std::string> clientEnvironment() const {
        std::vector<std::string> env{"PULSE_SERVER=unix:" + socket_, "PULSE_RUNTIME_PATH=" + runtime_,
                                     "PULSE_SINK=speakers"};
        if (microphone_) env.push_back("PULSE_SOURCE=microphone");
        return env;
    }
    // Streams playing into the sink now, one line each.
    std::vector<std::string> sinkInputs() const {
        std::vector<std::string> out;
        std::stringstream lines(run("pactl list short sink-inputs"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

private:
    struct Microphone {
        std::string rawFile;
        int rate = 0;
    };

    void start(const std::optional<Microphone>& microphone) {
        char tmpl[] = "/tmp/marlin-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        runtime_ = dir_ + "/runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        socket_ = runtime_ + "/native";
        microphone_ = microphone.has_value();
        std::vector<std::string> argv{"/usr/bin/pulseaudio",
                                      "-n",
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--use-pid-file=no",
                                      "--disallow-exit",
                                      "--system=no",
                                      "--log-target=stderr",
                                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                                      "--load=module-null-sink sink_name=speakers"};
        // module-pipe-source makes the pipe itself.
        const std::string fifo = dir_ + "/mic.fifo";
        if (microphone)
            argv.insert(argv.end(), {"--load=module-pipe-source source_name=microphone file=" + fifo +
                                         " format=s16le rate=" + std::to_string(microphone->rate) + " channels=1",
                                     "--load=module-always-sink"});
        pid_ = spawn(argv,
                     {"XDG_RUNTIME_DIR=" + runtime_, "PULSE_RUNTIME_PATH=" + runtime_, "PULSE_STATE_PATH=" + dir_ + "/state",
                      "HOME=" + dir_},
                     dir_ + "/server.log");
        if (pid_ < 0) return;
        if (microphone) feed(fifo, readFile(microphone->rawFile), microphone->rate);
        ready_ = waitFor([&] { return run("pactl info").find("Default Sink: speakers") != std::string::npos; }, 15s);
    }

    // The writer keeps the pipe full; PulseAudio reads it at the sound's own pace.
    void feed(const std::string& fifo, std::string data, int rate) {
        feeder_ = std::thread([this, fifo, rate, data = std::move(data)] {
            int fd = -1;
            while (!stop_ && fd < 0) {
                fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) std::this_thread::sleep_for(20ms);
            }
            if (fd < 0) return;
            fcntl(fd, F_SETFL, 0);
            // Sound, then a second of silence, again and again.
            std::string silence(static_cast<std::size_t>(2 * rate), '\0');
            while (!stop_) {
                const std::string* pieces[] = {&data, &silence};
                for (const std::string* piece : pieces) {
                    std::size_t at = 0;
                    while (!stop_ && at < piece->size()) {
                        ssize_t n = write(fd, piece->data() + at, std::min<std::size_t>(4096, piece->size() - at));
                        if (n <= 0) {
                            if (errno == EINTR) continue;
                            stop_ = true;
                            break;
                        }
                        at += static_cast<std::size_t>(n);
                    }
                }
            }
            close(fd);
        });
    }

    std::string run(const std::string& command) const {
        std::string full = "PULSE_SERVER=unix:" + socket_ + " " + command + " 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(full.c_str(), "r"), pclose);
        std::string out;
        if (!pipe) return out;
        std::array<char, 4096> buf{};
        for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
        return out;
    }

    std::string dir_, runtime_, socket_;
    pid_t pid_ = -1;
    bool microphone_ = false;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
};

}  // namespace marlin::desktop_support
