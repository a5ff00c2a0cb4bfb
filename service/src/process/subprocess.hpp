#pragma once
// Runs a helper program without a shell: an argument vector, input on
// stdin, output from stdout, bounded in time and size.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace marlin {

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  bool output_too_large = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;
};

boost::asio::awaitable<ProcessResult> run_process(const std::vector<std::string>& argv, std::string input,
                                                  std::chrono::milliseconds timeout, std::size_t max_output);

}  // namespace marlin
