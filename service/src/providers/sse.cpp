/*
 * Splits a byte stream into lines ended by CR, LF or CRLF and turns them into server-sent events.
 * feed cuts whole lines out of each chunk, keeps a trailing open line in partial_, and sets
 * skip_lf_ when a chunk ends in CR. line applies data and event fields, and dispatch hands the
 * event over and resets the state. A first data line lying in the fed bytes stays a view until
 * more data or the end of feed forces own_data to copy it. The vector overloads wrap the callback
 * ones, copying each event.
 */
#include "providers/sse.hpp"

#include <cstring>
#include <stdexcept>

namespace marlin {

namespace {
// The first CR or LF: two memchr passes over the line, where
// find_first_of would look every character up in the set one by one.
std::size_t line_end(std::string_view bytes) {
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  const std::size_t lf_at =
      lf == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
  // CR is searched only before the first LF, so the earliest of the two wins: in "a\r\nb" LF is at
  // 2, CR at 1, giving 1.
  const void* cr = std::memchr(bytes.data(), '\r', lf_at);
  if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
  return lf == nullptr ? std::string_view::npos : lf_at;
}
}  // namespace

void SseParser::feed(std::string_view bytes, SseCallback on_event) {
  // Whole lines are cut out of the buffer at once; only a line left open
  // at its end is kept for the next call.
  while (!bytes.empty()) {
    // An LF right after a CR completes CRLF; read as a line of its own, it would be empty and
    // would dispatch.
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const auto eol = line_end(bytes);
    if (eol == std::string_view::npos) {
      // The limit counts the open line plus the data already gathered, checked before anything is
      // appended.
      if (partial_.size() + bytes.size() + data_size() > max_) throw std::length_error("event too large");
      partial_.append(bytes);
      break;
    }
    const std::string_view piece = bytes.substr(0, eol);
    if (partial_.size() + piece.size() + data_size() > max_) throw std::length_error("event too large");
    skip_lf_ = bytes[eol] == '\r';
    if (partial_.empty()) {
      // The piece lies in the caller's bytes, so a data value may be kept as a view.
      line(piece, true, on_event);
    } else {
      partial_.append(piece);
      line(partial_, false, on_event);
      partial_.clear();
    }
    bytes.remove_prefix(eol + 1);
  }
  // Copies a data view, since the caller's bytes are gone once feed returns.
  own_data();  // the bytes are gone after this call
}

// A stream's last line may lack a terminator, and its event may lack the closing blank line; both
// are handled here.
void SseParser::finish(SseCallback on_event) {
  if (!partial_.empty()) {
    line(partial_, false, on_event);
    partial_.clear();
  }
  dispatch(on_event);
}

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  feed(bytes, [&](std::string_view e, std::string_view d) { out.push_back({std::string(e), std::string(d)}); });
  return out;
}

std::vector<SseEvent> SseParser::finish() {
  std::vector<SseEvent> out;
  finish([&](std::string_view e, std::string_view d) { out.push_back({std::string(e), std::string(d)}); });
  return out;
}

void SseParser::own_data() {
  if (!data_is_view_) return;
  data_.assign(data_view_);
  data_is_view_ = false;
}

void SseParser::line(std::string_view l, bool stable, const SseCallback& on_event) {
  if (l.empty()) {
    dispatch(on_event);
    return;
  }
  if (l.front() == ':') return;  // comment / keep-alive
  std::string_view field = l;
  std::string_view value;
  if (const auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Only one leading space is dropped: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // A later data line copies the first and joins it with a newline.
    if (!has_data_ && stable) {
      data_view_ = value;
      data_is_view_ = true;
    } else {
      own_data();
      if (has_data_) data_ += '\n';
      data_ += value;
    }
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  }
}

void SseParser::dispatch(const SseCallback& on_event) {
  if (has_data_) {
    ++dispatched_;
    on_event(event_.empty() ? std::string_view("message") : std::string_view(event_),
             data_is_view_ ? data_view_ : std::string_view(data_));
  }
  // Runs even without data, so a bare event field does not carry over to the next event.
  data_.clear();
  data_is_view_ = false;
  event_.clear();
  has_data_ = false;
}

}  // namespace marlin
