// Every endpoint over a real loopback connection, offline provider and
// local speech and PDF tools.
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8_validate.hpp"
#include "harness.hpp"
#include "pdf_bomb.hpp"
#include "routes/dictation_url.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace marlin::test {
namespace {

namespace json = boost::json;
namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// Parses the whole reply body as JSON. boost::json::parse throws on a body that is not JSON, so a
// test that expects JSON fails loudly on a plain-text reply.
json::value json_of(const Response& r) { return json::parse(r.body); }

Response post_json(std::uint16_t port, const std::string& target, const std::string& body) {
  // Content-Type is the only header set here; everything else comes from the harness's http
  // helper.
  return http(port, {"POST", target, body, {{"Content-Type", "application/json"}}});
}

// Turns off open access and allows a single key, "right-key". Tests can then try a known-good key
// and a known-bad key against the same service.
Config keys_config() {
  Config c = test_config();
  c.open_access = false;
  c.access_keys = {"right-key"};
  return c;
}

TEST(Chat, OfflineReplyStreamsInPiecesOfValidUtf8) {
  ServiceRunner svc(test_config());
  const Response r = send_chat(svc.port(), chat_body("你好，世界 &lt;b&gt;", "3"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  // More than three pieces shows that the reply reached the client in several chunks, not in one
  // write.
  EXPECT_GT(r.pieces.size(), 3u);
  EXPECT_TRUE(text::is_valid_utf8(r.body));
  // rfind with position 0 is a starts-with test: the reply opens with a Markdown heading.
  EXPECT_EQ(r.body.rfind("## ", 0), 0u);
  // The entities in the question are quoted back as they were sent, not decoded.
  EXPECT_NE(r.body.find("> 你好，世界 &lt;b&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("```text\n"), std::string::npos);
  // Seven-byte pieces cut three-byte characters: some piece is not valid alone.
  bool some_piece_split = false;
  // One piece that fails validation on its own is enough, while the joined body must still pass.
  for (const auto& p : r.pieces) some_piece_split |= !text::is_valid_utf8(p);
  EXPECT_TRUE(some_piece_split);
}

TEST(Chat, OfflineReplyCountsEarlierMessagesAndAttachments) {
  ServiceRunner svc(test_config());
  // Two earlier messages, so the reply must report a count of 2.
  const std::string history = R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"}])";
  // The trailing arguments carry an image data URL and some file text, and the offline reply must
  // mention each of them.
  const Response r = send_chat(svc.port(), chat_body("next", "kimi", history, "", "data:image/png;base64,AA", "FILE"));
  EXPECT_NE(r.body.find("先前消息 2 条"), std::string::npos);
  EXPECT_NE(r.body.find("附带一张图片"), std::string::npos);
  EXPECT_NE(r.body.find("附带文件文字"), std::string::npos);
}

TEST(Chat, OfflineDrawingAnswersWithImageMarkup) {
  ServiceRunner svc(test_config());
  for (const char* code : {"dalle", "sd", "cozeDrawing"}) {
    const Response r = send_chat(svc.port(), chat_body("a cat & \"dog\" <x>", code));
    const std::string prefix = "<img src=\"data:image/svg+xml;base64,";
    // ASSERT ends the whole test, not just this model's pass, because the substr below relies on
    // the prefix being there.
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << code;
    const auto end = r.body.find('"', prefix.size());
    // The base64 runs from the end of the prefix up to the next double quote, which closes the src
    // attribute.
    const auto svg = text::base64_decode(r.body.substr(prefix.size(), end - prefix.size()));
    ASSERT_TRUE(svg);
    // The prompt's ampersand, quotes and angle brackets must come back escaped inside the SVG, and
    // the raw <x> must not appear at all.
    EXPECT_NE(svg->find("a cat &amp; &quot;dog&quot; &lt;x&gt;"), std::string::npos);
    EXPECT_EQ(svg->find("<x>"), std::string::npos);
  }
}

TEST(Chat, RefusalsAreReadableTexts) {
  ServiceRunner open(test_config());
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  // Each case pairs a body with the expected status and a fragment the message must contain. The
  // third case sends a history that is not valid JSON.
  const std::vector<Case> cases = {
      {"{not json", 400, "请求格式错误"},
      {chat_body("q", "gpt-9"), 400, "不支持该模型"},
      {chat_body("q", "3", "[oops"), 400, "chatMsg"},
  };
  for (const auto& c : cases) {
    const Response r = send_chat(open.port(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  ServiceRunner keyed(keys_config());
  const Response refused = send_chat(keyed.port(), chat_body("q", "3", "\"\"", "wrong-key"));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_NE(refused.body.find("密钥无效"), std::string::npos);
  // The refusal must not echo the key that was offered.
  EXPECT_EQ(refused.body.find("wrong-key"), std::string::npos);
  const Response accepted = send_chat(keyed.port(), chat_body("q", "3", "\"\"", "right-key"));
  EXPECT_EQ(accepted.status, 200u);
  // With the listed key the same request gets the offline reply.
  EXPECT_NE(accepted.body.find("离线回答"), std::string::npos);
}

TEST(Keys, SetAndDeleteTokenCookie) {
  ServiceRunner open(test_config());
  ServiceRunner keyed(keys_config());
  struct Case {
    ServiceRunner* svc;
    std::string body;
    int code;
    unsigned status;
  };
  // With open access any non-empty token gets code 1, while an empty token or a non-JSON body gets
  // 400. With keys configured, only the listed key succeeds.
  const std::vector<Case> cases = {
      {&open, R"({"token":"anything"})", 1, 200},
      {&open, R"({"token":""})", 0, 400},
      {&open, R"(not json)", 0, 400},
      {&keyed, R"({"token":"right-key"})", 1, 200},
      {&keyed, R"({"token":"wrong-key"})", 0, 401},
  };
  for (const auto& c : cases) {
    const Response r = post_json(c.svc->port(), "/chat/setTokenCookie", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    const json::value v = json_of(r);
    EXPECT_EQ(v.at("code").as_int64(), c.code) << c.body;
    EXPECT_FALSE(v.at("message").as_string().empty());
    // Success and refusal alike keep the same code, message and data shape.
    EXPECT_TRUE(v.as_object().contains("data"));
    EXPECT_EQ(r.body.find("key\""), std::string::npos);  // the key is never echoed
    EXPECT_EQ(r.body.find("anything"), std::string::npos);
  }
  // Deleting works with an empty body and no key, even on the keyed service.
  const Response del = http(keyed.port(), {"POST", "/chat/delTokenCookie", "", {}});
  EXPECT_EQ(json_of(del).at("code").as_int64(), 1);
}

TEST(Info, NoticeVersionAndTodaysCounts) {
  Config c = test_config();
  c.notice = "<p>通知</p>";
  c.app_version = "2.1.0";
  ServiceRunner svc(c);
  auto info = [&] { return json_of(http(svc.port(), {"GET", "/getInfo", "", {{"X-Request-ID", "null"}}})); };
  json::value v = info();
  EXPECT_EQ(v.at("state"), "<p>通知</p>");
  EXPECT_EQ(v.at("app_version"), "2.1.0");
  EXPECT_EQ(v.at("gpt3").as_int64(), 0);
  EXPECT_EQ(v.at("gpt4").as_int64(), 0);
  // After five accepted prompts the counters read 1 and 2, so not every model adds to either
  // counter.
  for (const char* code : {"3", "4", "4m", "kimi", "google"}) send_chat(svc.port(), chat_body("q", code));
  send_chat(svc.port(), "{bad");  // refused prompts are not counted
  v = info();
  EXPECT_EQ(v.at("gpt3").as_int64(), 1);
  EXPECT_EQ(v.at("gpt4").as_int64(), 2);
}

TEST(Dictation, AssembleAuthUrlIsSignedForTheConfiguredService) {
  Config c = test_config();
  c.dictation_scheme = "wss";
  c.dictation_host = "speech.example";
  c.dictation_path = "/v2/iat";
  c.dictation_app_id = "app-7";
  c.dictation_api_key = "key-7";
  c.dictation_api_secret = "secret-7";
  ServiceRunner svc(c);
  const Response r = http(svc.port(), {"GET", "/chat/assembleAuthUrl", "", {}});
  ASSERT_EQ(r.status, 200u);
  const json::value v = json_of(r);
  EXPECT_EQ(v.at("id"), "app-7");
  const std::string url(v.at("callUrl").as_string());
  ASSERT_EQ(url.rfind("wss://speech.example/v2/iat?authorization=", 0), 0u);
  EXPECT_EQ(url.find("secret-7"), std::string::npos);
  // Recompute the signature from the date the service used.
  const auto date_at = url.find("&date=") + 6;
  const auto date = text::url_decode(url.substr(date_at, url.find("&host=") - date_at));
  ASSERT_TRUE(date);
  const DictationSigning s{"wss", "speech.example", "/v2/iat", "key-7", "secret-7"};
  // Signing the same inputs with that date must give the identical string. This shows the service
  // signed with exactly the configured key, secret, host and path.
  EXPECT_EQ(url, dictation_url(s, *date));
  // The date ends in " GMT", as an HTTP date does.
  EXPECT_EQ(date->substr(date->size() - 4), " GMT");
}

// With no speech service configured nothing is signed: the page hears why,
// across origins like every reply.
TEST(Dictation, WithoutASpeechServiceTheUrlIsRefusedInWords) {
  ServiceRunner svc(test_config());
  const Response r = http(svc.port(), {"GET", "/chat/assembleAuthUrl", "", {{"Origin", "marlin://app.localhost"}}});
  EXPECT_EQ(r.status, 503u);
  // The page's origin is granted even on this refusal.
  EXPECT_EQ(r.header("access-control-allow-origin"), "marlin://app.localhost");
  // The body is compared byte for byte, so key order and the null data are part of the contract.
  EXPECT_EQ(r.body, R"({"code":0,"message":"语音听写服务未配置，暂时不能语音输入","data":null})");
}

TEST(Speech, EspeakSynthesisesWav) {
  ServiceRunner svc(test_config());
  const Response r = post_json(svc.port(), "/chat/tts", R"({"text":"你好，这是一个测试。","token":""})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "audio/wav");
  // RIFF at offset 0 and WAVE at offset 8 are the fixed positions of a WAV header.
  EXPECT_EQ(r.body.substr(0, 4), "RIFF");
  EXPECT_EQ(r.body.substr(8, 4), "WAVE");
  EXPECT_GT(r.body.size(), 1000u);
  // Streamed as it is made: no length up front, and the header says "to
  // the end" (all ones) for both the file and its data chunk.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(r.header("content-length").empty());
  EXPECT_EQ(r.body.substr(4, 4), std::string(4, '\xff'));
  // The search starts at offset 12, past the RIFF header. The four bytes after the "data" tag are
  // that chunk's size.
  const auto data = r.body.find("data", 12);
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(r.body.substr(data + 4, 4), std::string(4, '\xff'));
}

TEST(Speech, RefusalsAreOutside2xx) {
  Config c = keys_config();
  // The over-long case below has thirteen characters (and more bytes than that), so any count of
  // it is over ten.
  c.speech_max_chars = 10;
  ServiceRunner svc(c);
  struct Case {
    std::string body;
    unsigned status;
  };
  // With keys required, an empty token is refused like a wrong one. Whitespace-only text is 400,
  // and text over the limit is 413.
  const std::vector<Case> cases = {
      {R"({"text":"hello","token":"wrong"})", 401},
      {R"({"text":"hello","token":""})", 401},
      {R"({"text":"   ","token":"right-key"})", 400},
      {R"({"text":"这段文字超过了十个字的限制","token":"right-key"})", 413},
      {"nonsense", 400},
  };
  for (const auto& k : cases) {
    const Response r = post_json(svc.port(), "/chat/tts", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    // Every refusal is still JSON, with code 0.
    EXPECT_EQ(json_of(r).at("code").as_int64(), 0);
  }
  Config broken = test_config();
  broken.espeak_path = "/nonexistent/espeak-ng";
  ServiceRunner svc2(broken);
  // When the speech program cannot be started the reply is 500.
  EXPECT_EQ(post_json(svc2.port(), "/chat/tts", R"({"text":"hi","token":""})").status, 500u);
}

TEST(Speech, UpstreamSpeechApiAlternative) {
  FakeUpstream up([](const UpstreamSeen& seen, Responder& r) {
    // The fake upstream answers 400 unless the received JSON carries the text as "input". A 200
    // therefore proves the text was forwarded under that field.
    if (seen.body.find("\"input\":\"hello\"") == std::string::npos) {
      r.whole(400, "application/json", "{}");
      return;
    }
    r.whole(200, "audio/wav", "RIFF....WAVEfake");
  });
  Config c = test_config();
  c.speech_upstream = true;
  c.speech_url = up.base_url("/v1/audio/speech");
  c.speech_api_key = "speech-key";
  ServiceRunner svc(c);
  const Response r = post_json(svc.port(), "/chat/tts", R"({"text":"hello","token":""})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "RIFF....WAVEfake");
  // Exactly one upstream request, made to the configured path, with the key sent as a bearer
  // token.
  ASSERT_EQ(up.seen().size(), 1u);
  EXPECT_EQ(up.seen()[0].target, "/v1/audio/speech");
  EXPECT_EQ(up.seen()[0].headers.at("authorization"), "Bearer speech-key");
  const Response bad = post_json(svc.port(), "/chat/tts", R"({"text":"other","token":""})");
  // The upstream's 400 reaches the client as 502.
  EXPECT_EQ(bad.status, 502u);
}

// A 2xx answer goes to the page only when it is sound: by its media type or
// by how it starts. An error page that quotes the key never reaches it.
TEST(Speech, UpstreamAnswersThatAreNotSoundAreRefused) {
  struct Case {
    std::string name, content_type, body;
    unsigned status;      // of the service's reply
    std::string relayed;  // its media type when relayed
  };
  const std::vector<Case> cases = {
      {"html echoing the key", "text/html", "<html><body>Authorization: Bearer speech-key</body></html>", 502, ""},
      {"json", "application/json", R"({"ok":true,"key":"Bearer speech-key"})", 502, ""},
      {"too short to be sound", "application/octet-stream", "RI", 502, ""},
      {"audio type", "audio/mpeg; charset=binary", "anything at all", 200, "audio/mpeg"},
      {"wav by its start", "application/octet-stream", "RIFF\x24\0\0\0WAVEfmt ", 200, "audio/wav"},
      {"ogg by its start", "", "OggS\0\x02rest", 200, "audio/ogg"},
      {"mp3 with a tag", "text/plain", "ID3\x04\0rest", 200, "audio/mpeg"},
      {"mp3 frame", "text/plain", "\xFF\xFB\x90\x64rest", 200, "audio/mpeg"},
  };
  // mu guards now between the loop that sets it and the upstream handler that reads it.
  std::mutex mu;
  const Case* now = nullptr;
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    std::lock_guard lock(mu);
    // The status is always 200, so only the media type and the first bytes decide the case. The
    // type may be empty.
    r.head(200, now->content_type);
    // A byte at a time first: the start is judged once enough of it is in.
    for (char c : now->body.substr(0, 3)) r.chunk(std::string(1, c));
    if (now->body.size() > 3) r.chunk(now->body.substr(3));
    r.end();
  });
  Config c = test_config();
  c.speech_upstream = true;
  c.speech_url = up.base_url("/v1/audio/speech");
  c.speech_api_key = "speech-key";
  ServiceRunner svc(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      now = &k;
    }
    const Response r = post_json(svc.port(), "/chat/tts", R"({"text":"hello","token":""})");
    EXPECT_EQ(r.status, k.status);
    // For every case, the key never appears in what the client receives.
    EXPECT_EQ(r.body.find("speech-key"), std::string::npos) << r.body;
    if (k.status == 200) {
      // Parameters are dropped from a relayed audio type. A non-audio type that is accepted is
      // replaced by the type its first bytes show.
      EXPECT_EQ(r.header("content-type"), k.relayed);
      EXPECT_EQ(r.body, k.body);
    } else {
      EXPECT_EQ(json_of(r).at("code").as_int64(), 0);
      // Refusals are JSON whose message mentions speech.
      EXPECT_NE(std::string(json_of(r).at("message").as_string()).find("语音"), std::string::npos);
    }
  }
}

// The upstream's sound reaches the client as it comes, not once it is all
// in; a client that goes away ends the upstream request.
TEST(Speech, UpstreamSoundIsPassedOnAsItComes) {
  // heard is set only once the client holds the first bytes. The upstream waits up to 500 × 10 ms
  // = 5 s for it before sending its last chunk.
  std::atomic<bool> heard{false};
  // up's handler needs a pointer to up itself, so the pointer is filled in after construction,
  // before any request arrives.
  FakeUpstream* self = nullptr;
  FakeUpstream up([&](const UpstreamSeen& seen, Responder& r) {
    r.head(200, "audio/wav");
    r.chunk("RIFF\xff\xff\xff\xffWAVE");
    if (seen.body.find("\"input\":\"leave\"") != std::string::npos) {
      // The "leave" request keeps the response open and records a close only if the service drops
      // the upstream connection within 15 s.
      if (r.wait_closed(15s)) self->note_close();
      return;
    }
    for (int i = 0; i < 500 && !heard; ++i) r.pause(10ms);
    r.chunk(heard ? "rest" : "late");  // late: the client heard nothing before the end
    r.end();
  });
  self = &up;
  Config c = test_config();
  c.speech_upstream = true;
  c.speech_url = up.base_url("/v1/audio/speech");
  ServiceRunner svc(c);
  net::io_context io;
  // Writes a raw HTTP/1.1 request and reads until "WAVE" has arrived or the read fails, returning
  // everything read so far.
  auto ask = [&](net::ip::tcp::socket& s, const std::string& text) {
    s.connect({net::ip::make_address("127.0.0.1"), svc.port()});
    const std::string body = R"({"text":")" + text + R"(","token":""})";
    net::write(s,
               net::buffer("POST /chat/tts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string got;
    std::array<char, 1024> buf{};
    boost::system::error_code ec;
    while (!ec && got.find("WAVE") == std::string::npos) got.append(buf.data(), s.read_some(net::buffer(buf), ec));
    return got;
  };
  net::ip::tcp::socket listener(io);
  std::string got = ask(listener, "hello");
  // The first bytes arrived before the upstream was allowed to finish, which shows they were
  // passed on as they came.
  heard = true;
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("audio/wav"), std::string::npos);
  std::array<char, 1024> buf{};
  boost::system::error_code ec;
  while (!ec) got.append(buf.data(), listener.read_some(net::buffer(buf), ec));
  // "rest" rather than "late" means the client heard the start within the upstream's wait.
  EXPECT_NE(got.find("rest"), std::string::npos) << got;

  net::ip::tcp::socket leaver(io);
  EXPECT_NE(ask(leaver, "leave").find("WAVE"), std::string::npos);
  // Closing the client mid-stream must make the service close its upstream request.
  leaver.close();
  EXPECT_TRUE(up.wait_for_close(15s));
}

TEST(Upload, TextPdfAndRefusedKinds) {
  Config c = test_config();
  // The limit is 64 KiB; the "too large" case below is one byte over it.
  c.max_upload_bytes = 64 * 1024;
  ServiceRunner svc(c);
  auto upload = [&](const std::string& field, const std::string& data) {
    const auto [type, body] = multipart_file(field, "f.bin", data);
    return http(svc.port(), {"POST", "/chat/uploadFile", body, {{"Content-Type", type}}});
  };
  struct Case {
    std::string name;
    std::string field;
    std::string data;
    int code;
    std::string data_or_message;
  };
  // A byte-order mark is stripped, and Latin-1 bytes are refused as not UTF-8. A wrong field name
  // gets a message that names kimiFile.
  const std::vector<Case> cases = {
      {"utf-8 text", "kimiFile", "第一行\r\n第二行 <b>", 1, "第一行\r\n第二行 <b>"},
      {"byte-order mark dropped", "kimiFile", "\xEF\xBB\xBFhello", 1, "hello"},
      {"pdf", "kimiFile", tiny_pdf("Hello PDF world"), 1, "Hello PDF world"},
      {"binary", "kimiFile", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 0, "不支持该文件类型"},
      {"latin-1", "kimiFile", "caf\xE9", 0, "不支持该文件类型"},
      {"broken pdf", "kimiFile", "%PDF-1.4 nothing here", 0, "PDF"},
      {"empty", "kimiFile", "", 0, "空"},
      {"other field", "file", "text", 0, "kimiFile"},
      {"too large", "kimiFile", std::string(64 * 1024 + 1, 'a'), 0, "文件过大"},
      // Control characters are not text: dropped, not sent back as \u0001 escapes.
      {"control characters dropped", "kimiFile",
       "a\x01"
       "b\x1b[0m\tc\fd\r\n",
       1, "ab[0m\tc\fd\r\n"},
      {"nothing but control characters", "kimiFile", std::string(4096, '\x01'), 0, "没有可读取的文字"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Response r = upload(k.field, k.data);
    const json::value v = json_of(r);
    EXPECT_EQ(v.at("code").as_int64(), k.code);
    if (k.code > 0) {
      EXPECT_EQ(r.status, 200u);
      const std::string got(v.at("data").as_string());
      EXPECT_NE(got.find(k.data_or_message), std::string::npos) << got;
      EXPECT_EQ(r.body.find("\\u00"), std::string::npos) << r.body;
    } else {
      // Every refusal has a status of 400 or more.
      EXPECT_GE(r.status, 400u);
      EXPECT_NE(std::string(v.at("message").as_string()).find(k.data_or_message), std::string::npos) << v.at("message");
    }
  }
  // A body that is not multipart is refused with code 0.
  const Response not_multipart = http(svc.port(), {"POST", "/chat/uploadFile", "x", {{"Content-Type", "text/plain"}}});
  EXPECT_EQ(json_of(not_multipart).at("code").as_int64(), 0);
}

// A PDF of 1.5 MB whose page inflates to 1.5 GB: pdftotext runs out of
// the address space it is given and the upload is refused in words, long
// before its time is up (without the fence it grows until its time is up).
TEST(Upload, PdfBombIsStoppedByItsMemoryFence) {
  Config c = test_config();
  // The extraction gets a 64 MiB memory fence and a 60 s time limit.
  c.pdf_memory_mib = 64;
  c.pdf_timeout_seconds = 60;
  ServiceRunner svc(c);
  const std::string bomb = pdf_bomb(1500u * 1000 * 1000);
  // The bomb fits under the upload limit, so the refusal must come from the extraction, not from
  // the size check.
  ASSERT_LT(bomb.size(), c.max_upload_bytes);
  const auto [type, body] = multipart_file("kimiFile", "bomb.pdf", bomb);
  // stderr is captured so the service's log of how the extraction stopped can be checked.
  testing::internal::CaptureStderr();
  const Response r = http(svc.port(), {"POST", "/chat/uploadFile", body, {{"Content-Type", type}}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 422u);
  const json::value v = json_of(r);
  EXPECT_LE(v.at("code").as_int64(), 0);
  EXPECT_EQ(v.at("message"), "该 PDF 文件过大或过于复杂，无法读取");
  // "timed out 0" in the log shows the extraction ended before its time limit.
  EXPECT_NE(log.find("pdftotext stopped (timed out 0"), std::string::npos) << log;
  // A PDF within its fences still reads.
  const auto [t2, b2] = multipart_file("kimiFile", "ok.pdf", tiny_pdf("still fine"));
  const Response ok = http(svc.port(), {"POST", "/chat/uploadFile", b2, {{"Content-Type", t2}}});
  EXPECT_EQ(json_of(ok).at("code").as_int64(), 1);
}

// Reads one whole WebSocket message into a fresh buffer and returns it as a string.
std::string read_text(beast::websocket::stream<beast::tcp_stream>& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

// The 10-second deadline on the TCP layer makes a stalled connect or handshake fail instead of
// hanging the test.
std::unique_ptr<beast::websocket::stream<beast::tcp_stream>> open_ws(net::io_context& io, std::uint16_t port) {
  auto ws = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(io);
  beast::get_lowest_layer(*ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
  ws->handshake("127.0.0.1", "/wss");
  return ws;
}

TEST(OnlineCount, EverySocketHearsTheNumberOfOpenSockets) {
  ServiceRunner svc(test_config());
  net::io_context io;
  auto a = open_ws(io, svc.port());
  // Each open or close sends the new count to every open socket, including the one that just
  // joined.
  EXPECT_EQ(read_text(*a), R"({"userNum":1})");
  auto b = open_ws(io, svc.port());
  EXPECT_EQ(read_text(*a), R"({"userNum":2})");
  EXPECT_EQ(read_text(*b), R"({"userNum":2})");
  b->close(beast::websocket::close_code::normal);
  EXPECT_EQ(read_text(*a), R"({"userNum":1})");
  // A plain GET of /wss is told to upgrade, and to what.
  const Response plain = http(svc.port(), {"GET", "/wss", "", {}});
  // 426 with Upgrade headers, rather than 404 or 405, tells the client which protocol it must
  // switch to.
  EXPECT_EQ(plain.status, 426u);
  EXPECT_EQ(plain.header("upgrade"), "websocket");
  EXPECT_EQ(plain.header("connection"), "Upgrade");
}

TEST(Cors, PageOriginsGetGrantsOthersAreRefused) {
  ServiceRunner svc(test_config());
  for (const char* origin : {"marlin://app.localhost", "http://marlin.localhost"}) {
    SCOPED_TRACE(origin);
    const Response pre = http(svc.port(), {"OPTIONS",
                                           "/chat/sendChat",
                                           "",
                                           {{"Origin", origin},
                                            {"Access-Control-Request-Method", "POST"},
                                            {"Access-Control-Request-Headers", "content-type,x-request-id"}}});
    EXPECT_EQ(pre.status, 204u);
    EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
    EXPECT_NE(pre.header("access-control-allow-headers").find("X-Request-ID"), std::string::npos);
    EXPECT_NE(pre.header("access-control-allow-headers").find("Content-Type"), std::string::npos);
    EXPECT_NE(pre.header("access-control-allow-methods").find("POST"), std::string::npos);
    // The grant carries no credentials header.
    EXPECT_TRUE(pre.header("access-control-allow-credentials").empty());
    const Response get = http(svc.port(), {"GET", "/getInfo", "", {{"Origin", origin}}});
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.header("access-control-allow-origin"), origin);
    const Response chat = http(svc.port(), {"POST", "/chat/sendChat", chat_body("q", "3"), {{"Origin", origin}}});
    EXPECT_EQ(chat.header("access-control-allow-origin"), origin);
  }
  for (const char* origin : {"http://evil.example", "https://marlin.localhost"}) {
    SCOPED_TRACE(origin);
    const Response pre = http(
        svc.port(), {"OPTIONS", "/chat/sendChat", "", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}}});
    EXPECT_EQ(pre.status, 403u);
    EXPECT_TRUE(pre.header("access-control-allow-origin").empty());
    const Response chat = http(svc.port(), {"POST", "/chat/sendChat", chat_body("q", "3"), {{"Origin", origin}}});
    // A disallowed origin is refused outright with 403, not merely left without a grant header.
    EXPECT_EQ(chat.status, 403u);
    EXPECT_TRUE(chat.header("access-control-allow-origin").empty());
  }
}

TEST(Routing, UnknownPathsAndMethods) {
  ServiceRunner svc(test_config());
  EXPECT_EQ(http(svc.port(), {"GET", "/nope", "", {}}).status, 404u);
  const Response wrong = http(svc.port(), {"GET", "/chat/sendChat", "", {}});
  EXPECT_EQ(wrong.status, 405u);
  // A 405 lists the methods the path does accept.
  EXPECT_EQ(wrong.header("allow"), "POST, OPTIONS");
  EXPECT_EQ(http(svc.port(), {"POST", "/getInfo", "x", {}}).status, 405u);
  // The query string does not affect routing.
  EXPECT_EQ(http(svc.port(), {"GET", "/getInfo?x=1", "", {}}).status, 200u);
  // A preflight for a path that does not exist is not granted.
  const Response pre =
      http(svc.port(),
           {"OPTIONS", "/nope", "", {{"Origin", "marlin://app.localhost"}, {"Access-Control-Request-Method", "POST"}}});
  // The preflight is 404 and carries no methods grant.
  EXPECT_EQ(pre.status, 404u);
  EXPECT_TRUE(pre.header("access-control-allow-methods").empty());
}

TEST(Routing, Http10ClientsGetAStreamEndedByTheClose) {
  ServiceRunner svc(test_config());
  const std::string body = chat_body("旧协议", "3");
  // An HTTP/1.0 request with no Host header, read by the raw helper for up to 10 s.
  const RawResult r = raw_exchange(
      svc.port(), "POST /chat/sendChat HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      10s);
  // The connection must close, because the close is what marks the end of the body.
  ASSERT_TRUE(r.closed);
  const auto end_of_head = r.data.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  const std::string head = text::to_lower(r.data.substr(0, end_of_head));
  EXPECT_EQ(head.rfind("http/1.0 200", 0), 0u) << head;
  // HTTP/1.0 has no chunked encoding, so none may be announced.
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);
  // The body is the plain reply, no chunk sizes in it.
  const std::string reply = r.data.substr(end_of_head + 4);
  EXPECT_EQ(reply.rfind("## 离线回答", 0), 0u);
  EXPECT_NE(reply.find("```text\n旧协议\n```\n"), std::string::npos);
}

TEST(Refusals, BodiesThatAreNotUtf8AreNamedSo) {
  ServiceRunner svc(test_config());
  // The bytes ff fe cannot occur in UTF-8.
  const std::string bad = "{\"text\":\"\xff\xfe\",\"token\":\"k\"}";
  for (const char* path : {"/chat/tts", "/chat/setTokenCookie"}) {
    SCOPED_TRACE(path);
    const Response r = http(svc.port(), {"POST", path, bad, {{"Content-Type", "application/json"}}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_NE(r.body.find("UTF-8"), std::string::npos) << r.body;
    // The message names UTF-8 and does not fall back to the wording for a body that is not a JSON
    // object.
    EXPECT_EQ(r.body.find("JSON 对象"), std::string::npos) << r.body;
  }
  // c3 must be followed by a continuation byte, and 28 is not one, so this sequence is invalid
  // UTF-8.
  const Response chat = send_chat(svc.port(), "{\"q\":\"\xc3\x28\",\"model\":\"3\"}");
  EXPECT_EQ(chat.status, 400u);
  EXPECT_NE(chat.body.find("UTF-8"), std::string::npos) << chat.body;
  // Valid JSON that is not an object keeps its own wording.
  const Response list = http(svc.port(), {"POST", "/chat/tts", "[1]", {{"Content-Type", "application/json"}}});
  // Valid JSON that is not an object gets the "JSON 对象" wording instead.
  EXPECT_NE(list.body.find("JSON 对象"), std::string::npos) << list.body;
}

}  // namespace
}  // namespace marlin::test
