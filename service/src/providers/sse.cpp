#include "providers/sse.hpp"

#include <cstring>
#include <stdexcept>

namespace marlin {

namespace {
// The first CR or LF: two memchr passes over the line, where
// find_first_of would look every character up in the set one by one.
std::size_t line_end(std::string_view bytes) {
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  const std::size_t lf_at = lf == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
  const void* cr = std::memchr(bytes.data(), '\r', lf_at);
  if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
  return lf == nullptr ? std::string_view::npos : lf_at;
}
}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  // Whole lines are cut out of the buffer at once; only a line left open
  // at its end is kept for the next call.
  while (!bytes.empty()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const auto eol = line_end(bytes);
    if (eol == std::string_view::npos) {
      if (partial_.size() + bytes.size() + data_.size() > max_) throw std::length_error("event too large");
      partial_.append(bytes);
      break;
    }
    const std::string_view piece = bytes.substr(0, eol);
    if (partial_.size() + piece.size() + data_.size() > max_) throw std::length_error("event too large");
    skip_lf_ = bytes[eol] == '\r';
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      line(partial_, out);
      partial_.clear();
    }
    bytes.remove_prefix(eol + 1);
  }
  return out;
}

std::vector<SseEvent> SseParser::finish() {
  std::vector<SseEvent> out;
  if (!partial_.empty()) {
    line(partial_, out);
    partial_.clear();
  }
  dispatch(out);
  return out;
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
  if (l.empty()) {
    dispatch(out);
    return;
  }
  if (l.front() == ':') return;  // comment / keep-alive
  std::string_view field = l;
  std::string_view value;
  if (const auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (has_data_) {
    out.push_back({event_.empty() ? "message" : event_, std::move(data_)});
    ++dispatched_;
  }
  data_.clear();
  event_.clear();
  has_data_ = false;
}

}  // namespace marlin
