/*
 * Starts helper programs with fork and execve, with pipes on their stdin and stdout and their
 * stderr sent to /dev/null, then drives them from Asio coroutines. spawn_piped does the fork: it
 * resolves the program through PATH beforehand, sets resource limits in the child, and uses a
 * close-on-exec pipe to learn whether exec failed. run_process writes the whole input and collects
 * output up to a cap, racing both against a timeout, then reaps the child. StreamingProcess
 * instead hands the read end to the caller, writes the input in the background from arm, and reaps
 * the child in finish or else in its destructor.
 */
#include "process/subprocess.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to execve so the child gets the service's own environment, as execvp would give it.
extern char** environ;

namespace marlin {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// Owns one descriptor and closes it when replaced or destroyed; -1 means empty. A move leaves the
// source empty, so a descriptor has one owner; release hands it out without closing it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A started child whose stdin and stdout are pipes to us; its stderr goes to /dev/null.
struct PipedChild {
  pid_t pid = -1;
  Fd to_child, from_child;
};

// The program's path as execvp would find it, looked up before the fork:
// between fork and exec only async-signal-safe calls may run.
std::string find_program(const std::string& name) {
  // A name containing a slash is used as given, relative or absolute, with no PATH search.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to a fixed list of directories.
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, as in "a::b" or a leading colon, stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The empty string means not found, which spawn_piped treats as a failed start.
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Nullopt for every failure up to and including exec; otherwise the pid and our ends of both
// pipes. Each Fd closes its end if a later step returns early.
std::optional<PipedChild> spawn_piped(const std::vector<std::string>& argv, const ProcessLimits& limits = {}) {
  // Writing to a pipe whose reader died must fail, not end the service.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  if (argv.empty()) return std::nullopt;
  const std::string program = find_program(argv[0]);
  if (program.empty()) return std::nullopt;
  std::array<int, 2> in_pipe{}, out_pipe{}, exec_pipe{};
  // Close-on-exec keeps these descriptors out of the executed program; only the copies made by
  // dup2 onto 0 and 1 survive, since dup2 clears the flag.
  if (pipe2(in_pipe.data(), O_CLOEXEC) != 0) return std::nullopt;
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::nullopt;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // Closed by a successful exec; a failed one writes its errno here.
  if (pipe2(exec_pipe.data(), O_CLOEXEC) != 0) return std::nullopt;
  Fd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork, since the child may only make async-signal-safe calls.
  const rlimit as{limits.address_space_bytes, limits.address_space_bytes};
  // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
  const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds) + 1};
  const rlimit no_core{0, 0};

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    bool ok = ::dup2(in_read.fd, 0) == 0 && ::dup2(out_write.fd, 1) == 1;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok = ok && null >= 0 && ::dup2(null, 2) == 2;
    ok = ok && ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    if (limits.address_space_bytes > 0) ok = ok && ::setrlimit(RLIMIT_AS, &as) == 0;
    if (limits.cpu_seconds > 0) ok = ok && ::setrlimit(RLIMIT_CPU, &cpu) == 0;
    // execve returns only on failure; its errno is then sent back through exec_write.
    if (ok) ::execve(program.c_str(), args.data(), environ);
    const int err = errno;
    [[maybe_unused]] const ssize_t w = ::write(exec_write.fd, &err, sizeof err);
    ::_exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file after a
  // successful exec.
  exec_write = Fd();
  // The child's ends close here, so that its exit is seen as the end of its output.
  in_read = Fd();
  out_write = Fd();
  int err = 0;
  ssize_t n = 0;
  do {
    // Returns 0 when exec closed the pipe, or the errno's bytes when it failed; EINTR retries.
    n = ::read(exec_read.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // The child has already reached _exit(127), so this wait reaps it rather than leaving a zombie.
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return PipedChild{pid, Fd(in_write.release()), Fd(out_read.release())};
}

}  // namespace

std::shared_ptr<StreamingProcess> StreamingProcess::start(const net::any_io_executor& ex,
                                                          const std::vector<std::string>& argv, std::string input,
                                                          std::chrono::milliseconds timeout) {
  // No ProcessLimits here: a streaming child runs without address-space or CPU limits, only
  // without core dumps.
  auto child = spawn_piped(argv);
  if (!child) return nullptr;
  auto p = std::make_shared<StreamingProcess>(ex, child->pid, child->to_child.release(), child->from_child.release());
  // arm calls shared_from_this and weak_from_this, so it can run only once make_shared has
  // returned, never from the constructor.
  p->arm(timeout, std::move(input));
  return p;
}

StreamingProcess::StreamingProcess(const net::any_io_executor& ex, int pid, int in_fd, int out_fd)
    : pid_(pid), to_child_(ex, in_fd), from_child_(ex, out_fd), timer_(ex) {}

void StreamingProcess::arm(std::chrono::milliseconds timeout, std::string input) {
  // The timer holds only a weak pointer, so a pending timeout does not keep the object alive.
  std::weak_ptr<StreamingProcess> weak = weak_from_this();
  timer_.expires_after(timeout);
  timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timed_out_ = true;
      self->kill();
    }
  });
  // The shared string keeps the buffer alive until async_write completes, and the captured self
  // keeps the object alive with it. Closing to_child_ afterwards gives the child end of file on
  // stdin, whether the write succeeded or not.
  auto text = std::make_shared<std::string>(std::move(input));
  net::async_write(to_child_, net::buffer(*text),
                   [self = shared_from_this(), text](boost::system::error_code, std::size_t) {
                     boost::system::error_code ignored;
                     self->to_child_.close(ignored);
                   });
}

StreamingProcess::~StreamingProcess() {
  if (reaped_) return;
  // Never left as a zombie: a child still running is killed and reaped.
  int status = 0;
  // A child that has already exited is reaped without being signalled.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

net::awaitable<std::size_t> StreamingProcess::read_some(char* buf, std::size_t size) {
  // Any error, end of file included, reads as 0.
  auto [ec, n] = co_await from_child_.async_read_some(net::buffer(buf, size), net::as_tuple(net::use_awaitable));
  co_return ec ? 0 : n;
}

void StreamingProcess::kill() {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

// The read end is closed and the timer cancelled first, so the timeout can no longer fire during
// the wait.
net::awaitable<int> StreamingProcess::finish() {
  boost::system::error_code ignored;
  from_child_.close(ignored);
  timer_.cancel();
  int status = 0;
  net::steady_timer wait(timer_.get_executor());
  // Polls every 10 ms without blocking the thread; after 200 polls, about two seconds, the child
  // is sent SIGKILL and polling goes on until it is reaped.
  for (int waited = 0; !reaped_; ++waited) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error also marks it reaped, so neither kill nor the destructor touches that pid
    // again; it reports -1.
    if (r == pid_ || r < 0) {
      reaped_ = true;
      if (r < 0) co_return -1;
      break;
    }
    if (waited == 200) ::kill(pid_, SIGKILL);
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

net::awaitable<ProcessResult> run_process(const std::vector<std::string>& argv, std::string input,
                                          std::chrono::milliseconds timeout, std::size_t max_output,
                                          const ProcessLimits& limits) {
  ProcessResult result;
  auto ex = co_await net::this_coro::executor;
  auto child = spawn_piped(argv, limits);
  // started stays false and every other field keeps its default.
  if (!child) co_return result;
  result.started = true;
  const pid_t pid = child->pid;

  net::posix::stream_descriptor to_child(ex, child->to_child.release());
  net::posix::stream_descriptor from_child(ex, child->from_child.release());

  // The three lambdas capture locals by reference, which is sound only because all of them are
  // awaited below.
  auto feed = [&]() -> net::awaitable<void> {
    co_await net::async_write(to_child, net::buffer(input), net::as_tuple(net::use_awaitable));
    boost::system::error_code ignored;
    to_child.close(ignored);
  };
  auto drain = [&]() -> net::awaitable<void> {
    std::array<char, 16 * 1024> buf{};
    while (true) {
      auto [ec, n] = co_await from_child.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (n > 0) {
        // The check comes before appending, so output never exceeds max_output: with a cap of 100
        // and 90 bytes held, a 16-byte read sets output_too_large and those 16 bytes are dropped.
        if (result.output.size() + n > max_output) {
          result.output_too_large = true;
          ::kill(pid, SIGKILL);
          break;
        }
        result.output.append(buf.data(), n);
      }
      // Bytes and an error can arrive together; the bytes are kept first.
      if (ec) break;
    }
  };
  net::steady_timer timer(ex);
  auto watchdog = [&]() -> net::awaitable<void> {
    timer.expires_after(timeout);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (!ec) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);  // its pipes close, so feed and drain finish
    }
  };

  // feed and drain run together while watchdog races both; whichever side finishes first cancels
  // the other.
  co_await ((feed() && drain()) || watchdog());

  // Reap it; give a child that closed its output a moment, then kill it.
  int status = 0;
  bool reaped = false;
  // The same poll as finish, reusing the timer now that the watchdog is done.
  for (int waited = 0;; ++waited) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    reaped = r == pid;
    if (r == pid || r < 0) break;
    if (waited == 200) ::kill(pid, SIGKILL);
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
  // exit_code stays -1 unless the child exited normally, and signal stays 0 unless a signal ended
  // it.
  if (reaped && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (reaped && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  co_return result;
}

}  // namespace marlin
