/*
 * Reads the /chat/sendChat body into a ChatRequest and writes the bodies sent upstream; it also
 * takes the answer text out of streamed events, whole JSON answers and image answers.
 * parse_chat_request runs BodyHandler over the body to collect the known top-level members as
 * text. It then runs MessageListHandler over chatMsg with no callback, only to check and count the
 * messages, and keeps the text as history_json. for_each_message later runs the same handler again
 * with a callback, so openai_chat_body and gemini_body write each earlier message straight into
 * the output without a list of message objects. Streamed events go through EventTextReader, which
 * reuses one TextHandler parser per stream, while whole answers are parsed into Boost.JSON
 * documents.
 */
#include "providers/messages.hpp"

#include "common/text.hpp"
#include "common/utf8_validate.hpp"
#include "providers/sse.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstdint>

namespace json = boost::json;

namespace marlin {

namespace {

// Declared ahead of the handlers and defined further down; each parser here is built with it, and
// the input is checked as UTF-8 before parsing.
json::parse_options lenient_utf8();

// Handlers of Boost.JSON parser events that read the request without a
// document: a document of the 12 MiB a prompt may have, made of tiny
// values, takes over ten times its size.

// Numbers are taken as their text, as they were written.
std::string number_text(json::string_view tail, std::string& parts) {
  // The parts gathered so far are moved out and then cleared, so the buffer is empty for the next
  // number; for example, parts "12" and tail "34" give "1234".
  std::string out = std::move(parts);
  parts.clear();
  out.append(tail.data(), tail.size());
  return out;
}

// The top-level object: its known members as texts, the rest skipped.
class BodyHandler {
 public:
  // Same limits as a parsed document, so the handler accepts whatever json::parse would accept in
  // size.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Only string members named in on_key land here; chatMsg goes to chat_msg and is read later as a
  // list.
  ChatRequest request;
  std::string chat_msg;
  // True once a chatMsg string has begun, false again after a null chatMsg, so parse_chat_request
  // reads history only for a string.
  bool has_chat_msg = false;
  // Set when the first value is an object; a top-level string or number is not refused by a
  // handler but fails on this flag after parsing.
  bool top_object = false;
  // The first reason given for refusing the body; parse_chat_request throws it in preference to
  // the generic message.
  std::string refusal;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // A nested object is refused only when it is the value of a known member; elsewhere container
  // just goes one level deeper.
  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) top_object = true;
    return container(ec);
  }
  // The comma operator lowers the depth and then returns true.
  bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_array_begin(json::error_code& ec) {
    // A top-level array gets its own message here, whereas other non-object bodies are caught by
    // top_object.
    if (depth_ == 0) return refuse(ec, "请求格式错误：请求体应为 JSON 对象");
    return container(ec);
  }
  bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Only keys of the top object count: nested keys never touch key_, so it stays empty for the
    // next top-level key.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    target_ = nullptr;
    // The key's name is kept for the refusal text, because key_ is cleared below; an unknown key
    // leaves target_ null and its value is skipped.
    field_ = key_;
    if (key_ == "q") target_ = &request.q;
    else if (key_ == "imgBase") target_ = &request.img_base;
    else if (key_ == "model") target_ = &request.model;
    else if (key_ == "token") target_ = &request.token;
    else if (key_ == "fileContent") target_ = &request.file_content;
    else if (key_ == "chatMsg") target_ = &chat_msg;
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    // n is the length seen so far, so n equal to the piece's size marks the first piece of a
    // string.
    if (n == s.size()) begin_text();
    if (depth_ == 1 && target_ != nullptr) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) begin_text();
    if (depth_ == 1 && target_ != nullptr) target_->append(s.data(), s.size());
    // The member's value is complete; the next key chooses the next target.
    target_ = nullptr;
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    // Digits are gathered only for a known member, since only those are turned into text.
    if (depth_ == 1 && target_ != nullptr) number_.append(s.data(), s.size());
    return true;
  }
  // An integer is kept as written, so "model": 42 gives the text 42.
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  // A double is rendered by Boost.JSON from its value rather than taken as written, so its
  // gathered parts are dropped.
  bool on_double(double d, json::string_view, json::error_code& ec) {
    number_.clear();
    return number(json::serialize(json::value(d)), ec);
  }
  bool on_bool(bool, json::error_code& ec) {
    // A boolean for a known member is refused, with the chatMsg message when that is the member.
    if (depth_ == 1 && target_ != nullptr) return not_text(ec);
    return true;
  }
  bool on_null(json::error_code&) {
    if (depth_ == 1 && target_ != nullptr) {
      // A null value empties the member as if it were absent; for chatMsg it also stops the
      // history from being read.
      target_->clear();
      if (target_ == &chat_msg) has_chat_msg = false;
      target_ = nullptr;
    }
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Setting an error code and returning false stops the parser at once; only the first reason is
  // kept.
  bool refuse(json::error_code& ec, std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    ec = json::error::syntax;
    return false;
  }
  bool not_text(json::error_code& ec) {
    if (target_ == &chat_msg) return refuse(ec, "请求格式错误：chatMsg 应为消息列表的 JSON 文本");
    return refuse(ec, "请求格式错误：字段 " + field_ + " 应为文本");
  }
  bool container(json::error_code& ec) {
    // An object or array as a known member's value is refused; any other container only raises the
    // depth, so its contents are skipped.
    if (depth_ == 1 && target_ != nullptr) return not_text(ec);
    ++depth_;
    return true;
  }
  // A member seen again replaces the earlier value.
  void begin_text() {
    // With duplicate keys, {"q":"a","q":"b"} leaves q as b, because the first piece clears the
    // target.
    if (depth_ != 1 || target_ == nullptr) return;
    target_->clear();
    if (target_ == &chat_msg) has_chat_msg = true;
  }
  bool number(std::string_view tail, json::error_code& ec) {
    if (depth_ == 1 && target_ != nullptr) {
      // chatMsg must be text, so a number there is refused, whereas numbers for other members are
      // kept as text.
      if (target_ == &chat_msg) return not_text(ec);
      *target_ = number_text(json::string_view(tail.data(), tail.size()), number_);
      target_ = nullptr;
    }
    number_.clear();
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::string field_;
  std::string number_;
  std::string* target_ = nullptr;
};

// A message list, in either shape: each message is handed over as soon as
// it is read; only the one being read is held.
class MessageListHandler {
 public:
  // Same document limits as BodyHandler, so a list that json::parse accepts is accepted here as
  // well.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // each may be null: then messages are only checked and counted, as parse_chat_request does.
  explicit MessageListHandler(const std::function<void(const ChatMessage&)>* each) : each_(each) {}

  // Counts only messages whose role is kept by finish_message, so history_size is zero when every
  // role is dropped.
  std::size_t messages = 0;
  std::string refusal;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    const Place at = value_place();
    // chatMsg must be a list: an object as the whole value is refused.
    if (at == Place::top) return refuse(ec, "请求格式错误：chatMsg 应为消息列表");
    if (at == Place::element) return push(Place::message, ec);
    // Each chat-shape or Google-shape part starts from an empty Part, so a part never inherits an
    // earlier one's fields.
    if (at == Place::content_part || at == Place::google_part) {
      part_ = Part{};
      return push(at, ec);
    }
    if (at == Place::image_url) return push(Place::image_url, ec);
    return push(Place::other, ec);
  }
  bool on_object_end(std::size_t, json::error_code&) {
    const Place p = pop();
    // Closing objects complete what they hold: a message is handed over, a chat part is folded
    // into the list text or image, and a Google part's text is appended.
    if (p == Place::message) finish_message();
    else if (p == Place::content_part) finish_content_part();
    else if (p == Place::google_part && part_.has_text) google_text_ += part_.text;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    const Place at = value_place();
    // The whole value as an array is the message list; an array as a list element is refused as
    // not a message.
    if (at == Place::top) return push(Place::list, ec);
    if (at == Place::element) return refuse(ec, "请求格式错误：chatMsg 中的消息应为对象");
    if (at == Place::content) {
      // content as an array switches the message to list content; its parts are read in
      // finish_content_part.
      content_ = Content::list;
      return push(Place::content_list, ec);
    }
    if (at == Place::google_parts) {
      // Google mode starts only when parts is an array, and its text starts over, so a repeated
      // parts key keeps only the last list's text.
      google_ = true;
      google_text_.clear();
      return push(Place::google_list, ec);
    }
    return push(Place::other, ec);
  }
  bool on_array_end(std::size_t, json::error_code&) {
    pop();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    next_ = Place::other;
    // Keys only matter in messages, parts and image_url objects; next_ reset above sends any other
    // key's value off the path.
    switch (here()) {
      case Place::message:
        if (key_ == "role") next_ = Place::role;
        else if (key_ == "content") {
          next_ = Place::content;
          content_ = Content::other;  // until its value says otherwise
          content_text_.clear();
          list_text_.clear();
          image_.clear();
        } else if (key_ == "parts") {
          next_ = Place::google_parts;
          // google_ stays false until the parts value turns out to be an array.
          google_ = false;
        }
        break;
      case Place::content_part:
      case Place::google_part:
        if (key_ == "text") {
          next_ = Place::part_text;
          part_.text.clear();
          part_.has_text = false;
        } else if (key_ == "type" && here() == Place::content_part) {
          next_ = Place::part_type;
        } else if (key_ == "image_url" && here() == Place::content_part) {
          next_ = Place::image_url;
          part_.has_url = false;
        }
        break;
      case Place::image_url:
        if (key_ == "url") next_ = Place::url;
        break;
      default: break;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    // The role of a string is fixed on its first piece; a refusal there stops the parse before
    // anything is appended.
    if (n == s.size() && !begin_string(ec)) return false;
    append(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (n == s.size() && !begin_string(ec)) return false;
    append(s);
    // has_text and has_url tell an empty string apart from a missing or non-string value.
    if (text_ == &part_.text) part_.has_text = true;
    if (text_ == &part_.url) part_.has_url = true;
    text_ = nullptr;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Place : std::uint8_t {
    top, list, element, message, role, content, content_list, content_part, part_text, part_type, image_url, url,
    google_parts, google_list, google_part, other,
  };
  enum class Content : std::uint8_t { absent, text, list, other };
  struct Part {
    std::string text, type, url;
    bool has_text = false, has_url = false;
  };

  bool refuse(json::error_code& ec, const char* why) {
    if (refusal.empty()) refusal = why;
    ec = json::error::syntax;
    return false;
  }
  void append(json::string_view s) {
    if (text_ == &top_text_) {
      if (!s.empty()) top_text_ = "x";  // whether it is empty is all that counts
    } else if (text_ != nullptr) {
      text_->append(s.data(), s.size());
    }
  }
  // An empty stack means the value now beginning is chatMsg's whole value.
  Place here() const { return stack_.empty() ? Place::top : stack_.back(); }
  // Where the value now beginning sits: by its container, or by its key.
  Place value_place() {
    const Place c = here();
    // A value directly in the list, content list or parts list takes its place from that
    // container; inside an off-path container it stays off the path.
    if (c == Place::top) return Place::top;
    if (c == Place::list) return Place::element;
    if (c == Place::content_list) return Place::content_part;
    if (c == Place::google_list) return Place::google_part;
    if (c == Place::other) return Place::other;
    const Place p = next_;
    // next_ is consumed, so a key's place applies only to the value that directly follows it.
    next_ = Place::other;
    return p;
  }
  bool push(Place p, json::error_code&) {
    if (p == Place::message) {
      // Every message starts from empty per-message state, so nothing carries over from the
      // message before it.
      role_.clear();
      content_ = Content::absent;
      google_ = false;
      content_text_.clear();
      list_text_.clear();
      google_text_.clear();
      image_.clear();
    }
    stack_.push_back(p);
    return true;
  }
  Place pop() {
    const Place p = stack_.back();
    stack_.pop_back();
    return p;
  }
  bool begin_string(json::error_code& ec) {
    const Place at = value_place();
    text_ = nullptr;
    switch (at) {
      case Place::top:
        top_string_ = true;  // only the empty text is allowed: checked at the end
        text_ = &top_text_;
        break;
      case Place::element: return refuse(ec, "请求格式错误：chatMsg 中的消息应为对象");
      // role_ is cleared here so that a repeated role key keeps only the last value.
      case Place::role: text_ = &role_; role_.clear(); break;
      case Place::content:
        // content as a string sets text mode; content_text_ was cleared when its key was read.
        content_ = Content::text;
        text_ = &content_text_;
        break;
      case Place::part_text: text_ = &part_.text; break;
      case Place::part_type: text_ = &part_.type; part_.type.clear(); break;
      case Place::url: text_ = &part_.url; part_.url.clear(); break;
      default: break;
    }
    return true;
  }
  bool scalar(json::error_code& ec) {
    const Place at = value_place();
    // A number, boolean or null as the whole value or as a list element is refused; anywhere else
    // it is ignored.
    if (at == Place::top) return refuse(ec, "请求格式错误：chatMsg 应为消息列表");
    if (at == Place::element) return refuse(ec, "请求格式错误：chatMsg 中的消息应为对象");
    return true;
  }
  void finish_content_part() {
    // Text parts are joined in order, and each image_url part replaces the one before, so parts
    // text a, image, text b give text ab and the last image.
    if (part_.type == "text") {
      if (part_.has_text) list_text_ += part_.text;
    } else if (part_.type == "image_url" && part_.has_url) {
      image_ = part_.url;
    }
  }
  void finish_message() {
    // The Google role model counts as assistant; any other role than user, assistant or system is
    // dropped without being counted.
    std::string role = role_ == "model" ? std::string("assistant") : role_;
    if (role != "user" && role != "assistant" && role != "system") return;
    ++messages;
    if (each_ == nullptr) return;
    ChatMessage m;
    m.role = std::move(role);
    // Text comes from the content string, from the joined content list, or from parts when no
    // content key was seen; content of another type gives empty text.
    if (content_ == Content::text) m.text = std::move(content_text_);
    else if (content_ == Content::list) m.text = std::move(list_text_);
    else if (content_ == Content::absent && google_) m.text = std::move(google_text_);
    // An image is carried only by list content, never by string content or Google parts.
    if (content_ == Content::list) m.image_url = std::move(image_);
    (*each_)(m);
  }

 public:
  // Public so that read_message_list can check, after parsing, that a top-level string was empty.
  bool top_string_ = false;
  std::string top_text_;

 private:
  const std::function<void(const ChatMessage&)>* each_;
  std::vector<Place> stack_;
  Place next_ = Place::other;
  std::string key_;
  std::string* text_ = nullptr;
  std::string role_;
  Content content_ = Content::absent;
  bool google_ = false;
  std::string content_text_, list_text_, google_text_, image_;
  Part part_;
};

// Reads a message list; the count of its messages. Throws BadRequest.
std::size_t read_message_list(std::string_view list, const std::function<void(const ChatMessage&)>* each) {
  // The handler takes the callback pointer, so the same reading both counts the messages and hands
  // them over.
  json::basic_parser<MessageListHandler> p(lenient_utf8(), each);
  json::error_code ec;
  const std::size_t used = p.write_some(false, list.data(), list.size(), ec);
  // A handler's own reason is checked first, so it wins over the generic invalid JSON message that
  // the stopped parse also produces.
  if (!p.handler().refusal.empty()) throw BadRequest(p.handler().refusal);
  if (ec || used != list.size()) throw BadRequest("请求格式错误：chatMsg 不是有效的 JSON");
  // A JSON string as chatMsg is accepted only when empty, for example the text "" yields zero
  // messages.
  if (p.handler().top_string_ && !p.handler().top_text_.empty()) throw BadRequest("请求格式错误：chatMsg 应为消息列表");
  return p.handler().messages;
}

}  // namespace

ChatRequest parse_chat_request(std::string_view body) {
  // The parser's own UTF-8 check is turned off, so this check over the whole body is the only one.
  if (!text::is_valid_utf8(body)) throw BadRequest("请求格式错误：请求体不是有效的 UTF-8 文字");
  json::basic_parser<BodyHandler> p(lenient_utf8());
  json::error_code ec;
  const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  BodyHandler& h = p.handler();
  if (!h.refusal.empty()) throw BadRequest(h.refusal);
  // used short of the body size means data follows the top-level value, which is refused as well.
  if (ec || used != body.size() || !h.top_object) throw BadRequest("请求格式错误：请求体应为 JSON 对象");
  ChatRequest r = std::move(h.request);
  // A chatMsg that is missing, null, or blank after trimming means there is no history, and no
  // list is read.
  if (h.has_chat_msg && !text::trim(h.chat_msg).empty()) {
    r.history_size = read_message_list(h.chat_msg, nullptr);
    // history_json is kept only when some message counts, so for_each_message skips lists without
    // any usable message.
    if (r.history_size > 0) r.history_json = std::move(h.chat_msg);
  }
  return r;
}

void for_each_message(const ChatRequest& r, const std::function<void(const ChatMessage&)>& f) {
  if (r.history_json.empty()) return;
  // history_json already passed this same reading in parse_chat_request; now each message goes to
  // f as it is read.
  read_message_list(r.history_json, &f);
}

std::string question_text(const ChatRequest& r) {
  if (r.file_content.empty()) return r.q;
  // With file text A and question B, the model gets A, a line feed, then B.
  return r.file_content + "\n" + r.q;
}

std::optional<DataUrl> parse_image_data_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/";
  // Only image data URLs are taken; for example data:image/png;base64,AAAA gives mime image/png
  // and base64 AAAA.
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The offset 5 skips data:, so meta runs from image/ up to the comma.
  const std::string_view meta = url.substr(5, comma - 5);  // image/png;base64
  constexpr std::string_view b64 = ";base64";
  // The size check keeps the suffix substr inside meta; the media type must end in ;base64.
  if (meta.size() <= b64.size() || meta.substr(meta.size() - b64.size()) != b64) return std::nullopt;
  const std::string_view mime = meta.substr(0, meta.size() - b64.size());
  // A media type with other parameters is refused; the base64 text itself is not checked here.
  if (mime.find(';') != std::string_view::npos) return std::nullopt;
  return DataUrl{std::string(mime), std::string(url.substr(comma + 1))};
}

namespace {

// A JSON string, written as Boost.JSON writes one.
void append_json(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes of 0x80 and above positive, so UTF-8 passes unchanged; only control
    // bytes, quotes and backslashes break a run.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Room for the whole body up front: written into a string that doubles as
// it grows, a large one would be held one and a half times over meanwhile.
std::size_t body_estimate(const ChatRequest& r) {
  // 64 bytes per message cover the role and framing written around each; history 1000 bytes with 3
  // messages and q of 20 bytes gives 1000+192+20+256 = 1468.
  return r.history_json.size() + r.history_size * 64 + r.q.size() + r.file_content.size() + r.img_base.size() + 256;
}

void append_openai_message(std::string& out, std::string_view role, const std::string& text,
                           const std::string& image_url) {
  out += R"({"role":)";
  append_json(out, role);
  out += R"(,"content":)";
  // Content is a plain string unless the image is a data URL that parses, in which case it becomes
  // a text part and an image part.
  if (image_url.empty() || !parse_image_data_url(image_url)) {
    append_json(out, text);
  } else {
    out += R"([{"type":"text","text":)";
    append_json(out, text);
    out += R"(},{"type":"image_url","image_url":{"url":)";
    append_json(out, image_url);
    out += "}}]";
  }
  out += '}';
}

void append_gemini_content(std::string& out, std::string_view role, const std::string& text,
                           const std::string& image) {
  out += R"({"role":)";
  // Any role but assistant is written as user; gemini_body drops system messages before they get
  // here.
  append_json(out, role == "assistant" ? "model" : "user");
  out += R"(,"parts":[{"text":)";
  append_json(out, text);
  out += '}';
  // An empty or non-data image fails the prefix check, so only the text part is written.
  if (auto d = parse_image_data_url(image)) {
    out += R"(,{"inline_data":{"mime_type":)";
    append_json(out, d->mime);
    out += R"(,"data":)";
    append_json(out, d->base64);
    out += "}}";
  }
  out += "]}";
}

}  // namespace

std::string openai_chat_body(const ChatRequest& r, const std::string& model) {
  std::string out;
  out.reserve(body_estimate(r));
  out += R"({"model":)";
  append_json(out, model);
  out += R"(,"messages":[)";
  // Each earlier message is followed by a comma, and the question always comes last, so the list
  // never ends on a comma.
  for_each_message(r, [&](const ChatMessage& m) {
    append_openai_message(out, m.role, m.text, m.image_url);
    out += ',';
  });
  // The current question takes its image from imgBase, after the history.
  append_openai_message(out, "user", question_text(r), r.img_base);
  out += R"(],"stream":true})";
  return out;
}

std::string gemini_body(const ChatRequest& r) {
  std::string out;
  out.reserve(body_estimate(r));
  out += R"({"contents":[)";
  for_each_message(r, [&](const ChatMessage& m) {
    // system messages are left out of the contents list altogether.
    if (m.role == "system") return;  // no such role in that API's contents
    append_gemini_content(out, m.role, m.text, m.image_url);
    out += ',';
  });
  append_gemini_content(out, "user", question_text(r), r.img_base);
  out += "]}";
  return out;
}

std::string images_body(const ChatRequest& r, const std::string& model, const std::string& size) {
  // Built as a document; model is added only when it is not empty.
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
  // The same limits as a parsed document, as for the request handlers above.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit TextHandler(EventShape shape) : shape_(shape) {}

  void start(std::string* out) {
    out_ = out;
    // base_ marks where this event's text begins in out, so a repeated path key can drop only this
    // event's text.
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
    // Objects keep their role only on the path; a part also records where its text begins in out.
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
    // Whether a string is the text is decided on its first piece and holds for the pieces after
    // it.
    if (n == s.size()) in_text_ = begin_value() == Role::text;  // the first part
    if (in_text_) out_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) in_text_ = begin_value() == Role::text;
    if (in_text_) {
      out_->append(s.data(), s.size());
      // texts_ counts completed text strings; any_text reports whether it is above zero.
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
    // A key that came whole is used straight from the parser's buffer, without a copy.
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
  // Containers nested deeper than the stack holds are off the path.
  Role container() const { return depth_ == 0 || depth_ > stack_.size() ? Role::other : stack_[depth_ - 1]; }

  // The role of the value now beginning: set by its key, or by its place
  // in an array on the path.
  Role begin_value() {
    const Role c = container();
    if (c == Role::list) {
      // Only the first element of choices or candidates is followed; later ones are off the path.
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
        // A top-level error key marks the event whatever else it carries; append then refuses it.
        if (k == "error") has_error_ = true;
        if (k == (openai ? "choices" : "candidates")) {
          // Path keys seen again drop everything this event gathered, for example two choices keys
          // keep only the second one's text.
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
          // A repeated text key drops only this part's text, so parts
          // [{"text":"a"},{"text":"b","text":"c"}] give ac.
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
  // Each event's data is a whole document, so the parser starts over for every call.
  p.reset();
  p.handler().start(&out);
  bool ok = text::is_valid_utf8(data);
  if (ok) {
    json::error_code ec;
    const std::size_t used = p.write_some(false, data.data(), data.size(), ec);
    // The event must be fully consumed and must be an object; a valid top-level array or string is
    // refused too.
    ok = !ec && used == data.size() && p.handler().top_object();
  }
  if (!ok) {
    // out goes back to its old size, so no text from a bad event is left behind.
    out.resize(before);
    throw std::runtime_error("upstream sent an event that is not a JSON object");
  }
  if (p.handler().has_error()) {
    // An event with an error key is refused even when it carries text as well.
    out.resize(before);
    throw std::runtime_error("upstream reported an error");
  }
  return p.handler().any_text();
}

std::optional<std::string> openai_delta(std::string_view data) {
  std::string out;
  // A fresh reader per call, so nothing is shared with a stream's reader.
  if (!EventTextReader(EventShape::openai).append(data, out)) return std::nullopt;
  return out;
}

std::optional<std::string> gemini_delta(std::string_view data) {
  std::string out;
  if (!EventTextReader(EventShape::gemini).append(data, out)) return std::nullopt;
  return out;
}

namespace {
// Only the first candidate counts; its parts' texts are joined, and a missing or empty text list
// gives nullopt.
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
  // An error key at the top is an upstream report, not a malformed answer.
  if (v.is_object() && v.as_object().contains("error")) throw std::runtime_error("upstream reported an error");
  return v;
}
}  // namespace

// The answer must have a string at choices[0].message.content; anything else throws.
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
    // An error in any element fails the whole answer, even after text was found.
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
  // Elements without text are skipped; only an answer with no text at all is refused.
  if (!any) throw std::runtime_error("200 JSON answer without candidates");
  return out;
}

namespace {
// Declared ahead because image_markup_from_answer, defined before it, calls it.
std::string image_markup_from_object(const json::object& o);
}  // namespace

std::string image_markup_from_answer(std::string_view answer) {
  // Leading whitespace is skipped; a body starting with a brace is one JSON answer, anything else
  // is read as an event stream.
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
  // Events still pending when the input ends are added after the ones already complete.
  for (auto& e : parser.finish()) events.push_back(std::move(e));
  if (events.empty()) throw std::runtime_error("200 answer that is neither an event stream nor JSON");
  std::optional<std::string> markup;
  for (const auto& e : events) {
    boost::system::error_code ec;
    json::value v = json::parse(e.data, ec);
    // Events that are not JSON objects are skipped rather than refused.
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
  // A data member must be a non-empty list whose first element is an object; without data, the
  // object itself must carry url or b64_json.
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
    // The base64 is checked by decoding, and the result is always labelled as PNG.
    if (!text::base64_decode(b->as_string())) throw std::runtime_error("images answer with bad base64");
    src = "data:image/png;base64," + std::string(b->as_string());
  } else {
    throw std::runtime_error("images answer without an image");
  }
  // The source is HTML-escaped before it goes into the attribute.
  return "<img src=\"" + text::html_escape(src) + "\" alt=\"\" class=\"img-fluid\">";
}
}  // namespace

}  // namespace marlin
