#pragma once
// Runs a helper program without a shell: an argument vector, input on
// stdin, output from stdout, bounded in time and size.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace marlin {

// Fences put on a child before it runs its program; 0 leaves one unset.
struct ProcessLimits {
  std::size_t address_space_bytes = 0;  // RLIMIT_AS: what it may map, heap included
  int cpu_seconds = 0;                  // RLIMIT_CPU: it is killed past it
};

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  bool output_too_large = false;
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  std::string output;
};

// A helper whose output is read as it comes, for output too large to
// hold. Its input is written in the background; it is killed when its
// time is up or when the object goes, and always reaped.
class StreamingProcess : public std::enable_shared_from_this<StreamingProcess> {
 public:
  // Null when the program cannot be started.
  static std::shared_ptr<StreamingProcess> start(const boost::asio::any_io_executor& ex,
                                                 const std::vector<std::string>& argv, std::string input,
                                                 std::chrono::milliseconds timeout);
  ~StreamingProcess();
  StreamingProcess(const StreamingProcess&) = delete;
  StreamingProcess& operator=(const StreamingProcess&) = delete;

  // Bytes read into buf; 0 at the end of the output.
  boost::asio::awaitable<std::size_t> read_some(char* buf, std::size_t size);
  void kill();
  // Reaps it: the exit code, -1 when it did not exit normally.
  boost::asio::awaitable<int> finish();
  bool timed_out() const { return timed_out_; }

  StreamingProcess(const boost::asio::any_io_executor& ex, int pid, int in_fd, int out_fd);

 private:
  void arm(std::chrono::milliseconds timeout, std::string input);
  int pid_;
  bool reaped_ = false;
  bool timed_out_ = false;
  boost::asio::posix::stream_descriptor to_child_;
  boost::asio::posix::stream_descriptor from_child_;
  boost::asio::steady_timer timer_;
};

// Output past max_output is not read: the child is killed and the result
// says output_too_large.
boost::asio::awaitable<ProcessResult> run_process(const std::vector<std::string>& argv, std::string input,
                                                  std::chrono::milliseconds timeout, std::size_t max_output,
                                                  const ProcessLimits& limits = {});

}  // namespace marlin
