// The prompt as the page sends it: the request body and its message list,
// read from parser events without building a document.
#include "providers/chat_request.hpp"

#include "common/text.hpp"
#include "common/utf8_validate.hpp"
#include "providers/json_events.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <vector>

namespace json = boost::json;

namespace marlin {

namespace {

using json_events::lenient_utf8;

// Handlers of Boost.JSON parser events that read the request without a
// document: a document of the 12 MiB a prompt may have, made of tiny
// values, takes over ten times its size.

// Numbers are taken as their text, as they were written.
std::string number_text(json::string_view tail, std::string& parts) {
  // parts holds the pieces of a number split across parser calls and tail is its final piece;
  // parts is left empty for the next number.
  std::string out = std::move(parts);
  parts.clear();
  out.append(tail.data(), tail.size());
  return out;
}

// The top-level object: its known members as texts, the rest skipped.
class BodyHandler : public json_events::Limits {
 public:
  // The members read from the top object; unknown members are skipped.
  ChatRequest request;
  std::string chat_msg;
  // True when chatMsg was given as a string, even an empty one; false when it was absent or null.
  bool has_chat_msg = false;
  // Set only by an object at depth 0, so a top-level scalar leaves it false and is rejected.
  bool top_object = false;
  // The first specific reason for rejecting the body; the caller prefers it to a generic message.
  std::string refusal;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // depth_ counts open containers; only values at depth 1, the top object's members, are read.
  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) top_object = true;
    return container(ec);
  }
  bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_array_begin(json::error_code& ec) {
    // A top-level array is refused with its own message.
    if (depth_ == 0) return refuse(ec, "请求格式错误：请求体应为 JSON 对象");
    return container(ec);
  }
  bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
  // A key split across calls is gathered in key_ until on_key delivers its last piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  // An unknown key leaves target_ null, so its value is skipped; field_ keeps the key for error
  // messages.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    target_ = nullptr;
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
  // n is the length read so far including s, so n equal to s.size() marks the first piece, where
  // begin_text drops any earlier value.
  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) begin_text();
    if (depth_ == 1 && target_ != nullptr) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) begin_text();
    if (depth_ == 1 && target_ != nullptr) target_->append(s.data(), s.size());
    // Clearing target_ stops any later value from landing in this field without its key being seen
    // again.
    target_ = nullptr;
    return true;
  }
  // Number pieces are gathered only for a known member.
  bool on_number_part(json::string_view s, json::error_code&) {
    if (depth_ == 1 && target_ != nullptr) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  // A double is stored as Boost.JSON's serialization of the parsed value rather than its written
  // text, so its spelling may differ from the input.
  bool on_double(double d, json::string_view, json::error_code& ec) {
    number_.clear();
    return number(json::serialize(json::value(d)), ec);
  }
  // A boolean is refused for a known member and ignored elsewhere.
  bool on_bool(bool, json::error_code& ec) {
    if (depth_ == 1 && target_ != nullptr) return not_text(ec);
    return true;
  }
  // Null empties the field as if it were absent; for chatMsg it also clears has_chat_msg.
  bool on_null(json::error_code&) {
    if (depth_ == 1 && target_ != nullptr) {
      target_->clear();
      if (target_ == &chat_msg) has_chat_msg = false;
      target_ = nullptr;
    }
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Only the first reason is kept; the syntax error stops the parser at once.
  bool refuse(json::error_code& ec, std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    ec = json::error::syntax;
    return false;
  }
  bool not_text(json::error_code& ec) {
    if (target_ == &chat_msg) return refuse(ec, "请求格式错误：chatMsg 应为消息列表的 JSON 文本");
    return refuse(ec, "请求格式错误：字段 " + field_ + " 应为文本");
  }
  // An object or array as a known member's value is refused; any other container only deepens.
  bool container(json::error_code& ec) {
    if (depth_ == 1 && target_ != nullptr) return not_text(ec);
    ++depth_;
    return true;
  }
  // A member seen again replaces the earlier value.
  void begin_text() {
    if (depth_ != 1 || target_ == nullptr) return;
    target_->clear();
    if (target_ == &chat_msg) has_chat_msg = true;
  }
  // A number is refused for chatMsg; other fields take its text, so "model": 42 becomes "42".
  bool number(std::string_view tail, json::error_code& ec) {
    if (depth_ == 1 && target_ != nullptr) {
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
class MessageListHandler : public json_events::Limits {
 public:
  // each may be null, in which case messages are only counted.
  explicit MessageListHandler(const std::function<void(const ChatMessage&)>* each) : each_(each) {}

  // Counts only messages with a recognised role.
  std::size_t messages = 0;
  std::string refusal;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // An object at the top is refused, a list element starts a message, and an element of content or
  // parts starts a fresh Part.
  bool on_object_begin(json::error_code& ec) {
    const Place at = value_place();
    if (at == Place::top) return refuse(ec, "请求格式错误：chatMsg 应为消息列表");
    if (at == Place::element) return push(Place::message, ec);
    if (at == Place::content_part || at == Place::google_part) {
      part_ = Part{};
      return push(at, ec);
    }
    if (at == Place::image_url) return push(Place::image_url, ec);
    return push(Place::other, ec);
  }
  // Closing a message reports it, closing a content part merges it, and closing a parts element
  // adds its text.
  bool on_object_end(std::size_t, json::error_code&) {
    const Place p = pop();
    if (p == Place::message) finish_message();
    else if (p == Place::content_part) finish_content_part();
    else if (p == Place::google_part && part_.has_text) google_text_ += part_.text;
    return true;
  }
  // An array under content switches the message to list form; one under parts marks the parts form
  // and restarts its text.
  bool on_array_begin(json::error_code& ec) {
    const Place at = value_place();
    if (at == Place::top) return push(Place::list, ec);
    if (at == Place::element) return refuse(ec, "请求格式错误：chatMsg 中的消息应为对象");
    if (at == Place::content) {
      content_ = Content::list;
      return push(Place::content_list, ec);
    }
    if (at == Place::google_parts) {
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
  // next_ names what the coming value is, chosen by the key within the innermost open object; any
  // other key makes it other.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    next_ = Place::other;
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
          // google_ stays false unless this value turns out to be an array.
          next_ = Place::google_parts;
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
    if (n == s.size() && !begin_string(ec)) return false;
    append(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (n == s.size() && !begin_string(ec)) return false;
    append(s);
    // has_text and has_url are set only when a string completes, so an empty text still counts as
    // present.
    if (text_ == &part_.text) part_.has_text = true;
    if (text_ == &part_.url) part_.has_url = true;
    text_ = nullptr;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  // Scalars are ignored everywhere except at the top or as list elements, where scalar refuses
  // them.
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // stack_ holds the Place of every open container and next_ the Place the next value will take.
  enum class Place : std::uint8_t {
    top,
    list,
    element,
    message,
    role,
    content,
    content_list,
    content_part,
    part_text,
    part_type,
    image_url,
    url,
    google_parts,
    google_list,
    google_part,
    other,
  };
  // What the current message's content member held: nothing, a string, a list of parts, or another
  // kind of value.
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
  // A top-level string is checked only for emptiness, so its text is not kept.
  void append(json::string_view s) {
    if (text_ == &top_text_) {
      if (!s.empty()) top_text_ = "x";  // whether it is empty is all that counts
    } else if (text_ != nullptr) {
      text_->append(s.data(), s.size());
    }
  }
  Place here() const { return stack_.empty() ? Place::top : stack_.back(); }
  // Where the value now beginning sits: by its container, or by its key.
  Place value_place() {
    const Place c = here();
    if (c == Place::top) return Place::top;
    if (c == Place::list) return Place::element;
    if (c == Place::content_list) return Place::content_part;
    if (c == Place::google_list) return Place::google_part;
    if (c == Place::other) return Place::other;
    const Place p = next_;
    next_ = Place::other;
    return p;
  }
  // A new message clears every per-message field, so nothing carries over from the one before.
  bool push(Place p, json::error_code&) {
    if (p == Place::message) {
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
  // Chooses the buffer that receives the string's pieces; strings anywhere else are dropped.
  bool begin_string(json::error_code& ec) {
    const Place at = value_place();
    text_ = nullptr;
    switch (at) {
      case Place::top:
        top_string_ = true;  // only the empty text is allowed: checked at the end
        text_ = &top_text_;
        break;
      case Place::element: return refuse(ec, "请求格式错误：chatMsg 中的消息应为对象");
      case Place::role:
        text_ = &role_;
        role_.clear();
        break;
      case Place::content:
        content_ = Content::text;
        text_ = &content_text_;
        break;
      case Place::part_text: text_ = &part_.text; break;
      case Place::part_type:
        text_ = &part_.type;
        part_.type.clear();
        break;
      case Place::url:
        text_ = &part_.url;
        part_.url.clear();
        break;
      default: break;
    }
    return true;
  }
  bool scalar(json::error_code& ec) {
    const Place at = value_place();
    if (at == Place::top) return refuse(ec, "请求格式错误：chatMsg 应为消息列表");
    if (at == Place::element) return refuse(ec, "请求格式错误：chatMsg 中的消息应为对象");
    return true;
  }
  // Text parts are joined in order; among image parts with a url, the last one wins.
  void finish_content_part() {
    if (part_.type == "text") {
      if (part_.has_text) list_text_ += part_.text;
    } else if (part_.type == "image_url" && part_.has_url) {
      image_ = part_.url;
    }
  }
  // The role model reads as assistant, and messages with any other role are dropped uncounted.
  // Parts text is used only when no content member was seen, and an image only when content was a
  // list.
  void finish_message() {
    std::string role = role_ == "model" ? std::string("assistant") : role_;
    if (role != "user" && role != "assistant" && role != "system") return;
    ++messages;
    if (each_ == nullptr) return;
    ChatMessage m;
    m.role = std::move(role);
    if (content_ == Content::text) m.text = std::move(content_text_);
    else if (content_ == Content::list) m.text = std::move(list_text_);
    else if (content_ == Content::absent && google_) m.text = std::move(google_text_);
    if (content_ == Content::list) m.image_url = std::move(image_);
    (*each_)(m);
  }

 public:
  // Public so read_message_list can check a top-level string after parsing.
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
  // Passing false as write_some's first argument parses the whole list in one call.
  json::basic_parser<MessageListHandler> p(lenient_utf8(), each);
  json::error_code ec;
  const std::size_t used = p.write_some(false, list.data(), list.size(), ec);
  if (!p.handler().refusal.empty()) throw BadRequest(p.handler().refusal);
  // A count short of the list's size means text was left after the value.
  if (ec || used != list.size()) throw BadRequest("请求格式错误：chatMsg 不是有效的 JSON");
  // A top-level string is accepted only when empty and gives zero messages.
  if (p.handler().top_string_ && !p.handler().top_text_.empty()) throw BadRequest("请求格式错误：chatMsg 应为消息列表");
  return p.handler().messages;
}

}  // namespace

ChatRequest parse_chat_request(std::string_view body) {
  // The whole body is checked for valid UTF-8 before parsing.
  if (!text::is_valid_utf8(body)) throw BadRequest("请求格式错误：请求体不是有效的 UTF-8 文字");
  json::basic_parser<BodyHandler> p(lenient_utf8());
  json::error_code ec;
  const std::size_t used = p.write_some(false, body.data(), body.size(), ec);
  BodyHandler& h = p.handler();
  if (!h.refusal.empty()) throw BadRequest(h.refusal);
  // The generic message covers a parse error, text after the value, or a top value that is not an
  // object, such as a bare number.
  if (ec || used != body.size() || !h.top_object) throw BadRequest("请求格式错误：请求体应为 JSON 对象");
  ChatRequest r = std::move(h.request);
  // A chatMsg of only whitespace counts as no history. Here the list is only checked and counted;
  // its raw text is kept and parsed again by for_each_message.
  if (h.has_chat_msg && !text::trim(h.chat_msg).empty()) {
    r.history_size = read_message_list(h.chat_msg, nullptr);
    // An empty list leaves history_json empty, so for_each_message does nothing.
    if (r.history_size > 0) r.history_json = std::move(h.chat_msg);
  }
  return r;
}

void for_each_message(const ChatRequest& r, const std::function<void(const ChatMessage&)>& f) {
  if (r.history_json.empty()) return;
  // The second parse passes f, so each message with a recognised role is handed to it in order.
  read_message_list(r.history_json, &f);
}

std::string question_text(const ChatRequest& r) {
  if (r.file_content.empty()) return r.q;
  // The file's content comes before the question, separated by one newline.
  return r.file_content + "\n" + r.q;
}

}  // namespace marlin
