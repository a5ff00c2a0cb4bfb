#pragma once
// Incremental server-sent-events parser: bytes go in as they arrive (split
// anywhere, even inside a UTF-8 character), whole events come out.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace marlin {

struct SseEvent {
  std::string event;  // "message" unless named
  std::string data;   // data lines joined with \n
};

// What to call for each completed event: (event name, data). The views
// last for the call only. Refers to a callable that outlives it.
class SseCallback {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SseCallback>>>
  SseCallback(F&& f)  // NOLINT: made from lambdas at the call
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* t, std::string_view event, std::string_view data) {
          (*static_cast<std::remove_reference_t<F>*>(t))(event, data);
        }) {}
  void operator()(std::string_view event, std::string_view data) const { call_(target_, event, data); }

 private:
  void* target_;
  void (*call_)(void*, std::string_view, std::string_view);
};

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = 8 * 1024 * 1024) : max_(max_event_bytes) {}

  // Takes bytes and hands over each event they complete. An event whose
  // data is one line within the bytes is handed over without a copy.
  // Throws std::length_error when one event grows beyond the limit.
  void feed(std::string_view bytes, SseCallback on_event);
  // Hands over an event left unterminated at the end of the stream.
  void finish(SseCallback on_event);

  // The same, collecting the events.
  std::vector<SseEvent> feed(std::string_view bytes);
  std::vector<SseEvent> finish();

  // Events with data seen so far: none at the end means the body was no event stream.
  std::size_t dispatched() const { return dispatched_; }

 private:
  // `stable`: the line lies in the bytes of the current feed, not in partial_.
  void line(std::string_view l, bool stable, const SseCallback& on_event);
  void dispatch(const SseCallback& on_event);
  std::size_t data_size() const { return data_is_view_ ? data_view_.size() : data_.size(); }
  void own_data();

  std::size_t max_;
  std::string partial_;   // the current unterminated line
  bool skip_lf_ = false;  // last chunk ended in CR
  std::string event_;
  std::string data_;
  std::string_view data_view_;  // the data, while it lies in the bytes being fed
  bool data_is_view_ = false;
  bool has_data_ = false;
  std::size_t dispatched_ = 0;
};

}  // namespace marlin
