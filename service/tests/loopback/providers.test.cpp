// The OpenAI-compatible, Gemini-style and images providers against
// scripted fake upstreams on loopback.
#include "common/text.hpp"
#include "harness.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace marlin::test {
namespace {

namespace json = boost::json;
namespace net = boost::asio;
using namespace std::chrono_literals;

// Builds one server-sent event in the streaming chat-completions shape: a "data: " line whose JSON
// carries the text as choices[0].delta.content, ended by the blank line that closes an event. The
// serializer escapes quotes, backslashes and control characters, so any text can be passed.
std::string openai_event(const std::string& text) {
  return "data: " +
         json::serialize(
             json::object{{"choices", json::array{json::object{{"delta", json::object{{"content", text}}}}}}}) +
         "\n\n";
}

// A test config with one model entry, filled in under the given code. Both upstream timeouts are
// cut to 2 s so that the stalling and unreachable cases below finish quickly instead of waiting
// out longer limits.
Config with_provider(const std::string& code, ProviderKind kind, const std::string& base, const std::string& model,
                     const std::string& key = "sk-test-key") {
  Config c = test_config();
  c.upstream_read_timeout_seconds = 2;
  c.upstream_connect_timeout_seconds = 2;
  auto& p = c.models[code];
  p.kind = kind;
  p.base_url = base;
  p.model = model;
  p.api_key = key;
  return c;
}

// Sends bytes in pieces cut at the given offsets, pausing between them.
void send_cut(Responder& r, const std::string& all, const std::vector<std::size_t>& cuts) {
  // Cuts must be ascending and no greater than all.size(). For 10 bytes and cuts {3, 7}, the
  // pieces are bytes 0–3, 3–7 and 7–10. The last piece is always sent, and it is empty when the
  // last cut equals the size.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    r.chunk(all.substr(from, cut - from));
    r.pause(20ms);
    from = cut;
  }
  r.chunk(all.substr(from));
}

TEST(OpenAi, StreamsDeltasAcrossSplitCharactersAndForwardsTheConversation) {
  const std::string events = openai_event("你好") + ": ping\n\n" + openai_event("，世界") +
                             "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n" + "data: [DONE]\n\n";
  // Cut inside 你 (its second byte) and in the middle of the second event.
  const std::size_t in_char = events.find("你") + 1;
  // "，" is three bytes in UTF-8, so +2 also lands inside a character. That makes both cuts split a
  // multi-byte sequence that the service must join again.
  const std::size_t mid = events.find("，世界") + 2;
  // The script runs once for each request the service makes, so seen() records how many calls went
  // upstream.
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    send_cut(r, events, {in_char, mid});
    r.end();
  });
  ServiceRunner svc(with_provider("kimi", ProviderKind::openai, up.base_url("/v1"), "moonshot-test"));
  const std::string history = R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"}])";
  // The assertions below show how these arguments arrive upstream: the history turns come first,
  // then the new question with "FILE" on a line before it, with the image as a second content
  // part.
  const Response r = send_chat(svc.port(), chat_body("q2", "kimi", history, "", "data:image/png;base64,iVBO", "FILE"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "你好，世界");

  ASSERT_EQ(up.seen().size(), 1u);
  // Taken into a local so that seen refers to one copy for every check that follows.
  const auto all_seen = up.seen();
  const UpstreamSeen& seen = all_seen[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer sk-test-key");
  const json::value body = json::parse(seen.body);
  EXPECT_EQ(body.at("model"), "moonshot-test");
  EXPECT_EQ(body.at("stream"), true);
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].at("content"), "q1");
  EXPECT_EQ(messages[1].at("role"), "assistant");
  // The newest user turn becomes a content array, text part first and image_url part second,
  // unlike the plain-string history turns.
  EXPECT_EQ(messages[2].at("content").as_array()[0].at("text"), "FILE\nq2");
  EXPECT_EQ(messages[2].at("content").as_array()[1].at("image_url").at("url"), "data:image/png;base64,iVBO");
}

TEST(OpenAi, ManyMixedEventsCutAnywhereGiveExactlyTheirText) {
  // Deltas of every kind, drawn with a fixed seed; the reply must be their
  // plain concatenation, whatever the reads cut.
  std::mt19937 rng(2024);
  // Multi-byte characters, a 4-byte emoji, quotes, a backslash, control characters, U+2028 and the
  // empty string all stress JSON escaping and UTF-8 splitting.
  const std::vector<std::string> bits = {"a",  "Zz",   " ", "é",         "中文",         "😀", "\"",   "\\", "\n",
                                         "\t", "\x01", "/", "</script>", "\xE2\x80\xA8", "",  "$x^2$"};
  std::string stream;
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    // rng() % 12 gives 0 to 11 bits per delta, so some deltas are empty.
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) text += bits[rng() % bits.size()];
    // Kinds 0 and 1 add no text: a comment line and a role-only delta. Kind 2 uses CRLF framing.
    // The other five of the eight kinds use the standard event.
    switch (rng() % 8) {
      case 0: stream += ": keep-alive\n\n"; break;
      case 1: stream += "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"; break;
      case 2:  // CRLF line ends and no space after the colon
        stream += "data:" +
                  json::serialize(json::object{
                      {"choices", json::array{json::object{{"delta", json::object{{"content", text}}}}}}}) +
                  "\r\n\r\n";
        expected += text;
        break;
      default: stream += openai_event(text); expected += text;
    }
  }
  // Escapes the serializer never writes, with their meaning spelled out.
  stream += R"(data: {"choices":[{"delta":{"content":"\u4e2d\ud83d\ude00\u00e9\/\b\f"}}]})"
            "\n\n";
  // The surrogate pair must be combined into one 4-byte character, not two separately encoded
  // halves.
  expected += "中😀é/\b\f";
  // An empty delta adds nothing. After [DONE] the stream must stop being read, so "never shown" is
  // left out of expected.
  stream += "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n";
  stream += "data: [DONE]\n\n";
  stream += openai_event("never shown");
  // Cut into pieces of 1 to 700 bytes (many inside characters and escapes),
  // with a pause now and then so that they arrive in separate reads.
  std::vector<std::size_t> cuts;
  std::vector<bool> pause_after;
  for (std::size_t at = 0; at < stream.size();) {
    // One step in four is 1–3 bytes, which lands often inside escapes and characters; the rest are
    // 1–700 bytes. The min keeps the final cut at the stream's end.
    at += 1 + rng() % (rng() % 4 == 0 ? 3 : 700);
    cuts.push_back(std::min(at, stream.size()));
    pause_after.push_back(rng() % 16 == 0);
  }
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    std::size_t from = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      r.chunk(stream.substr(from, cuts[i] - from));
      // About one piece in sixteen is followed by a pause, so that at least some pieces arrive in
      // separate reads.
      if (pause_after[i]) r.pause(1ms);
      from = cuts[i];
    }
    r.end();
  });
  ServiceRunner svc(with_provider("kimi", ProviderKind::openai, up.base_url("/v1"), "m"));
  const Response r = send_chat(svc.port(), chat_body("q", "kimi"));
  EXPECT_EQ(r.status, 200u);
  // Guards that the draw produced a stream long enough to be worth checking.
  ASSERT_GT(expected.size(), 5000u);
  // Comparing sizes first gives a short failure message, since the bodies themselves are too long
  // to print.
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected);  // not printed: tens of kilobytes
}

TEST(Gemini, StreamsGoogleShapeWithTheKeyInAHeader) {
  FakeUpstream up([](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    r.chunk(
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"第一\\\\n行\"}],\"role\":\"model\"}}]}\r\n\r\n");
    r.pause(20ms);
    r.chunk(
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"，第二\"}],\"role\":\"model\"},\"finishReason\":\"STOP\"}]}\r\n\r\n");
    r.end();
  });
  ServiceRunner svc(with_provider("google", ProviderKind::gemini, up.base_url("/v1beta"), "gemini-test", "g-key"));
  const std::string history = R"([{"parts":[{"text":"q1"}],"role":"user"},{"parts":[{"text":"a1"}],"role":"model"}])";
  const Response r = send_chat(svc.port(), chat_body("q2", "google", history));
  EXPECT_EQ(r.body, "第一\\n行，第二");
  ASSERT_EQ(up.seen().size(), 1u);
  const auto all_seen = up.seen();
  const UpstreamSeen& seen = all_seen[0];
  // The key goes in a header and not in the query string, and alt=sse asks for the event-stream
  // framing.
  EXPECT_EQ(seen.target, "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
  EXPECT_EQ(seen.headers.at("x-goog-api-key"), "g-key");
  const json::value body = json::parse(seen.body);
  const auto& contents = body.at("contents").as_array();
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[1].at("role"), "model");
  EXPECT_EQ(contents[2].at("parts").as_array()[0].at("text"), "q2");
}

TEST(Images, AnswerIsImageMarkup) {
  FakeUpstream up([](const UpstreamSeen&, Responder& r) {
    // A non-streamed images answer. The reply wraps the returned url in an img tag.
    r.whole(200, "application/json", R"({"created":1,"data":[{"url":"https://img.example/cat.png"}]})");
  });
  ServiceRunner svc(with_provider("dalle", ProviderKind::images, up.base_url("/v1"), "dall-e-3"));
  const Response r = send_chat(svc.port(), chat_body("一只猫", "dalle"));
  EXPECT_EQ(r.body, "<img src=\"https://img.example/cat.png\" alt=\"\" class=\"img-fluid\">");
  ASSERT_EQ(up.seen().size(), 1u);
  EXPECT_EQ(up.seen()[0].target, "/v1/images/generations");
  const json::value body = json::parse(up.seen()[0].body);
  EXPECT_EQ(body.at("prompt"), "一只猫");
  EXPECT_EQ(body.at("model"), "dall-e-3");
}

// Servers that ignore the request for a stream answer one JSON document.
TEST(WholeAnswers, NonStreamedDocumentsBecomeTheReplyOtherBodiesAReadableError) {
  struct Case {
    std::string name;
    std::string code;
    ProviderKind kind;
    std::string content_type;
    std::string body;
    std::string expected;  // the whole reply, or the start of it for a failure
  };
  const std::string bad = "上游服务出错：模型服务的回复格式有误。";
  const std::vector<Case> cases = {
      {"chat completion", "kimi", ProviderKind::openai, "application/json",
       R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"整段回答"},"finish_reason":"stop"}]})",
       "整段回答"},
      {"gemini object", "google", ProviderKind::gemini, "application/json",
       R"({"candidates":[{"content":{"parts":[{"text":"一"},{"text":"二"}],"role":"model"}}]})", "一二"},
      {"gemini list", "google", ProviderKind::gemini, "application/json",
       R"([{"candidates":[{"content":{"parts":[{"text":"甲"}]}}]},{"candidates":[{"content":{"parts":[{"text":"乙"}]}}]}])",
       "甲乙"},
      {"plain text", "kimi", ProviderKind::openai, "text/plain", "hello, not events", bad},
      {"html page", "google", ProviderKind::gemini, "text/html", "<html><body>proxy login</body></html>", bad},
      {"json without choices", "kimi", ProviderKind::openai, "application/json", R"({"object":"list","data":[]})", bad},
      {"json error", "kimi", ProviderKind::openai, "application/json", R"({"error":{"message":"sk-leak quota"}})",
       "上游服务出错：模型服务返回了错误"},
      {"empty body", "kimi", ProviderKind::openai, "application/json", "", bad},
      {"streamed image", "dalle", ProviderKind::images, "text/event-stream",
       "event: image_generation.partial_image\ndata: {\"type\":\"image_generation.partial_image\"}\n\n"
       "event: image_generation.completed\ndata: {\"type\":\"image_generation.completed\",\"b64_json\":\"iVBORw==\"}\n\n",
       "<img src=\"data:image/png;base64,iVBORw==\" alt=\"\" class=\"img-fluid\">"},
      {"images plain text", "dalle", ProviderKind::images, "text/plain", "no image here",
       "上游服务出错：绘图服务没有返回图片。"},
  };
  // Each case gets its own upstream and service. rfind(expected, 0) == 0 checks that the reply
  // starts with expected. For the malformed-reply message the match must be exact, and no reply
  // may contain "sk-" even when the upstream error text holds one.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeUpstream up([&](const UpstreamSeen&, Responder& r) { r.whole(200, k.content_type, k.body); });
    ServiceRunner svc(with_provider(k.code, k.kind, up.base_url("/v1"), "m"));
    const Response r = send_chat(svc.port(), chat_body("q", k.code));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.rfind(k.expected, 0), 0u) << r.body;
    if (k.expected == bad) {
      EXPECT_EQ(r.body, bad);
    }
    EXPECT_EQ(r.body.find("sk-"), std::string::npos);
  }
}

struct FailureCase {
  std::string name;
  FakeUpstream::Script script;
  std::string expected_start;  // reply text begins so
  std::string expected_part;   // and holds this
};

// A partial answer is kept, followed by a blank line and then the error. The stall ends through
// the 2 s read timeout set by with_provider, well inside the script's 20 s wait.
TEST(UpstreamFailures, BecomeReadableRepliesNeverHangs) {
  const std::vector<FailureCase> cases = {
      {"error status",
       [](const UpstreamSeen&, Responder& r) {
         r.whole(500, "application/json", R"({"error":{"message":"Incorrect API key sk-secret-in-error"}})");
       },
       "上游服务出错（HTTP 500）", ""},
      {"unauthorised", [](const UpstreamSeen&, Responder& r) { r.whole(401, "text/html", "<h1>no</h1>"); },
       "上游服务出错（HTTP 401）", ""},
      {"error event",
       [](const UpstreamSeen&, Responder& r) {
         r.head(200, "text/event-stream");
         r.chunk(openai_event("部分"));
         r.chunk("data: {\"error\":{\"message\":\"overloaded\"}}\n\n");
         r.end();
       },
       "部分\n\n上游服务出错", "返回了错误"},
      {"cut off mid-stream",
       [](const UpstreamSeen&, Responder& r) {
         r.head(200, "text/event-stream");
         r.chunk(openai_event("半句"));
         // closes without the last chunk
       },
       "半句\n\n上游服务出错", "中断"},
      {"stalls",
       [](const UpstreamSeen&, Responder& r) {
         r.head(200, "text/event-stream");
         r.wait_closed(20s);
       },
       "上游服务出错", "超时"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeUpstream up(k.script);
    ServiceRunner svc(with_provider("3", ProviderKind::openai, up.base_url("/v1"), "m"));
    const Response r = send_chat(svc.port(), chat_body("q", "3"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.rfind(k.expected_start, 0), 0u) << r.body;
    EXPECT_NE(r.body.find(k.expected_part), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("sk-"), std::string::npos);
  }
}

TEST(UpstreamFailures, UnreachableUpstream) {
  // A socket bound but never listening holds the port for the whole test, so
  // no other socket (the service's own among them) can be given it, and a
  // connection to it is refused.
  net::io_context io;
  net::ip::tcp::socket held(io);
  held.open(net::ip::tcp::v4());
  // Port 0 lets the system choose a free port, read back on the next line.
  held.bind({net::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t dead_port = held.local_endpoint().port();
  // Each provider kind must give the same refused-connection reply.
  for (ProviderKind kind : {ProviderKind::openai, ProviderKind::gemini, ProviderKind::images}) {
    ServiceRunner svc(with_provider("sd", kind, "http://127.0.0.1:" + std::to_string(dead_port) + "/v1", "m"));
    const Response r = send_chat(svc.port(), chat_body("q", "sd"));
    EXPECT_EQ(r.body, "上游服务出错：无法连接到模型服务，请稍后再试。");
  }
}

// An upstream that answers the TLS handshake with plain text was never
// reached: the reply says so, as for a refused connection.
TEST(UpstreamFailures, FailedTlsHandshakeIsAConnectFailure) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  // The service connects over https, so this plain-HTTP answer to its TLS hello makes the
  // handshake fail.
  std::thread server([&] {
    // The service may try more than once; every try gets the same.
    for (;;) {
      boost::system::error_code ec;
      net::ip::tcp::socket s(io);
      acceptor.accept(s, ec);
      // stop is only seen after an accept returns, which is why the wake connection is opened
      // before the join.
      if (ec || stop) return;
      net::write(s, net::buffer(std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")), ec);
      s.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    }
  });
  {
    // Scoped so that the service is gone before the server thread is told to stop.
    ServiceRunner svc(
        with_provider("3", ProviderKind::openai, "https://127.0.0.1:" + std::to_string(port) + "/v1", "m"));
    const Response r = send_chat(svc.port(), chat_body("q", "3"));
    EXPECT_EQ(r.body, "上游服务出错：无法连接到模型服务，请稍后再试。");
  }
  stop = true;
  net::ip::tcp::socket wake(io);  // a blocked accept takes no notice of a close
  wake.connect({net::ip::make_address("127.0.0.1"), port});
  server.join();
}

// Only the client's going away can end this upstream request within the
// wait: the upstream stalls and its read timeout is far longer.
TEST(ClientAbort, CancelsTheUpstreamRequest) {
  // Set right after construction, before any request can run the script, because the script needs
  // the FakeUpstream it belongs to.
  FakeUpstream* self = nullptr;
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    r.chunk(openai_event("开始"));
    // wait_closed is true when the peer closed within the wait. note_close records that for
    // wait_for_close.
    if (r.wait_closed(10s)) self->note_close();  // the service hung up on us
  });
  self = &up;
  Config c = with_provider("3", ProviderKind::openai, up.base_url("/v1"), "m");
  // With a 600 s read timeout, only the client's going away can end the request within the 5 s
  // wait below.
  c.upstream_read_timeout_seconds = 600;
  ServiceRunner svc(c);

  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), svc.port()});
  const std::string body = chat_body("q", "3");
  // A raw request over a socket the test owns, so it can be closed in the middle of the reply.
  net::write(
      s, net::buffer("POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string got;
  std::array<char, 1024> buf{};
  // Reads until the first delta arrives, which shows the upstream stream is under way before the
  // abort.
  while (got.find("开始") == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    got.append(buf.data(), n);
  }
  s.close();  // the page's stop button
  EXPECT_TRUE(up.wait_for_close(5s));
}

}  // namespace
}  // namespace marlin::test
