// Takes the text out of streamed upstream events by following parser
// events along the path to it, without building a document.
#include "providers/event_text.hpp"

#include "common/utf8_validate.hpp"
#include "providers/json_events.hpp"
#include "providers/upstream_error.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstdint>

namespace json = boost::json;

namespace marlin {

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
class TextHandler : public json_events::Limits {
 public:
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

}  // namespace

struct EventTextReader::Impl {
  explicit Impl(EventShape shape) : parser(json_events::lenient_utf8(), shape) {}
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
    throw UpstreamError(UpstreamFailure::malformed, "upstream sent an event that is not a JSON object");
  }
  if (p.handler().has_error()) {
    out.resize(before);
    throw UpstreamError(UpstreamFailure::reported, "upstream reported an error");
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

}  // namespace marlin
