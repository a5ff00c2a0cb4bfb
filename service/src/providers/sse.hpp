#pragma once
// Incremental server-sent-events parser: bytes go in as they arrive (split
// anywhere, even inside a UTF-8 character), whole events come out.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace marlin {

struct SseEvent {
  std::string event;  // "message" unless named
  std::string data;   // data lines joined with \n
};

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = 8 * 1024 * 1024) : max_(max_event_bytes) {}

  // Appends bytes; returns the events completed by them. Throws
  // std::length_error when one event grows beyond the limit.
  std::vector<SseEvent> feed(std::string_view bytes);

  // Flushes an event left unterminated at the end of the stream.
  std::vector<SseEvent> finish();

  // Events with data seen so far: none at the end means the body was no event stream.
  std::size_t dispatched() const { return dispatched_; }

 private:
  void line(std::string_view l, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::size_t max_;
  std::string partial_;  // the current unterminated line
  bool skip_lf_ = false;  // last chunk ended in CR
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::size_t dispatched_ = 0;
};

}  // namespace marlin
