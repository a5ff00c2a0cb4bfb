#pragma once
// The prompt as the page sends it, and its translation into the bodies the
// upstream APIs expect.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marlin {

struct ChatMessage {
  std::string role;  // "user", "assistant" or "system"
  std::string text;
  std::string image_url;  // a data URL, or empty
};

struct ChatRequest {
  std::string q;
  std::string img_base;
  std::string model;
  std::string token;
  std::string file_content;
  // The earlier messages as the JSON text of their list, checked when the
  // request was read; empty when there are none. They are taken out one at
  // a time (for_each_message) as the upstream body is written, so that a
  // list of many tiny messages never becomes as many objects in memory.
  std::string history_json;
  std::size_t history_size = 0;  // the messages in it that count
};

// Each earlier message of the request, oldest first; messages of a role
// other than user, assistant (model) and system are left out.
void for_each_message(const ChatRequest& r, const std::function<void(const ChatMessage&)>& f);

// A request the service cannot use; what() is the Chinese reply text.
struct BadRequest : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Reads the JSON body of /chat/sendChat. chatMsg may be the JSON text of a
// message list (chat or Google shape), of an empty text, or empty itself.
ChatRequest parse_chat_request(std::string_view body);

// The question the model answers: the file's text, a line feed, the question.
std::string question_text(const ChatRequest& r);

struct DataUrl {
  std::string mime;
  std::string base64;
};
// Only base64 image data URLs are forwarded upstream.
std::optional<DataUrl> parse_image_data_url(std::string_view url);

std::string openai_chat_body(const ChatRequest& r, const std::string& model);
std::string gemini_body(const ChatRequest& r);
std::string images_body(const ChatRequest& r, const std::string& model, const std::string& size);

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
  // none. Throws std::runtime_error, leaving out as it was, when the event
  // is not a JSON object or reports an error.
  bool append(std::string_view data, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text carried by one streamed upstream event; std::nullopt for an event
// without text. Throws std::runtime_error when the event reports an error.
std::optional<std::string> openai_delta(std::string_view data);
std::optional<std::string> gemini_delta(std::string_view data);

// Text of a whole, non-streamed answer (a server that ignored the request
// for a stream). Throws std::runtime_error, naming the kind of body, when
// it holds no text.
std::string openai_document_text(std::string_view body);
std::string gemini_document_text(std::string_view body);

// Markup for an images API answer ({data:[{url}|{b64_json}]}); throws
// std::runtime_error when the answer holds no usable image.
std::string image_markup_from_answer(std::string_view answer);

}  // namespace marlin
