#pragma once
// A PulseAudio server of the test's own, in a throw-away runtime folder, whose
// default source is a pipe fed with a sound file over and over, so that the
// window's microphone hears it. A null sink takes whatever the page plays.
#include "desktop_support.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace marlin::desktop_support {

class PulseCapture {
public:
    // `rawFile`: signed 16-bit little-endian mono PCM at `rate` Hz.
    PulseCapture(const std::string& rawFile, int rate) {
        char tmpl[] = "/tmp/marlin-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        fs::create_directories(dir_ + "/runtime");
        fs::permissions(dir_ + "/runtime", fs::perms::owner_all);
        fifo_ = dir_ + "/mic.fifo";
        // module-pipe-source makes the pipe itself.
        socket_ = dir_ + "/runtime/native";
        const std::string rateText = std::to_string(rate);
        pid_ = spawn({"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--disallow-exit", "--system=no", "--log-target=stderr",
                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                      "--load=module-null-sink sink_name=speakers",
                      "--load=module-pipe-source source_name=microphone file=" + fifo_ + " format=s16le rate=" +
                          rateText + " channels=1",
                      "--load=module-always-sink"},
                     environment(), dir_ + "/pulse.log");
        if (pid_ < 0) return;
        // The writer keeps the pipe full; PulseAudio reads it at the sound's own pace.
        std::string data = readFile(rawFile);
        feeder_ = std::thread([this, rate, data = std::move(data)] {
            int fd = -1;
            while (!stop_ && fd < 0) {
                fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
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
        ready_ = waitFor([&] { return fs::exists(socket_); }, 10s);
    }
    ~PulseCapture() {
        stop_ = true;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitExit(pid_, 5s);
        }
        // A writer blocked on a pipe whose reader has gone gets EPIPE; SIGPIPE is ignored for that.
        if (feeder_.joinable()) feeder_.join();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return readFile(dir_ + "/pulse.log"); }
    // What a client of this server needs in its environment.
    std::vector<std::string> environment() const {
        return {"XDG_RUNTIME_DIR=" + dir_ + "/runtime", "PULSE_SERVER=unix:" + socket_, "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
                "PULSE_STATE_PATH=" + dir_ + "/state", "HOME=" + dir_};
    }
    std::vector<std::string> clientEnvironment() const {
        return {"PULSE_SERVER=unix:" + socket_, "PULSE_SOURCE=microphone", "PULSE_SINK=speakers"};
    }

private:
    std::string dir_, fifo_, socket_;
    pid_t pid_ = -1;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
};

}  // namespace marlin::desktop_support
