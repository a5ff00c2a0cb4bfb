#pragma once
// The text that streamed upstream events carry, taken out event by event.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marlin {

enum class EventShape { openai, gemini };

// Takes the text out of streamed upstream events without building a
// document; one per stream, reused for each of its events.
class EventTextReader {
 public:
  explicit EventTextReader(EventShape shape);
  ~EventTextReader();
  EventTextReader(EventTextReader&&) noexcept;
  EventTextReader& operator=(EventTextReader&&) noexcept;
  // Appends the text the event's data carries to out; false when it carries
  // none. Throws UpstreamError, leaving out as it was, when the event is
  // not a JSON object (malformed) or reports an error (reported).
  bool append(std::string_view data, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text carried by one event on a reader of its own; std::nullopt for an
// event without text. Throws as EventTextReader::append does. Kept for the
// unit tests, which check single events without a stream around them.
std::optional<std::string> openai_delta(std::string_view data);
std::optional<std::string> gemini_delta(std::string_view data);

}  // namespace marlin
