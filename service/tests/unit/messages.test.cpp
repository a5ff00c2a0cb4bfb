// The page's request, the upstream bodies, streamed event text and whole
// upstream answers.
#include "providers/answer_document.hpp"
#include "providers/chat_request.hpp"
#include "providers/event_text.hpp"
#include "providers/provider.hpp"
#include "providers/upstream_body.hpp"
#include "providers/upstream_error.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace json = boost::json;

namespace marlin {
namespace {

// Collects every message that for_each_message hands to its callback, in the order they are
// visited, so tests can index and count them; the history is only reachable through that callback,
// not through a stored vector.
std::vector<ChatMessage> messages_of(const ChatRequest& r) {
  std::vector<ChatMessage> all;
  for_each_message(r, [&](const ChatMessage& m) { all.push_back(m); });
  return all;
}

// Two earlier messages, as parse_chat_request would leave them.
void with_two_earlier(ChatRequest& r) {
  // history_json and history_size are set together and must agree: the JSON list holds two
  // entries, and later tests depend on that count, such as the offline answer's "先前消息 2 条" and the
  // upstream bodies that expect two turns before the question.
  r.history_json = R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"}])";
  r.history_size = 2;
}

// Builds a page body with all six fields; chatMsg carries the list as a JSON string, not as a
// nested array, so parse_chat_request must parse that text a second time. q is non-ASCII so the
// UTF-8 round trip is checked along the way.
std::string body_with(const std::string& chat_msg_json_text) {
  return json::serialize(json::object{{"q", "问题"},
                                      {"imgBase", ""},
                                      {"model", "3"},
                                      {"token", "t"},
                                      {"fileContent", ""},
                                      {"chatMsg", chat_msg_json_text}});
}

TEST(ChatRequest, ReadsTheFieldsAndEmptyHistories) {
  // Three spellings of an empty history: the text of a JSON empty string (two quote characters),
  // an empty string, and whitespace only. Each must give no messages and a history_size of 0 while
  // q, model and token are still read.
  for (const char* empty : {"\"\"", "", "  "}) {
    const ChatRequest r = parse_chat_request(body_with(empty));
    EXPECT_EQ(r.q, "问题");
    EXPECT_EQ(r.model, "3");
    EXPECT_EQ(r.token, "t");
    EXPECT_TRUE(messages_of(r).empty()) << empty;
    EXPECT_EQ(r.history_size, 0u);
  }
}

TEST(ChatRequest, ReadsBothMessageShapes) {
  // Chat shape: the third message's content is a list of parts, where the text part becomes text
  // and the image_url part's url becomes image_url.
  const std::string chat_shape =
      R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"},)"
      R"({"content":[{"text":"这是什么内容","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])";
  const ChatRequest a = parse_chat_request(body_with(chat_shape));
  const auto am = messages_of(a);
  EXPECT_EQ(a.history_size, 3u);
  ASSERT_EQ(am.size(), 3u);
  EXPECT_EQ(am[1].role, "assistant");
  EXPECT_EQ(am[1].text, "a1");
  EXPECT_EQ(am[2].text, "这是什么内容");
  EXPECT_EQ(am[2].image_url, "data:image/png;base64,AAAA");

  const std::string google_shape =
      R"([{"parts":[{"text":"g1"}],"role":"user"},{"parts":[{"text":"r\\n1"}],"role":"model"}])";
  const ChatRequest g = parse_chat_request(body_with(google_shape));
  const auto gm = messages_of(g);
  ASSERT_EQ(gm.size(), 2u);
  EXPECT_EQ(gm[1].role, "assistant");
  EXPECT_EQ(gm[1].text, "r\\n1");
}

// The reference: the list parsed whole by Boost.JSON and walked, as the
// messages were read before they were read as a stream.
std::vector<ChatMessage> reference_messages(const std::string& list) {
  // The rules this walk fixes: "model" is renamed to "assistant"; a missing, non-string or unknown
  // role drops the whole message; a string content is the text; a content list adds text parts
  // together and keeps the last valid image url; a "content" key of any type shuts out "parts".
  std::vector<ChatMessage> out;
  const json::value doc = json::parse(list);
  for (const auto& v : doc.as_array()) {
    const auto& o = v.as_object();
    ChatMessage m;
    if (const auto* r = o.if_contains("role"); r && r->is_string()) m.role = std::string(r->as_string());
    if (m.role == "model") m.role = "assistant";
    // A message is dropped outright here, so history_size must count only the messages that pass
    // this check.
    if (m.role != "user" && m.role != "assistant" && m.role != "system") continue;
    // Only the key's presence matters, even with a null or object value; the fifth list relies on
    // this, so its "ignored" parts text must never be read.
    if (const auto* c = o.if_contains("content")) {
      if (c->is_string()) m.text = std::string(c->as_string());
      if (c->is_array()) {
        for (const auto& part : c->as_array()) {
          if (!part.is_object()) continue;
          const auto* type = part.as_object().if_contains("type");
          if (type == nullptr || !type->is_string()) continue;
          if (type->as_string() == "text") {
            // Text parts are appended in order, so the parts "t" and "u" in the second list give
            // "tu".
            if (const auto* t = part.as_object().if_contains("text"); t && t->is_string()) m.text += t->as_string();
          } else if (type->as_string() == "image_url") {
            const auto* iu = part.as_object().if_contains("image_url");
            if (iu && iu->is_object()) {
              if (const auto* u = iu->as_object().if_contains("url"); u && u->is_string()) {
                // Each valid image_url part overwrites the last, so the third list's "x" then "y"
                // gives "y"; a part without a string url changes nothing.
                m.image_url = std::string(u->as_string());
              }
            }
          }
        }
      }
    } else if (const auto* parts = o.if_contains("parts"); parts && parts->is_array()) {
      for (const auto& part : parts->as_array()) {
        if (!part.is_object()) continue;
        // Parts without a string text, and entries that are not objects, are skipped, so the
        // fourth list's first message gives "g1g2".
        if (const auto* t = part.as_object().if_contains("text"); t && t->is_string()) m.text += t->as_string();
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Each list checks one rule against the whole-document walk: key order, several text parts, image
// parts with extra keys and non-object parts, Google parts with junk and content taking
// precedence, null and object content, dropped roles and role or content keys nested where they
// must not be read, escapes with a surrogate pair, and text parts with no text.
TEST(ChatRequest, StreamedMessagesMatchAWholeDocumentWalk) {
  const std::vector<std::string> lists = {
      R"([{"content":"q1","role":"user"},{"role":"assistant","content":"a1"}])",
      R"([{"content":[{"type":"text","text":"t"},{"text":"u","type":"text"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}],"role":"user"}])",
      R"([{"content":[{"image_url":{"url":"x"},"type":"image_url"},{"image_url":{"url":"y","other":[1]},"type":"image_url"},3,"s",{"type":5}],"role":"system"}])",
      R"([{"parts":[{"text":"g1"},{"text":"g2"},{"x":1},7],"role":"model"},{"parts":[{"text":"p"}],"content":"wins","role":"user"}])",
      R"([{"content":null,"parts":[{"text":"ignored"}],"role":"user"},{"content":{"text":"no"},"role":"user"}])",
      R"([{},{"role":"robot","content":"skipped"},{"role":5},{"role":"user"},{"meta":{"role":"user","content":"deep"},"role":"assistant"}])",
      R"([{"content":"esc \"\\ \u00e9 \ud83d\ude00 \n","role":"user","extra":[[[{"content":"x"}]]]}])",
      R"([{"content":[{"type":"text","text":"a"},{"type":"text"}],"role":"user"},{"parts":"no","role":"user"}])",
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    const ChatRequest r = parse_chat_request(body_with(list));
    const auto got = messages_of(r);
    const auto want = reference_messages(list);
    // The count must match the reference, so the parser's history_size covers only kept messages,
    // not every entry in the list.
    EXPECT_EQ(r.history_size, want.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].role, want[i].role) << i;
      EXPECT_EQ(got[i].text, want[i].text) << i;
      EXPECT_EQ(got[i].image_url, want[i].image_url) << i;
    }
  }
}

// Each body must throw BadRequest: text that is not JSON, a body that is a list, chatMsg text that
// is not JSON, is an object or holds entries that are not objects, and a body whose q is an object
// and which lacks the other fields.
TEST(ChatRequest, BadBodiesAreRefused) {
  for (const std::string& bad : {std::string("not json"), std::string("[]"), body_with("{oops"), body_with("{\"a\":1}"),
                                 body_with("[1,2]"), std::string(R"({"q":{"x":1},"model":"3"})")}) {
    EXPECT_THROW(parse_chat_request(bad), BadRequest) << bad;
  }
}

// question_text returns q alone when there is no file text; otherwise it puts the file text first,
// then a newline, then q, so "文件" and "总结" give "文件\n总结".
TEST(ChatRequest, QuestionCarriesTheFileTextFirst) {
  ChatRequest r;
  r.q = "总结";
  EXPECT_EQ(question_text(r), "总结");
  r.file_content = "文件";
  EXPECT_EQ(question_text(r), "文件\n总结");
}

// openai_chat_body keeps the two earlier turns in order and puts the question last with streaming
// on. With an image, that last message's content becomes a list with a text part and then an
// image_url part carrying the whole data URL.
TEST(UpstreamBodies, OpenAiGetsHistoryAndImageInChatShape) {
  ChatRequest r;
  r.q = "what?";
  r.img_base = "data:image/jpeg;base64,/9j/";
  with_two_earlier(r);
  const json::value v = json::parse(openai_chat_body(r, "gpt-x"));
  EXPECT_EQ(v.at("model"), "gpt-x");
  EXPECT_EQ(v.at("stream"), true);
  const auto& m = v.at("messages").as_array();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].at("content"), "q1");
  EXPECT_EQ(m[1].at("role"), "assistant");
  const auto& parts = m[2].at("content").as_array();
  EXPECT_EQ(parts[0].at("type"), "text");
  EXPECT_EQ(parts[0].at("text"), "what?");
  EXPECT_EQ(parts[1].at("image_url").at("url"), "data:image/jpeg;base64,/9j/");
}

// A data URL whose type is not an image keeps the content a plain string, so this HTML payload
// never goes out as an image part.
TEST(UpstreamBodies, NonImageDataIsNotForwardedAsAnImage) {
  ChatRequest r;
  r.q = "x";
  r.img_base = "data:text/html;base64,PGI+";
  const json::value v = json::parse(openai_chat_body(r, "m"));
  EXPECT_TRUE(v.at("messages").as_array()[0].at("content").is_string());
}

// gemini_body maps assistant turns back to "model" and sends question_text ("F\nnow") as the last
// turn's first part. The image is split into inline_data, with the mime type and only the base64
// text after the comma.
TEST(UpstreamBodies, GeminiGetsGoogleShape) {
  ChatRequest r;
  r.q = "now";
  r.file_content = "F";
  r.img_base = "data:image/png;base64,iVBO";
  with_two_earlier(r);
  const json::value v = json::parse(gemini_body(r));
  const auto& c = v.at("contents").as_array();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].at("role"), "model");
  EXPECT_EQ(c[1].at("parts").as_array()[0].at("text"), "a1");
  EXPECT_EQ(c[2].at("parts").as_array()[0].at("text"), "F\nnow");
  EXPECT_EQ(c[2].at("parts").as_array()[1].at("inline_data").at("mime_type"), "image/png");
  EXPECT_EQ(c[2].at("parts").as_array()[1].at("inline_data").at("data"), "iVBO");
}

// A delta gives the content text, gives nullopt when an event has no text (a role-only delta,
// empty choices, a finish reason only), joins Gemini part texts in order ("a" then "b" gives
// "ab"), and throws runtime_error on an error object or unparseable text.
TEST(UpstreamEvents, Deltas) {
  EXPECT_EQ(openai_delta(R"({"choices":[{"delta":{"content":"你"}}]})"), "你");
  EXPECT_EQ(openai_delta(R"({"choices":[{"delta":{"role":"assistant"}}]})"), std::nullopt);
  EXPECT_EQ(openai_delta(R"({"choices":[]})"), std::nullopt);
  EXPECT_THROW(openai_delta(R"({"error":{"message":"bad key sk-123"}})"), std::runtime_error);
  EXPECT_THROW(openai_delta("garbage"), std::runtime_error);
  EXPECT_EQ(gemini_delta(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}],"role":"model"}}]})"), "ab");
  EXPECT_EQ(gemini_delta(R"({"candidates":[{"finishReason":"STOP"}]})"), std::nullopt);
  EXPECT_THROW(gemini_delta(R"({"error":{"code":400}})"), std::runtime_error);
}

// The reference: a whole document parsed by Boost.JSON and walked.
struct Verdict {
  bool thrown = false;
  std::optional<std::string> text;
  bool operator==(const Verdict&) const = default;
};

Verdict reference_text(std::string_view data, EventShape shape) {
  boost::system::error_code ec;
  const json::value v = json::parse(data, ec);
  // Any top-level "error" key refuses the event, whatever its value, so "error":null is refused
  // too; an "error" nested deeper does not count.
  if (ec || !v.is_object() || v.as_object().contains("error")) return {true, std::nullopt};
  const json::object& o = v.as_object();
  const json::value* list = o.if_contains(shape == EventShape::openai ? "choices" : "candidates");
  // Only the first element of the list is looked at: a missing, non-array or empty list, or a
  // first element that is not an object, gives no text without refusing, so ["x",{...}] yields
  // nothing even though the second element has content.
  if (list == nullptr || !list->is_array() || list->as_array().empty() || !list->as_array()[0].is_object()) return {};
  const json::object& first = list->as_array()[0].as_object();
  if (shape == EventShape::openai) {
    const json::value* delta = first.if_contains("delta");
    if (delta == nullptr || !delta->is_object()) return {};
    const json::value* content = delta->as_object().if_contains("content");
    // Content must be a string; null, a number, a list or an object gives no text, not a refusal.
    if (content == nullptr || !content->is_string()) return {};
    return {false, std::string(content->as_string())};
  }
  const json::value* content = first.if_contains("content");
  if (content == nullptr || !content->is_object()) return {};
  const json::value* parts = content->as_object().if_contains("parts");
  if (parts == nullptr || !parts->is_array()) return {};
  std::optional<std::string> out;
  for (const auto& p : parts->as_array()) {
    const json::value* t = p.is_object() ? p.as_object().if_contains("text") : nullptr;
    // value_or("") lets the first string text start the result, so a single empty text part gives
    // "" rather than nullopt, while parts with no string text leave it nullopt.
    if (t != nullptr && t->is_string()) out = out.value_or("") + std::string(t->as_string());
  }
  return {false, out};
}

TEST(UpstreamEvents, TextReaderAgreesWithAWholeParse) {
  std::string deep;
  // Forty nested empty arrays go into an unrelated key placed before choices, so the reader's
  // answer on deep nesting must match the whole parse's, whichever way that goes.
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  // Cases without a note cover content of every JSON type, choices that are empty or not a list,
  // text only in the first choice, keys at the wrong depth, whitespace and trailing text around
  // the document, malformed numbers and literals, and a number too large for 64 bits; in each the
  // reference verdict decides.
  const std::vector<std::string> openai = {
      R"({"choices":[{"delta":{"content":"你好"}}]})",
      R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":""}}]})",
      R"({"choices":[{"delta":{"content":null}}]})",
      R"({"choices":[{"delta":{"content":12.5e3}}]})",
      R"({"choices":[{"delta":{"content":["a"]}}]})",
      R"({"choices":[{"delta":{"content":{"a":"b"}}}]})",
      R"({"choices":[{"delta":{}}],"usage":{"total_tokens":9}})",
      R"({"choices":[]})",
      R"({"choices":{}})",
      R"({"choices":["x",{"delta":{"content":"second"}}]})",
      R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
      R"({"choices":[[{"delta":{"content":"nested"}}]]})",
      R"({"choices":[{"delta":{"x":{"content":"deeper"}}}]})",
      R"({"other":{"choices":[{"delta":{"content":"elsewhere"}}]}})",
      // escapes of every kind, a surrogate pair, an escaped key
      R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00end"}}]})",
      R"({"choices":[{"delta":{"cont\u0065nt":"by escaped key"}}]})",
      R"({"ch\u006fices":[{"d\u0065lta":{"content":"keys"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d"}}]})",        // lone leading surrogate
      R"({"choices":[{"delta":{"content":"\ude00x"}}]})",       // lone trailing surrogate
      R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",  // pair broken
      R"({"choices":[{"delta":{"content":"\x"}}]})",            // bad escape
      R"({"choices":[{"delta":{"content":"\u12"}}]})",
      // a key seen again replaces the earlier value
      R"({"choices":[{"delta":{"content":"one","content":"two"}}]})",
      R"({"choices":[{"delta":{"content":"one","content":null}}]})",
      R"({"choices":[{"delta":{"content":"one"}}],"choices":[{"delta":{"role":"x"}}]})",
      R"({"choices":[{"delta":{"content":"one"},"delta":{"content":"two"}}]})",
      R"({"choices":"x","choices":[{"delta":{"content":"late"}}]})",
      // errors and documents that are not objects
      R"({"choices":[{"delta":{"content":"x"}}],"error":null})",
      R"({"error":{"message":"bad key"}})",
      R"({"nested":{"error":1},"choices":[{"delta":{"content":"fine"}}]})",
      R"(["choices"])",
      R"("text")",
      "42",
      "null",
      "",
      "   ",
      "garbage",
      R"({"choices":[{"delta":{"content":"x"}}]} )",
      R"(  {"choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}]}{})",
      R"({"choices":[{"delta":{"content":"x"}}]},)",
      R"({"choices":[{"delta":{"content":"x"}},]})",
      R"({"choices":[{"delta":{"content":"x"}}])",
      R"({"choices":[{"delta":{"content":"x"}}]} // note)",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":1e400})",
      R"({"a":18446744073709551616,"choices":[{"delta":{"content":"big"}}]})",
      R"({"d":)" + deep + R"(,"choices":[{"delta":{"content":"deep"}}]})",
      // raw bytes: valid multi-byte, invalid UTF-8 in a string, a key and outside
      "{\"choices\":[{\"delta\":{\"content\":\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xE4\xB8 cut\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"ok\"}}],\"note\":\"\xC0\xAF\"}",
      "{\"k\xFF\":1,\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\xFF",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\tinside\"}}]}",  // raw control character
      std::string("{\"choices\":[{\"delta\":{\"content\":\"nul\0\"}}]}", 38),
  };
  // The Gemini cases cover empty and mixed parts, part texts of the wrong type, repeated keys at
  // each level, text only from the first candidate, a text nested where it must not be read, a
  // finish-only event, errors, bad UTF-8 and an unclosed document.
  const std::vector<std::string> gemini = {
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}],"role":"model"}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})",
      R"({"candidates":[{"content":{"parts":[]}}]})",
      R"({"candidates":[{"content":{"parts":[1,{"text":"x"},"y",{"text":2},{"other":"z"},{"text":"w"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"},{"text":"c","text":null}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}],"parts":[{"text":"b"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"content":{"role":"model"}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"candidates":[{"content":{"parts":[{"text":"b"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"x\u00e9\ud83d\ude00\n"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"x":{"text":"no"}}]}}]})",
      R"({"candidates":[{"finishReason":"STOP"}]})",
      R"({"error":{"code":400}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"error":1})",
      "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xE4\xB8\"}]}}]}",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}])",
  };
  // Both shapes run through one loop, each with its own reader and its own list of events.
  for (const auto& [shape, events] : {std::pair{EventShape::openai, openai}, std::pair{EventShape::gemini, gemini}}) {
    // One reader for all of them, as for the events of a stream; each reply
    // is appended to what earlier ones left, which must stay untouched.
    EventTextReader reader(shape);
    std::string out = "before";
    for (const auto& e : events) {
      SCOPED_TRACE(testing::PrintToString(e));
      const Verdict want = reference_text(e, shape);
      Verdict got;
      const std::string kept = out;
      try {
        // append returns true when the event had text and appends it to out, so the text is
        // whatever follows the kept prefix; on false, out must be left exactly as it was.
        if (reader.append(e, out)) got.text = out.substr(kept.size());
        else EXPECT_EQ(out, kept);
      } catch (const std::runtime_error&) {
        // A refused event must also leave out untouched, so no partial text may be appended before
        // the reader throws.
        got.thrown = true;
        EXPECT_EQ(out, kept);
      }
      EXPECT_EQ(got.thrown, want.thrown);
      EXPECT_EQ(got.text, want.text);
      // Whatever the outcome, the text already in out before this event must survive byte for
      // byte.
      EXPECT_EQ(out.substr(0, kept.size()), kept);
      // Cutting back to the kept text and adding a marker gives each event a new, longer prefix
      // that it must leave intact as well.
      out.resize(kept.size());
      out += "|";
    }
  }
}

TEST(UpstreamEvents, ImageMarkup) {
  // A URL answer is escaped for an HTML attribute (& becomes &amp; and " becomes &quot;); a
  // b64_json answer becomes a PNG data URL. A javascript: address, an empty data list and a
  // b64_json that is not base64 are refused.
  EXPECT_EQ(image_markup_from_answer(R"({"data":[{"url":"https://img.example/a.png?x=1&y=\"2\""}]})"),
            "<img src=\"https://img.example/a.png?x=1&amp;y=&quot;2&quot;\" alt=\"\" class=\"img-fluid\">");
  EXPECT_EQ(image_markup_from_answer(R"({"data":[{"b64_json":"iVBORw=="}]})"),
            "<img src=\"data:image/png;base64,iVBORw==\" alt=\"\" class=\"img-fluid\">");
  EXPECT_THROW(image_markup_from_answer(R"x({"data":[{"url":"javascript:alert(1)"}]})x"), std::runtime_error);
  EXPECT_THROW(image_markup_from_answer(R"({"data":[]})"), std::runtime_error);
  EXPECT_THROW(image_markup_from_answer(R"({"data":[{"b64_json":"**"}]})"), std::runtime_error);
}

// Turns a kind into text so that EXPECT_STREQ prints readable names when the kinds differ; "?"
// covers a value outside the listed enumerators.
const char* kind_name(UpstreamFailure k) {
  switch (k) {
    case UpstreamFailure::connect: return "connect";
    case UpstreamFailure::timeout: return "timeout";
    case UpstreamFailure::protocol: return "protocol";
    case UpstreamFailure::cancelled: return "cancelled";
    case UpstreamFailure::reported: return "reported";
    case UpstreamFailure::malformed: return "malformed";
  }
  return "?";
}

// Callers decide by the kind alone: an answer that says the upstream failed
// is told apart from one that cannot be read.
TEST(UpstreamAnswers, FailuresCarryTheirKind) {
  using Read = std::function<void(std::string_view)>;
  // Each wrapper throws its result away so that every reader fits one signature and only its
  // exception is checked.
  const Read openai_event = [](std::string_view d) { openai_delta(d); };
  const Read gemini_event = [](std::string_view d) { gemini_delta(d); };
  const Read openai_doc = [](std::string_view d) { openai_document_text(d); };
  const Read gemini_doc = [](std::string_view d) { gemini_document_text(d); };
  const Read image = [](std::string_view d) { image_markup_from_answer(d); };
  struct Case {
    const char* name;
    Read read;
    std::string body;
    UpstreamFailure kind;
  };
  // reported means the upstream answered with an error; malformed means the answer could not be
  // read as expected (not JSON, wrong shape, bad UTF-8, a missing field, a refused address). A
  // Gemini document is a list, and an error in any element counts as reported even after a good
  // one.
  const std::vector<Case> cases = {
      {"openai error event", openai_event, R"({"error":{"message":"overloaded"}})", UpstreamFailure::reported},
      {"openai event not JSON", openai_event, "garbage", UpstreamFailure::malformed},
      {"openai event a list", openai_event, "[1]", UpstreamFailure::malformed},
      {"gemini error event", gemini_event, R"({"error":{"code":400}})", UpstreamFailure::reported},
      {"gemini event bad UTF-8", gemini_event, "{\"candidates\":\"\xC0\xAF\"}", UpstreamFailure::malformed},
      {"openai document error", openai_doc, R"({"error":{"message":"no"}})", UpstreamFailure::reported},
      {"openai document not JSON", openai_doc, "<html>", UpstreamFailure::malformed},
      {"openai document without choices", openai_doc, R"({"id":"x"})", UpstreamFailure::malformed},
      {"openai document without content", openai_doc, R"({"choices":[{"message":{}}]})", UpstreamFailure::malformed},
      {"gemini document error", gemini_doc, R"({"error":{"code":500}})", UpstreamFailure::reported},
      {"gemini list with an error", gemini_doc,
       R"([{"candidates":[{"content":{"parts":[{"text":"a"}]}}]},{"error":{"code":500}}])", UpstreamFailure::reported},
      {"gemini document without candidates", gemini_doc, R"([{"usage":1}])", UpstreamFailure::malformed},
      {"images error", image, R"({"error":{"message":"policy"}})", UpstreamFailure::reported},
      {"images error event", image, "data: {\"error\":{\"message\":\"policy\"}}\n\n", UpstreamFailure::reported},
      {"images empty body", image, " \r\n", UpstreamFailure::malformed},
      {"images bad address", image, R"x({"data":[{"url":"javascript:alert(1)"}]})x", UpstreamFailure::malformed},
      {"images stream without image", image, "data: {\"progress\":1}\n\n", UpstreamFailure::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read(c.body);
      // Reaching this line means the reader did not throw, which fails the case; an exception that
      // is not an UpstreamError passes through the catch and fails the test.
      ADD_FAILURE() << "no failure";
    } catch (const UpstreamError& e) {
      EXPECT_STREQ(kind_name(e.kind), kind_name(c.kind)) << e.what();
    }
  }
}

// The offline answer starts with a "## " heading, holds a $$ formula, repeats the question as
// written inside a text code fence (the &lt; and &gt; are not decoded), and states the
// earlier-message count taken from history_size.
TEST(Offline, AnswerRestatesTheQuestionWithHeadingFormulaAndCode) {
  ChatRequest r;
  r.q = "怎么 &lt;排序&gt;";
  with_two_earlier(r);
  const std::string a = offline_answer(r);
  EXPECT_EQ(a.rfind("## ", 0), 0u);
  EXPECT_NE(a.find("$$"), std::string::npos);
  EXPECT_NE(a.find("```text\n怎么 &lt;排序&gt;\n```"), std::string::npos);
  EXPECT_NE(a.find("先前消息 2 条"), std::string::npos);
}

// Only "data:image/<type>;base64," is accepted, and it gives the mime type and the text after the
// comma. A missing ;base64, a URL that is not a data URL, and any parameter between the type and
// ;base64 are all refused.
TEST(DataUrl, OnlyBase64Images) {
  const auto d = parse_image_data_url("data:image/webp;base64,UklG");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mime, "image/webp");
  EXPECT_EQ(d->base64, "UklG");
  EXPECT_FALSE(parse_image_data_url("data:image/png,raw"));
  EXPECT_FALSE(parse_image_data_url("https://x/y.png"));
  EXPECT_FALSE(parse_image_data_url("data:image/png;charset=x;base64,AA"));
}

}  // namespace
}  // namespace marlin
