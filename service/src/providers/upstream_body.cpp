// The request bodies the upstream APIs expect, written straight from the
// page's request without a document in between.
#include "providers/upstream_body.hpp"

#include "common/json_string.hpp"

#include <boost/json.hpp>

namespace json = boost::json;

namespace marlin {

std::optional<DataUrl> parse_image_data_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/";
  // For "data:image/png;base64,AAAA", meta is "image/png;base64", mime "image/png", data "AAAA".
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // 5 skips "data:", which the prefix check ensures.
  const std::string_view meta = url.substr(5, comma - 5);  // image/png;base64
  constexpr std::string_view b64 = ";base64";
  // `<=` rejects a meta that is ";base64" alone.
  if (meta.size() <= b64.size() || meta.substr(meta.size() - b64.size()) != b64) return std::nullopt;
  const std::string_view mime = meta.substr(0, meta.size() - b64.size());
  // A mime with other parameters before ";base64" is refused.
  if (mime.find(';') != std::string_view::npos) return std::nullopt;
  return DataUrl{std::string(mime), std::string(url.substr(comma + 1))};
}

namespace {

// Room for the whole body up front: written into a string that doubles as
// it grows, a large one would be held one and a half times over meanwhile.
std::size_t body_estimate(const ChatRequest& r) {
  // Allows 64 bytes per history message for keys and punctuation, and 256 for the fixed wrapper.
  return r.history_json.size() + r.history_size * 64 + r.q.size() + r.file_content.size() + r.img_base.size() + 256;
}

void append_openai_message(std::string& out, std::string_view role, const std::string& text,
                           const std::string& image_url) {
  out += R"({"role":)";
  json_text::append(out, role);
  out += R"(,"content":)";
  // An image that is not a base64 image data URL is dropped, and the content is sent as a plain
  // string.
  if (image_url.empty() || !parse_image_data_url(image_url)) {
    json_text::append(out, text);
  } else {
    out += R"([{"type":"text","text":)";
    json_text::append(out, text);
    out += R"(},{"type":"image_url","image_url":{"url":)";
    json_text::append(out, image_url);
    out += "}}]";
  }
  out += '}';
}

void append_gemini_content(std::string& out, std::string_view role, const std::string& text, const std::string& image) {
  out += R"({"role":)";
  // Any role but assistant is sent as user.
  json_text::append(out, role == "assistant" ? "model" : "user");
  out += R"(,"parts":[{"text":)";
  json_text::append(out, text);
  out += '}';
  // An empty image fails the prefix check, so only the text part is written.
  if (auto d = parse_image_data_url(image)) {
    out += R"(,{"inline_data":{"mime_type":)";
    json_text::append(out, d->mime);
    out += R"(,"data":)";
    json_text::append(out, d->base64);
    out += "}}";
  }
  out += "]}";
}

}  // namespace

std::string openai_chat_body(const ChatRequest& r, const std::string& model) {
  std::string out;
  out.reserve(body_estimate(r));
  out += R"({"model":)";
  json_text::append(out, model);
  out += R"(,"messages":[)";
  for_each_message(r, [&](const ChatMessage& m) {
    append_openai_message(out, m.role, m.text, m.image_url);
    // The trailing comma is always followed by the question's message.
    out += ',';
  });
  append_openai_message(out, "user", question_text(r), r.img_base);
  out += R"(],"stream":true})";
  return out;
}

std::string gemini_body(const ChatRequest& r) {
  std::string out;
  out.reserve(body_estimate(r));
  out += R"({"contents":[)";
  for_each_message(r, [&](const ChatMessage& m) {
    // System messages are left out, not rewritten to another role.
    if (m.role == "system") return;  // no such role in that API's contents
    append_gemini_content(out, m.role, m.text, m.image_url);
    out += ',';
  });
  append_gemini_content(out, "user", question_text(r), r.img_base);
  out += "]}";
  return out;
}

std::string images_body(const ChatRequest& r, const std::string& model, const std::string& size) {
  json::object o{{"prompt", question_text(r)}, {"n", 1}, {"size", size}};
  // The model key is written only when a model is given.
  if (!model.empty()) o["model"] = model;
  return json::serialize(o);
}

}  // namespace marlin
