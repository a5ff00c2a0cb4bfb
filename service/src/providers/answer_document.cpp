// Whole upstream answers read as documents: a chat answer from a server
// that ignored the request for a stream, and an images API answer.
#include "providers/answer_document.hpp"

#include "common/text.hpp"
#include "providers/sse.hpp"
#include "providers/upstream_error.hpp"

#include <boost/json.hpp>

#include <optional>

namespace json = boost::json;

namespace marlin {

namespace {
// Their messages go to the log only: what the answer lacked.
[[noreturn]] void malformed(const char* why) { throw UpstreamError(UpstreamFailure::malformed, why); }
// The message is fixed: the upstream's own error text is not passed on.
[[noreturn]] void reported() { throw UpstreamError(UpstreamFailure::reported, "upstream reported an error"); }

// Joins the string text of every part of the first candidate only; nullopt when the shape is
// missing or no part has string text, so a part whose text is "" still counts.
std::optional<std::string> gemini_text(const json::object& o) {
  const auto* cands = o.if_contains("candidates");
  if (cands == nullptr || !cands->is_array() || cands->as_array().empty()) return std::nullopt;
  const auto& first = cands->as_array().front();
  if (!first.is_object()) return std::nullopt;
  const auto* content = first.as_object().if_contains("content");
  if (content == nullptr || !content->is_object()) return std::nullopt;
  const auto* parts = content->as_object().if_contains("parts");
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const auto& p : parts->as_array()) {
    if (!p.is_object()) continue;
    if (const auto* t = p.as_object().if_contains("text"); t && t->is_string()) {
      out += t->as_string();
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// Any object with an "error" member is a reported error, whatever else it holds; arrays and
// scalars pass through for the caller to check.
json::value parse_document(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) malformed("200 answer that is neither an event stream nor JSON");
  if (v.is_object() && v.as_object().contains("error")) reported();
  return v;
}

// Only the first element of data is used. An object without data must carry url or b64_json
// itself, as a single stream event does.
std::string image_markup_from_object(const json::object& o) {
  // {data:[{url}|{b64_json}]}, or an event's own {url}|{b64_json}.
  const json::object* holder = &o;
  if (const auto* data = o.if_contains("data")) {
    if (!data->is_array() || data->as_array().empty() || !data->as_array().front().is_object()) {
      malformed("images answer without data");
    }
    holder = &data->as_array().front().as_object();
  } else if (!o.contains("url") && !o.contains("b64_json")) {
    malformed("images answer without data");
  }
  const auto& first = *holder;
  std::string src;
  // url wins when both url and b64_json are present.
  if (const auto* u = first.if_contains("url"); u && u->is_string()) {
    src = std::string(u->as_string());
    // Only web addresses: a javascript: or other scheme never reaches the page.
    if (src.rfind("https://", 0) != 0 && src.rfind("http://", 0) != 0) {
      malformed("images answer with an unusable address");
    }
  } else if (const auto* b = first.if_contains("b64_json"); b && b->is_string()) {
    // The base64 is decoded only to check it; it is embedded as given and always labelled PNG.
    if (!text::base64_decode(b->as_string())) malformed("images answer with bad base64");
    src = "data:image/png;base64," + std::string(b->as_string());
  } else {
    malformed("images answer without an image");
  }
  // Escaping keeps a quote in the address from ending the attribute.
  return "<img src=\"" + text::html_escape(src) + "\" alt=\"\" class=\"img-fluid\">";
}

}  // namespace

std::string openai_document_text(std::string_view body) {
  const json::value v = parse_document(body);
  const json::object* o = v.if_object();
  // A body that is not an object, such as an array, has no choices and fails as malformed.
  const json::value* choices = o ? o->if_contains("choices") : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty() ||
      !choices->as_array().front().is_object()) {
    malformed("200 JSON answer without choices");
  }
  const auto& first = choices->as_array().front().as_object();
  const auto* message = first.if_contains("message");
  const auto* content = message && message->is_object() ? message->as_object().if_contains("content") : nullptr;
  if (content == nullptr || !content->is_string()) malformed("200 JSON answer without message content");
  return std::string(content->as_string());
}

std::string gemini_document_text(std::string_view body) {
  const json::value v = parse_document(body);
  // One answer object, or the list of them that the streaming method sends
  // when it is not asked for events.
  std::string out;
  bool any = false;
  auto take = [&](const json::value& e) {
    if (!e.is_object()) return;
    // An error in any element fails the whole answer, even after text was already taken.
    if (e.as_object().contains("error")) reported();
    if (auto t = gemini_text(e.as_object())) {
      out += *t;
      any = true;
    }
  };
  if (v.is_array()) {
    for (const auto& e : v.as_array()) take(e);
  } else {
    take(v);
  }
  // For example, two list elements whose parts hold "Hi" and "!" give "Hi!".
  if (!any) malformed("200 JSON answer without candidates");
  return out;
}

std::string image_markup_from_answer(std::string_view answer) {
  // Leading whitespace is skipped so the first character can tell a JSON object from an event
  // stream.
  const auto first = answer.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) malformed("200 answer with an empty body");
  if (answer[first] == '{') {
    boost::system::error_code ec;
    json::value v = json::parse(answer, ec);
    if (ec || !v.is_object()) malformed("200 answer that is neither an event stream nor JSON");
    if (v.as_object().contains("error")) reported();
    return image_markup_from_object(v.as_object());
  }
  // A server that streams its answer: the last event with an image wins.
  SseParser parser(answer.size() + 1);
  auto events = parser.feed(answer);
  // finish yields an event left at the end of the body without its closing blank line.
  for (auto& e : parser.finish()) events.push_back(std::move(e));
  if (events.empty()) malformed("200 answer that is neither an event stream nor JSON");
  std::optional<std::string> markup;
  for (const auto& e : events) {
    boost::system::error_code ec;
    json::value v = json::parse(e.data, ec);
    // Events that are not JSON objects are skipped, but an event with an error fails the whole
    // answer.
    if (ec || !v.is_object()) continue;
    if (v.as_object().contains("error")) reported();
    try {
      // Each event with an image replaces the markup taken so far, which is how the last one wins.
      markup = image_markup_from_object(v.as_object());
    } catch (const UpstreamError&) {
      // progress events carry no image
    }
  }
  if (!markup) malformed("images event stream without an image");
  return *markup;
}

}  // namespace marlin
