#include "providers/messages.hpp"
#include "providers/provider.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;

namespace marlin {
namespace {

std::string body_with(const std::string& chat_msg_json_text) {
  return json::serialize(json::object{{"q", "问题"}, {"imgBase", ""}, {"model", "3"}, {"token", "t"},
                                      {"fileContent", ""}, {"chatMsg", chat_msg_json_text}});
}

TEST(ChatRequest, ReadsTheFieldsAndEmptyHistories) {
  for (const char* empty : {"\"\"", "", "  "}) {
    const ChatRequest r = parse_chat_request(body_with(empty));
    EXPECT_EQ(r.q, "问题");
    EXPECT_EQ(r.model, "3");
    EXPECT_EQ(r.token, "t");
    EXPECT_TRUE(r.history.empty()) << empty;
  }
}

TEST(ChatRequest, ReadsBothMessageShapes) {
  const std::string chat_shape =
      R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"},)"
      R"({"content":[{"text":"这是什么内容","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])";
  const ChatRequest a = parse_chat_request(body_with(chat_shape));
  ASSERT_EQ(a.history.size(), 3u);
  EXPECT_EQ(a.history[1].role, "assistant");
  EXPECT_EQ(a.history[1].text, "a1");
  EXPECT_EQ(a.history[2].text, "这是什么内容");
  EXPECT_EQ(a.history[2].image_url, "data:image/png;base64,AAAA");

  const std::string google_shape = R"([{"parts":[{"text":"g1"}],"role":"user"},{"parts":[{"text":"r\\n1"}],"role":"model"}])";
  const ChatRequest g = parse_chat_request(body_with(google_shape));
  ASSERT_EQ(g.history.size(), 2u);
  EXPECT_EQ(g.history[1].role, "assistant");
  EXPECT_EQ(g.history[1].text, "r\\n1");
}

TEST(ChatRequest, BadBodiesAreRefused) {
  for (const std::string& bad : {std::string("not json"), std::string("[]"), body_with("{oops"), body_with("{\"a\":1}"),
                                body_with("[1,2]"),
                                std::string(R"({"q":{"x":1},"model":"3"})")}) {
    EXPECT_THROW(parse_chat_request(bad), BadRequest) << bad;
  }
}

TEST(ChatRequest, QuestionCarriesTheFileTextFirst) {
  ChatRequest r;
  r.q = "总结";
  EXPECT_EQ(question_text(r), "总结");
  r.file_content = "文件";
  EXPECT_EQ(question_text(r), "文件\n总结");
}

TEST(UpstreamBodies, OpenAiGetsHistoryAndImageInChatShape) {
  ChatRequest r;
  r.q = "what?";
  r.img_base = "data:image/jpeg;base64,/9j/";
  r.history = {{"user", "q1", ""}, {"assistant", "a1", ""}};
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

TEST(UpstreamBodies, NonImageDataIsNotForwardedAsAnImage) {
  ChatRequest r;
  r.q = "x";
  r.img_base = "data:text/html;base64,PGI+";
  const json::value v = json::parse(openai_chat_body(r, "m"));
  EXPECT_TRUE(v.at("messages").as_array()[0].at("content").is_string());
}

TEST(UpstreamBodies, GeminiGetsGoogleShape) {
  ChatRequest r;
  r.q = "now";
  r.file_content = "F";
  r.img_base = "data:image/png;base64,iVBO";
  r.history = {{"user", "q1", ""}, {"assistant", "a1", ""}};
  const json::value v = json::parse(gemini_body(r));
  const auto& c = v.at("contents").as_array();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].at("role"), "model");
  EXPECT_EQ(c[1].at("parts").as_array()[0].at("text"), "a1");
  EXPECT_EQ(c[2].at("parts").as_array()[0].at("text"), "F\nnow");
  EXPECT_EQ(c[2].at("parts").as_array()[1].at("inline_data").at("mime_type"), "image/png");
  EXPECT_EQ(c[2].at("parts").as_array()[1].at("inline_data").at("data"), "iVBO");
}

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

TEST(UpstreamEvents, ImageMarkup) {
  EXPECT_EQ(image_markup_from_answer(R"({"data":[{"url":"https://img.example/a.png?x=1&y=\"2\""}]})"),
            "<img src=\"https://img.example/a.png?x=1&amp;y=&quot;2&quot;\" alt=\"\" class=\"img-fluid\">");
  EXPECT_EQ(image_markup_from_answer(R"({"data":[{"b64_json":"iVBORw=="}]})"),
            "<img src=\"data:image/png;base64,iVBORw==\" alt=\"\" class=\"img-fluid\">");
  EXPECT_THROW(image_markup_from_answer(R"x({"data":[{"url":"javascript:alert(1)"}]})x"), std::runtime_error);
  EXPECT_THROW(image_markup_from_answer(R"({"data":[]})"), std::runtime_error);
  EXPECT_THROW(image_markup_from_answer(R"({"data":[{"b64_json":"**"}]})"), std::runtime_error);
}

TEST(Offline, AnswerRestatesTheQuestionWithHeadingFormulaAndCode) {
  ChatRequest r;
  r.q = "怎么 &lt;排序&gt;";
  r.history = {{"user", "q1", ""}, {"assistant", "a1", ""}};
  const std::string a = offline_answer(r);
  EXPECT_EQ(a.rfind("## ", 0), 0u);
  EXPECT_NE(a.find("$$"), std::string::npos);
  EXPECT_NE(a.find("```text\n怎么 &lt;排序&gt;\n```"), std::string::npos);
  EXPECT_NE(a.find("先前消息 2 条"), std::string::npos);
}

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
