#pragma once
// The prompt as the page sends it to /chat/sendChat, read and checked.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace marlin
