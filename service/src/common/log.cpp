/*
 * Builds each line as a UTC millisecond timestamp, a three-letter level tag and the message with
 * its line breaks flattened, then hands it to the sink or to stderr. The threshold is an atomic,
 * so enabled() needs no lock. The sink is swapped and called under sink_lock, so a sink must not
 * log, since that lock is not recursive.
 */
#include "common/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace marlin::log {
namespace {

std::atomic<int> threshold_value{static_cast<int>(level::info)};
std::mutex sink_lock;

// A function-local static, so it is built on first use whatever the order in which statics start.
sink& current_sink() {
  static sink s;
  return s;
}

const char* tag(level l) {
  switch (l) {
    case level::debug: return "DBG";
    case level::info: return "INF";
    case level::warn: return "WRN";
    case level::error: return "ERR";
  }
  // Reached only by a value outside the four enumerators.
  return "???";
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The milliseconds within the current second, since to_time_t drops them. For example
  // 1,700,000,000,512 ms gives 512.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::optional<level> parse_level(std::string_view name) {
  if (name == "debug") return level::debug;
  if (name == "info") return level::info;
  if (name == "warn") return level::warn;
  if (name == "error") return level::error;
  return std::nullopt;
}

void set_threshold(level threshold) { threshold_value.store(static_cast<int>(threshold)); }

bool enabled(level l) { return static_cast<int>(l) >= threshold_value.load(); }

void set_sink(sink s) {
  std::lock_guard guard(sink_lock);
  current_sink() = std::move(s);
}

void write(level l, std::string_view message) {
  if (!enabled(l)) return;
  std::string line = timestamp();
  line += ' ';
  line += tag(l);
  line += ' ';
  // A message never spans lines, whatever its caller built.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard guard(sink_lock);
  if (current_sink()) {
    current_sink()(line);
  } else {
    // Flushed on every line, so nothing waits in stdio's buffer if the process dies.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace marlin::log
