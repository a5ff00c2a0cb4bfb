#include "providers/messages.hpp"

#include "common/text.hpp"
#include "providers/sse.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstdint>

namespace json = boost::json;

namespace marlin {

namespace {

std::string text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_number()) return json::serialize(*v);
  throw BadRequest("请求格式错误：字段 " + std::string(key) + " 应为文本");
}

std::optional<ChatMessage> message_from(const json::value& v) {
  if (!v.is_object()) throw BadRequest("请求格式错误：chatMsg 中的消息应为对象");
  const auto& o = v.as_object();
  ChatMessage m;
  std::string role;
  if (const auto* r = o.if_contains("role"); r && r->is_string()) role = std::string(r->as_string());
  if (role == "model") role = "assistant";
  if (role != "user" && role != "assistant" && role != "system") return std::nullopt;
  m.role = role;
  if (const auto* c = o.if_contains("content")) {
    if (c->is_string()) {
      m.text = std::string(c->as_string());
    } else if (c->is_array()) {
      for (const auto& part : c->as_array()) {
        if (!part.is_object()) continue;
        const auto& p = part.as_object();
        const auto* type = p.if_contains("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->as_string() == "text") {
          if (const auto* t = p.if_contains("text"); t && t->is_string()) m.text += t->as_string();
        } else if (type->as_string() == "image_url") {
          const auto* iu = p.if_contains("image_url");
          if (iu && iu->is_object()) {
            if (const auto* u = iu->as_object().if_contains("url"); u && u->is_string()) {
              m.image_url = std::string(u->as_string());
            }
          }
        }
      }
    }
  } else if (const auto* parts = o.if_contains("parts"); parts && parts->is_array()) {
    for (const auto& part : parts->as_array()) {
      if (!part.is_object()) continue;
      if (const auto* t = part.as_object().if_contains("text"); t && t->is_string()) m.text += t->as_string();
    }
  }
  return m;
}

}  // namespace

ChatRequest parse_chat_request(std::string_view body) {
  if (!text::is_valid_utf8(body)) throw BadRequest("请求格式错误：请求体不是有效的 UTF-8 文字");
  boost::system::error_code ec;
  json::value root = json::parse(body, ec);
  if (ec || !root.is_object()) throw BadRequest("请求格式错误：请求体应为 JSON 对象");
  const auto& o = root.as_object();
  ChatRequest r;
  r.q = text_member(o, "q");
  r.img_base = text_member(o, "imgBase");
  r.model = text_member(o, "model");
  r.token = text_member(o, "token");
  r.file_content = text_member(o, "fileContent");

  const json::value* history = nullptr;
  json::value parsed;
  if (const auto* cm = o.if_contains("chatMsg"); cm && !cm->is_null()) {
    if (cm->is_string()) {
      const std::string_view s = cm->as_string();
      if (!text::trim(s).empty()) {
        parsed = json::parse(s, ec);
        if (ec) throw BadRequest("请求格式错误：chatMsg 不是有效的 JSON");
        history = &parsed;
      }
    } else {
      history = cm;
    }
  }
  if (history != nullptr) {
    if (history->is_array()) {
      for (const auto& v : history->as_array()) {
        if (auto m = message_from(v)) r.history.push_back(std::move(*m));
      }
    } else if (!(history->is_string() && history->as_string().empty())) {
      throw BadRequest("请求格式错误：chatMsg 应为消息列表");
    }
  }
  return r;
}

std::string question_text(const ChatRequest& r) {
  if (r.file_content.empty()) return r.q;
  return r.file_content + "\n" + r.q;
}

std::optional<DataUrl> parse_image_data_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/";
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view meta = url.substr(5, comma - 5);  // image/png;base64
  constexpr std::string_view b64 = ";base64";
  if (meta.size() <= b64.size() || meta.substr(meta.size() - b64.size()) != b64) return std::nullopt;
  const std::string_view mime = meta.substr(0, meta.size() - b64.size());
  if (mime.find(';') != std::string_view::npos) return std::nullopt;
  return DataUrl{std::string(mime), std::string(url.substr(comma + 1))};
}

namespace {

json::value openai_content(const std::string& text, const std::string& image_url) {
  if (image_url.empty() || !parse_image_data_url(image_url)) return json::string(text);
  json::array parts;
  parts.push_back(json::object{{"type", "text"}, {"text", text}});
  parts.push_back(json::object{{"type", "image_url"}, {"image_url", json::object{{"url", image_url}}}});
  return parts;
}

}  // namespace

std::string openai_chat_body(const ChatRequest& r, const std::string& model) {
  json::array messages;
  for (const auto& m : r.history) {
    messages.push_back(json::object{{"role", m.role}, {"content", openai_content(m.text, m.image_url)}});
  }
  messages.push_back(json::object{{"role", "user"}, {"content", openai_content(question_text(r), r.img_base)}});
  return json::serialize(json::object{{"model", model}, {"messages", std::move(messages)}, {"stream", true}});
}

std::string gemini_body(const ChatRequest& r) {
  auto content = [](const std::string& role, const std::string& text, const std::string& image) {
    json::array parts;
    parts.push_back(json::object{{"text", text}});
    if (auto d = parse_image_data_url(image)) {
      parts.push_back(json::object{{"inline_data", json::object{{"mime_type", d->mime}, {"data", d->base64}}}});
    }
    return json::object{{"role", role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}};
  };
  json::array contents;
  for (const auto& m : r.history) {
    if (m.role == "system") continue;  // no such role in that API's contents
    contents.push_back(content(m.role, m.text, m.image_url));
  }
  contents.push_back(content("user", question_text(r), r.img_base));
  return json::serialize(json::object{{"contents", std::move(contents)}});
}

std::string images_body(const ChatRequest& r, const std::string& model, const std::string& size) {
  json::object o{{"prompt", question_text(r)}, {"n", 1}, {"size", size}};
  if (!model.empty()) o["model"] = model;
  return json::serialize(o);
}

namespace {

// Where a value sits on the path to the text an event carries.
enum class Role : std::uint8_t {
  other,  // off the path
  top,    // the event object
  list,   // "choices" / "candidates"
  first,  // its first element
  inner,  // openai: "delta"; gemini: "content"
  parts,  // gemini: "parts"
  part,   // gemini: one element of "parts"
  text,   // the string itself: "content" / "text"
};

// Boost.JSON parser events, following only the path to the text. A key
// seen again replaces the earlier value, as in a parsed document, so the
// text gathered under it is dropped.
class TextHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit TextHandler(EventShape shape) : shape_(shape) {}

  void start(std::string* out) {
    out_ = out;
    base_ = out->size();
    depth_ = 0;
    next_ = Role::top;
    element_ = 0;
    in_text_ = false;
    top_object_ = false;
    has_error_ = false;
    texts_ = 0;
    key_.clear();
  }
  bool top_object() const { return top_object_; }
  bool has_error() const { return has_error_; }
  bool any_text() const { return texts_ > 0; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    const Role r = begin_value();
    if (depth_ == 0) top_object_ = true;
    Role mine = Role::other;
    if (r == Role::top || r == Role::first || r == Role::inner) mine = r;
    if (r == Role::part) {
      mine = Role::part;
      part_start_ = out_->size();
      part_has_text_ = false;
    }
    push(mine);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    const Role r = begin_value();
    push(r == Role::list || r == Role::parts ? r : Role::other);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) in_text_ = begin_value() == Role::text;  // the first part
    if (in_text_) out_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) in_text_ = begin_value() == Role::text;
    if (in_text_) {
      out_->append(s.data(), s.size());
      ++texts_;
      part_has_text_ = true;
    }
    in_text_ = false;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (key_.empty()) {
      key(std::string_view(s.data(), s.size()));
    } else {
      key_.append(s.data(), s.size());
      key(key_);
      key_.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  Role container() const { return depth_ == 0 || depth_ > stack_.size() ? Role::other : stack_[depth_ - 1]; }

  // The role of the value now beginning: set by its key, or by its place
  // in an array on the path.
  Role begin_value() {
    const Role c = container();
    if (c == Role::list) {
      if (element_++ == 0) return Role::first;
      return Role::other;
    }
    if (c == Role::parts) return Role::part;
    const Role r = next_;
    next_ = Role::other;
    return r;
  }
  bool scalar() {
    begin_value();
    return true;
  }
  void push(Role r) {
    // The path is four levels deep: deeper containers are all off it.
    if (depth_ < stack_.size()) stack_[depth_] = r;
    ++depth_;
    if (r == Role::list) element_ = 0;
  }
  // A key on the path seen again: what its earlier value gave is dropped.
  void restart(std::size_t at) {
    out_->resize(at);
    texts_ = 0;
  }
  void key(std::string_view k) {
    next_ = Role::other;
    const bool openai = shape_ == EventShape::openai;
    switch (container()) {
      case Role::top:
        if (k == "error") has_error_ = true;
        if (k == (openai ? "choices" : "candidates")) {
          restart(base_);
          next_ = Role::list;
        }
        break;
      case Role::first:
        if (k == (openai ? "delta" : "content")) {
          restart(base_);
          next_ = Role::inner;
        }
        break;
      case Role::inner:
        if (openai && k == "content") {
          restart(base_);
          next_ = Role::text;
        } else if (!openai && k == "parts") {
          restart(base_);
          next_ = Role::parts;
        }
        break;
      case Role::part:
        if (k == "text") {
          out_->resize(part_start_);
          if (part_has_text_) --texts_;
          part_has_text_ = false;
          next_ = Role::text;
        }
        break;
      default: break;
    }
  }

  EventShape shape_;
  std::string* out_ = nullptr;
  std::size_t base_ = 0;
  std::array<Role, 8> stack_{};
  std::size_t depth_ = 0;
  Role next_ = Role::top;
  std::size_t element_ = 0;  // elements seen in the list on the path
  std::size_t part_start_ = 0;
  bool part_has_text_ = false;
  bool in_text_ = false;
  bool top_object_ = false;
  bool has_error_ = false;
  std::size_t texts_ = 0;
  std::string key_;  // a key that came in several parts (escapes)
};

json::parse_options lenient_utf8() {
  json::parse_options o;
  // UTF-8 is checked beforehand over the whole event, many bytes at a time
  // where the parser checks character by character; the verdict is the
  // same, since bytes outside strings must be ASCII anyway.
  o.allow_invalid_utf8 = true;
  return o;
}

}  // namespace

struct EventTextReader::Impl {
  explicit Impl(EventShape shape) : parser(lenient_utf8(), shape) {}
  json::basic_parser<TextHandler> parser;
};

EventTextReader::EventTextReader(EventShape shape) : impl_(std::make_unique<Impl>(shape)) {}
EventTextReader::~EventTextReader() = default;
EventTextReader::EventTextReader(EventTextReader&&) noexcept = default;
EventTextReader& EventTextReader::operator=(EventTextReader&&) noexcept = default;

bool EventTextReader::append(std::string_view data, std::string& out) {
  const std::size_t before = out.size();
  auto& p = impl_->parser;
  p.reset();
  p.handler().start(&out);
  bool ok = text::is_valid_utf8(data);
  if (ok) {
    json::error_code ec;
    const std::size_t used = p.write_some(false, data.data(), data.size(), ec);
    ok = !ec && used == data.size() && p.handler().top_object();
  }
  if (!ok) {
    out.resize(before);
    throw std::runtime_error("upstream sent an event that is not a JSON object");
  }
  if (p.handler().has_error()) {
    out.resize(before);
    throw std::runtime_error("upstream reported an error");
  }
  return p.handler().any_text();
}

std::optional<std::string> openai_delta(std::string_view data) {
  std::string out;
  if (!EventTextReader(EventShape::openai).append(data, out)) return std::nullopt;
  return out;
}

std::optional<std::string> gemini_delta(std::string_view data) {
  std::string out;
  if (!EventTextReader(EventShape::gemini).append(data, out)) return std::nullopt;
  return out;
}

namespace {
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
}  // namespace

namespace {
json::value parse_document(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) throw std::runtime_error("200 answer that is neither an event stream nor JSON");
  if (v.is_object() && v.as_object().contains("error")) throw std::runtime_error("upstream reported an error");
  return v;
}
}  // namespace

std::string openai_document_text(std::string_view body) {
  const json::value v = parse_document(body);
  const json::object* o = v.if_object();
  const json::value* choices = o ? o->if_contains("choices") : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty() ||
      !choices->as_array().front().is_object()) {
    throw std::runtime_error("200 JSON answer without choices");
  }
  const auto& first = choices->as_array().front().as_object();
  const auto* message = first.if_contains("message");
  const auto* content = message && message->is_object() ? message->as_object().if_contains("content") : nullptr;
  if (content == nullptr || !content->is_string()) throw std::runtime_error("200 JSON answer without message content");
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
    if (e.as_object().contains("error")) throw std::runtime_error("upstream reported an error");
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
  if (!any) throw std::runtime_error("200 JSON answer without candidates");
  return out;
}

namespace {
std::string image_markup_from_object(const json::object& o);
}  // namespace

std::string image_markup_from_answer(std::string_view answer) {
  const auto first = answer.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) throw std::runtime_error("200 answer with an empty body");
  if (answer[first] == '{') {
    boost::system::error_code ec;
    json::value v = json::parse(answer, ec);
    if (ec || !v.is_object()) throw std::runtime_error("200 answer that is neither an event stream nor JSON");
    if (v.as_object().contains("error")) throw std::runtime_error("upstream reported an error");
    return image_markup_from_object(v.as_object());
  }
  // A server that streams its answer: the last event with an image wins.
  SseParser parser(answer.size() + 1);
  auto events = parser.feed(answer);
  for (auto& e : parser.finish()) events.push_back(std::move(e));
  if (events.empty()) throw std::runtime_error("200 answer that is neither an event stream nor JSON");
  std::optional<std::string> markup;
  for (const auto& e : events) {
    boost::system::error_code ec;
    json::value v = json::parse(e.data, ec);
    if (ec || !v.is_object()) continue;
    if (v.as_object().contains("error")) throw std::runtime_error("upstream reported an error");
    try {
      markup = image_markup_from_object(v.as_object());
    } catch (const std::runtime_error&) {
      // progress events carry no image
    }
  }
  if (!markup) throw std::runtime_error("images event stream without an image");
  return *markup;
}

namespace {
std::string image_markup_from_object(const json::object& o) {
  // {data:[{url}|{b64_json}]}, or an event's own {url}|{b64_json}.
  const json::object* holder = &o;
  if (const auto* data = o.if_contains("data")) {
    if (!data->is_array() || data->as_array().empty() || !data->as_array().front().is_object()) {
      throw std::runtime_error("images answer without data");
    }
    holder = &data->as_array().front().as_object();
  } else if (!o.contains("url") && !o.contains("b64_json")) {
    throw std::runtime_error("images answer without data");
  }
  const auto& first = *holder;
  std::string src;
  if (const auto* u = first.if_contains("url"); u && u->is_string()) {
    src = std::string(u->as_string());
    // Only web addresses: a javascript: or other scheme never reaches the page.
    if (src.rfind("https://", 0) != 0 && src.rfind("http://", 0) != 0) {
      throw std::runtime_error("images answer with an unusable address");
    }
  } else if (const auto* b = first.if_contains("b64_json"); b && b->is_string()) {
    if (!text::base64_decode(b->as_string())) throw std::runtime_error("images answer with bad base64");
    src = "data:image/png;base64," + std::string(b->as_string());
  } else {
    throw std::runtime_error("images answer without an image");
  }
  return "<img src=\"" + text::html_escape(src) + "\" alt=\"\" class=\"img-fluid\">";
}
}  // namespace

}  // namespace marlin
