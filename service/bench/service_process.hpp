// The built chat service run as a process of its own for a benchmark, so that
// its memory can be read from /proc apart from the benchmark's clients.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace marlin::bench {

class ServiceProcess {
 public:
  // Writes the configuration beside the benchmark, starts the service (BENCH_SERVICE
  // names another build) and waits for its "listening on http://HOST:PORT" line.
  ServiceProcess(const std::string& name, const std::string& config_json) {
    config_path_ = "/tmp/marlin-" + name + "-" + std::to_string(::getpid()) + ".json";
    std::ofstream(config_path_) << config_json;
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* exe = std::getenv("BENCH_SERVICE") ? std::getenv("BENCH_SERVICE") : MARLIN_SERVICE_EXE;
    std::vector<char*> argv = {const_cast<char*>(exe), config_path_.data(), nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (spawned != 0) {
      ::close(p[0]);
      throw std::runtime_error("could not start the service");
    }
    std::string line;
    char c = 0;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(p[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      stop();
      throw std::runtime_error("the service did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::remove(config_path_.c_str());
  }

  std::string config_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace marlin::bench
