// Request limits, timeouts and the connection cap; a bad request never
// disturbs another connection's stream.
#include "common/utf8_validate.hpp"
#include "harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace marlin::test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

TEST(Limits, OversizedHeadersGet431) {
  Config c = test_config();
  c.max_header_bytes = 2048;
  ServiceRunner svc(c);
  const std::string req = "GET /getInfo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n";
  const RawResult r = raw_exchange(svc.port(), req, 10s);
  EXPECT_EQ(status_line(r.data), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(r.closed);
}

TEST(Limits, OversizedBodiesGet413BeforeTheyAreRead) {
  Config c = test_config();
  c.max_body_bytes = 4096;
  c.max_upload_bytes = 16 * 1024;
  ServiceRunner svc(c);
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"declared length",
       "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked",
       "POST /chat/tts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1400\r\n" + std::string(0x1400, 'a') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"upload over its own limit", "POST /chat/uploadFile HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const RawResult r = raw_exchange(svc.port(), k.bytes, 10s);
    EXPECT_EQ(status_line(r.data), k.status);
    EXPECT_TRUE(r.closed);
  }
  // The upload path has its own, larger limit.
  const auto [type, body] = multipart_file("kimiFile", "a.txt", std::string(8000, 'x'));
  const Response ok = http(svc.port(), {"POST", "/chat/uploadFile", body, {{"Content-Type", type}}});
  EXPECT_EQ(ok.status, 200u);
}

// The default body limit takes a prompt with a large phone photo: a
// 12-megapixel JPEG of 6.7 MB is a data URL of 8,967,391 bytes (measured).
TEST(Limits, APromptWithALargePhotoFitsTheDefaultBodyLimit) {
  ServiceRunner svc(test_config());
  auto data_url = [](std::size_t size) {
    std::string url = "data:image/jpeg;base64,";
    url.resize(size, 'A');
    return url;
  };
  const Response photo = send_chat(svc.port(), chat_body("这张照片里有什么？", "3", "\"\"", "", data_url(8967391)));
  EXPECT_EQ(photo.status, 200u);
  EXPECT_NE(photo.body.find("附带一张图片"), std::string::npos);
  // Over the limit (13 MB): refused on its declared length.
  const RawResult refused =
      raw_exchange(svc.port(), "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nContent-Length: 13000000\r\n\r\n", 10s);
  EXPECT_EQ(status_line(refused.data), "HTTP/1.1 413 Payload Too Large");
}

TEST(Limits, MalformedRequestsGet400AndOtherStreamsGoOn) {
  Config c = test_config();
  c.offline_interval_ms = 5;
  c.offline_chunk_bytes = 4;
  ServiceRunner svc(c);
  auto stream = std::async(std::launch::async, [&] { return send_chat(svc.port(), chat_body("长长的问题", "3")); });
  for (const char* bad : {"NOT HTTP AT ALL\r\n\r\n", "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
                          "POST /chat/sendChat HTTP/1.1\r\nContent-Length: nope\r\n\r\n"}) {
    const RawResult r = raw_exchange(svc.port(), bad, 10s);
    EXPECT_EQ(status_line(r.data), "HTTP/1.1 400 Bad Request") << bad;
  }
  const Response whole = stream.get();
  EXPECT_EQ(whole.status, 200u);
  EXPECT_TRUE(text::is_valid_utf8(whole.body));
  EXPECT_NE(whole.body.find("```text\n长长的问题\n```\n"), std::string::npos);
}

TEST(Limits, IdleConnectionsAreClosed) {
  Config c = test_config();
  c.idle_timeout_seconds = 1;
  ServiceRunner svc(c);
  const RawResult silent = raw_exchange(svc.port(), "", 15s);
  EXPECT_TRUE(silent.closed);
  EXPECT_TRUE(silent.data.empty());
  const RawResult half = raw_exchange(svc.port(), "GET /getInfo HTTP/1.1\r\nHost: x\r\n", 15s);
  EXPECT_TRUE(half.closed);
}

// Slow senders: a header block or a body trickled in keeps its slot only
// for the header timeout and at the minimum rate, and is told why it goes.
TEST(Limits, SlowHeadersAndBodiesAreCutOffWithA408) {
  Config c = test_config();
  c.header_timeout_seconds = 1;
  c.min_body_bytes_per_second = 1000;
  ServiceRunner svc(c);
  struct Case {
    std::string name;
    std::string start;
    std::string trickle;  // one byte of it every 200 ms
    std::string text;
  };
  const std::vector<Case> cases = {
      {"header lines", "GET /getInfo HTTP/1.1\r\n", "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\n", "请求头发送超时"},
      {"body", "POST /chat/setTokenCookie HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", std::string(100, 'a'),
       "请求内容发送过慢"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    net::io_context io;
    net::ip::tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), svc.port()});
    const auto start = std::chrono::steady_clock::now();
    net::write(s, net::buffer(k.start));
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      for (char ch : k.trickle) {
        if (stop) break;
        boost::system::error_code ec;
        net::write(s, net::buffer(&ch, 1), ec);
        if (ec) break;
        std::this_thread::sleep_for(200ms);
      }
    });
    std::string got;
    std::array<char, 4096> buf{};
    boost::system::error_code ec;
    while (!ec) got.append(buf.data(), s.read_some(net::buffer(buf), ec));
    stop = true;
    trickler.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout");
    EXPECT_NE(got.find(k.text), std::string::npos);
    EXPECT_LT(took, 4s);
  }
}

TEST(Limits, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServiceRunner svc(test_config());
  const std::string one = "GET /getInfo HTTP/1.1\r\nHost: x\r\n\r\n";
  const RawResult r =
      raw_exchange(svc.port(), one + one + "GET /getInfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  std::size_t count = 0;
  for (auto at = r.data.find("HTTP/1.1 200"); at != std::string::npos; at = r.data.find("HTTP/1.1 200", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(r.closed);
}

// The status lines of every answer in a raw exchange, in order.
std::vector<std::string> status_lines(const std::string& raw) {
  std::vector<std::string> lines;
  for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    lines.push_back(raw.substr(at, raw.find("\r\n", at) - at));
  }
  return lines;
}

// Each kind of whole answer keeps the connection when the request asks for
// it, and ends it when the request says close.
TEST(Limits, EveryKindOfAnswerKeepsOrEndsTheConnectionAsAsked) {
  ServiceRunner svc(test_config());
  struct Case {
    const char* name;
    std::string head;  // request line and fields, without the blank line
    std::string body;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"preflight",
       "OPTIONS /chat/sendChat HTTP/1.1\r\nHost: x\r\nOrigin: marlin://app.localhost\r\n"
       "Access-Control-Request-Method: POST",
       "",
       {"HTTP/1.1 204 No Content"}},
      {"other site", "GET /getInfo HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example", "", {"HTTP/1.1 403 Forbidden"}},
      {"preflight to nowhere", "OPTIONS /nope HTTP/1.1\r\nHost: x", "", {"HTTP/1.1 404 Not Found"}},
      {"handler answer", "GET /nope HTTP/1.1\r\nHost: x", "", {"HTTP/1.1 404 Not Found"}},
      {"body after 100 Continue",
       "POST /getInfo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1",
       "x",
       {"HTTP/1.1 100 Continue", "HTTP/1.1 405 Method Not Allowed"}},
  };
  const std::string last = "GET /getInfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Kept alive: the request after it is answered on the same connection.
    RawResult r = raw_exchange(svc.port(), k.head + "\r\n\r\n" + k.body + last, 10s);
    std::vector<std::string> want = k.statuses;
    want.push_back("HTTP/1.1 200 OK");
    EXPECT_EQ(status_lines(r.data), want);
    EXPECT_TRUE(r.closed);
    // Asked to close: the request after it is never read.
    r = raw_exchange(svc.port(), k.head + "\r\nConnection: close\r\n\r\n" + k.body + last, 10s);
    EXPECT_EQ(status_lines(r.data), k.statuses);
    EXPECT_TRUE(r.closed);
  }
}

TEST(Limits, ConnectionsOverTheCapAreTurnedAway) {
  Config c = test_config();
  c.max_connections = 2;
  c.offline_interval_ms = 1000;  // replies at work for a while
  ServiceRunner svc(c);
  net::io_context io;
  std::vector<net::ip::tcp::socket> held;
  const std::string body = chat_body("q", "4m");
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io);
    held.back().connect({net::ip::make_address("127.0.0.1"), svc.port()});
    // A request at work: not idle, so not closed for a newcomer.
    net::write(held.back(), net::buffer("POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  for (int i = 0; i < 200 && svc.open_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svc.open_connections(), 2u);
  std::this_thread::sleep_for(100ms);
  const RawResult third = raw_exchange(svc.port(), "GET /getInfo HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  EXPECT_EQ(status_line(third.data), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(third.data.find("服务繁忙，请稍后再试。"), std::string::npos);
  held.clear();
  for (int i = 0; i < 500 && svc.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http(svc.port(), {"GET", "/getInfo", "", {}}).status, 200u);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// True when the server has closed the socket (end of stream within the wait).
bool closed_by_server(net::ip::tcp::socket& s, std::chrono::milliseconds wait) {
  for (const auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
    char byte = 0;
    const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Slots run short: the oldest connection that has sent nothing (new or an
// idle keep-alive) is closed for a newcomer; one still sending its header
// block goes only when there is none such, and is told so in words.
TEST(Limits, OldestSilentConnectionGivesUpItsSlot) {
  Config c = test_config();
  c.max_connections = 3;
  ServiceRunner svc(c);
  net::io_context io;
  std::vector<net::ip::tcp::socket> held;
  std::vector<bool> gone;
  auto hold = [&](const std::string& bytes) {
    held.emplace_back(io);
    gone.push_back(false);
    held.back().connect({net::ip::make_address("127.0.0.1"), svc.port()});
    if (!bytes.empty()) net::write(held.back(), net::buffer(bytes));
    // Connections are served on several threads: let this one settle
    // first, so that the order of age is the order of opening.
    ASSERT_TRUE(wait_until([&] { return svc.open_connections() == 3u || svc.open_connections() == held.size(); }, 2s));
    std::this_thread::sleep_for(700ms);  // past the moment a new connection is spared
  };
  const std::string begun = "GET /getInfo HTTP/1.1\r\n";
  for (const std::string& bytes : {std::string(), begun, std::string()}) hold(bytes);
  struct Step {
    std::size_t closes;     // which held connection the newcomer closes
    std::string then_hold;  // bytes of the one opened after it
  };
  // held: 0 silent, 1 begun, 2 silent, then 3 silent, 4 begun, 5 begun.
  const std::vector<Step> steps = {{0, ""}, {2, begun}, {3, begun}, {1, ""}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.closes);
    ASSERT_TRUE(wait_until([&] { return svc.open_connections() == 3u; }, 2s));
    EXPECT_EQ(http(svc.port(), {"GET", "/getInfo", "", {}}).status, 200u);
    gone[step.closes] = true;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i == 1 && step.closes == 1) continue;  // answered first, below
      EXPECT_EQ(closed_by_server(held[i], i == step.closes ? 2000ms : 100ms), gone[i]) << "held " << i;
    }
    if (step.closes == 1) {
      // Its header block had begun: it is told why.
      std::array<char, 512> buf{};
      boost::system::error_code ec;
      const std::size_t n = held[1].read_some(net::buffer(buf), ec);
      EXPECT_EQ(status_line(std::string(buf.data(), n)), "HTTP/1.1 503 Service Unavailable");
    }
    hold(step.then_hold);
  }
}

}  // namespace
}  // namespace marlin::test
