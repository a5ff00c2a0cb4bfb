#pragma once
// The service's log: whole lines on standard error, each with the time and a
// level, written under one lock so that lines from several threads never mix.
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace marlin::log {

enum class level { debug, info, warn, error };

// "debug", "info", "warn", "error"; nothing for any other text.
std::optional<level> parse_level(std::string_view name);

// Lines below the threshold are dropped (info by default).
void set_threshold(level threshold);
bool enabled(level l);

// Where lines go (standard error by default); tests take them here.
using sink = std::function<void(std::string_view line)>;
void set_sink(sink s);

// One line: "2026-12-16T00:21:07.512Z WRN message". The message is the
// program's own text; values from outside reach it through text::log_value.
void write(level l, std::string_view message);

namespace detail {
template <class... A>
void write_parts(level l, const A&... parts) {
  if (!enabled(l)) return;  // nothing is formatted for a dropped line
  std::ostringstream out;
  (out << ... << parts);
  write(l, out.str());
}
}  // namespace detail

template <class... A>
void debug(const A&... parts) {
  detail::write_parts(level::debug, parts...);
}
template <class... A>
void info(const A&... parts) {
  detail::write_parts(level::info, parts...);
}
template <class... A>
void warn(const A&... parts) {
  detail::write_parts(level::warn, parts...);
}
template <class... A>
void error(const A&... parts) {
  detail::write_parts(level::error, parts...);
}

}  // namespace marlin::log
