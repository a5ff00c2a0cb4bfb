#pragma once
// What the service's event-driven JSON readers share: no document is built,
// so their limits are the library's own, and UTF-8 is checked beforehand.
#include <boost/json.hpp>

namespace marlin::json_events {

// The sizes a Boost.JSON handler must declare: those of a parsed document.
struct Limits {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
};

// UTF-8 is checked beforehand over the whole input, many bytes at a time
// where the parser checks character by character; the verdict is the
// same, since bytes outside strings must be ASCII anyway.
inline boost::json::parse_options lenient_utf8() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;
  return o;
}

}  // namespace marlin::json_events
