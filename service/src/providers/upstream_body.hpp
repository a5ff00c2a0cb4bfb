#pragma once
// The page's request translated into the bodies the upstream APIs expect.
#include "providers/chat_request.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace marlin {

struct DataUrl {
  std::string mime;
  std::string base64;
};
// Only base64 image data URLs are forwarded upstream.
std::optional<DataUrl> parse_image_data_url(std::string_view url);

std::string openai_chat_body(const ChatRequest& r, const std::string& model);
std::string gemini_body(const ChatRequest& r);
std::string images_body(const ChatRequest& r, const std::string& model, const std::string& size);

}  // namespace marlin
