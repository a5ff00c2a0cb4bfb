// Bounded helper processes and limits under load. Everything stays on
// loopback and is bounded in count and time.
#include "harness.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <sys/stat.h>

namespace marlin::test {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A stand-in helper that notes how many copies of it run at once, takes
// its time, then prints its output.
class FakeTool {
 public:
  FakeTool(const std::string& name, const std::string& output_printf, double seconds) {
    dir_ = fs::path(testing::TempDir()) / ("marlin-fake-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "running");
    path_ = (dir_ / name).string();
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "cat >/dev/null\n"
                         << "touch '" << (dir_ / "running").string() << "/'$$\n"
                         << "ls '" << (dir_ / "running").string() << "' | wc -l >> '" << (dir_ / "counts").string()
                         << "'\n"
                         << "sleep " << seconds << "\n"
                         << "printf '" << output_printf << "'\n"
                         << "rm '" << (dir_ / "running").string() << "/'$$\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeTool() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }
  // The most copies seen running at once, and how many ran.
  std::pair<int, int> seen() const {
    std::ifstream in(dir_ / "counts");
    int most = 0, runs = 0;
    for (int n; in >> n; ++runs) most = std::max(most, n);
    return {most, runs};
  }

 private:
  fs::path dir_;
  std::string path_;
};

const std::string kWavHead =
    "RIFF\\377\\377\\377\\177WAVEfmt \\020\\000\\000\\000\\001\\000\\001\\000\\042V\\000\\000D\\254\\000\\000\\002\\000\\020\\000"
    "data\\000\\360\\377\\177";

TEST(Processes, SpeechSynthesisIsBoundedAndQueued) {
  FakeTool espeak("espeak-ng", kWavHead + "abcdabcd", 0.3);
  Config c = test_config();
  c.espeak_path = espeak.path();
  c.speech_max_processes = 2;
  c.speech_queue_seconds = 30;
  ServiceRunner svc(c);
  std::vector<std::future<Response>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      return http(svc.port(), {"POST", "/chat/tts", R"({"text":"你好","token":""})", {{"Content-Type", "application/json"}}});
    }));
  }
  for (auto& f : all) {
    const Response r = f.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), 52u);
    EXPECT_EQ(r.body.substr(44), "abcdabcd");
  }
  EXPECT_EQ(espeak.seen(), std::make_pair(2, 8));
}

TEST(Processes, WaitsOverTheQueueTimeAreRefusedReadably) {
  FakeTool espeak("espeak-ng", kWavHead, 2);
  FakeTool pdftotext("pdftotext", "text of the pdf", 2);
  Config c = test_config();
  c.espeak_path = espeak.path();
  c.pdftotext_path = pdftotext.path();
  c.speech_max_processes = 1;
  c.pdf_max_processes = 1;
  c.speech_queue_seconds = 0;
  c.pdf_queue_seconds = 0;
  ServiceRunner svc(c);
  const auto [type, body] = multipart_file("kimiFile", "a.pdf", tiny_pdf("hello"));
  auto speak = [&] {
    return http(svc.port(), {"POST", "/chat/tts", R"({"text":"你好","token":""})", {{"Content-Type", "application/json"}}});
  };
  auto upload = [&] { return http(svc.port(), {"POST", "/chat/uploadFile", body, {{"Content-Type", type}}}); };
  auto first_speech = std::async(std::launch::async, speak);
  auto first_pdf = std::async(std::launch::async, upload);
  std::this_thread::sleep_for(700ms);  // both helpers are running by now
  const Response busy_speech = speak();
  const Response busy_pdf = upload();
  for (const Response* r : {&busy_speech, &busy_pdf}) {
    EXPECT_EQ(r->status, 503u);
    const auto reply = boost::json::parse(r->body);
    EXPECT_EQ(reply.at("code").as_int64(), 0);
    EXPECT_NE(std::string(reply.at("message").as_string()).find("繁忙"), std::string::npos);
  }
  EXPECT_EQ(first_speech.get().status, 200u);
  const Response pdf = first_pdf.get();
  EXPECT_EQ(pdf.status, 200u);
  EXPECT_EQ(boost::json::parse(pdf.body).at("data"), "text of the pdf");
}


std::unique_ptr<websocket::stream<beast::tcp_stream>> open_ws(net::io_context& io, std::uint16_t port) {
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
  beast::get_lowest_layer(*ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(*ws).expires_after(10s);
  ws->handshake("127.0.0.1", "/wss");
  return ws;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Open page sockets have an allowance of their own and never take the
// slots that requests need; over their allowance a socket is refused in words.
TEST(WebSockets, OpenSocketsDoNotLockOutRequests) {
  Config c = test_config();
  c.max_connections = 4;
  c.max_websockets = 40;
  ServiceRunner svc(c);
  net::io_context io;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> held;
  for (int i = 0; i < 40; ++i) held.push_back(open_ws(io, svc.port()));
  ASSERT_TRUE(wait_until([&] { return svc.open_websockets() == 40u; }, 5s));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(http(svc.port(), {"GET", "/getInfo", "", {}}).status, 200u);
  const std::string upgrade =
      "GET /wss HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const RawResult over = raw_exchange(svc.port(), upgrade, 10s);
  EXPECT_EQ(over.data.substr(0, over.data.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(over.data.find("在线连接已满"), std::string::npos);
  held.clear();
  EXPECT_TRUE(wait_until([&] { return svc.open_connections() == 0u; }, 5s));
}

// Sockets are pinged; one that stops answering is closed and leaves the count.
TEST(WebSockets, SilentPeersAreClosed) {
  Config c = test_config();
  c.websocket_timeout_seconds = 2;
  ServiceRunner svc(c);
  net::io_context io;
  // A peer that completes the handshake and then never reads or answers.
  net::ip::tcp::socket dead(io);
  dead.connect({net::ip::make_address("127.0.0.1"), svc.port()});
  net::write(dead, net::buffer(std::string(
                       "GET /wss HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  ASSERT_TRUE(wait_until([&] { return svc.open_websockets() == 1u; }, 5s));
  // A live peer keeps reading, which answers the pings.
  auto live = open_ws(io, svc.port());
  beast::get_lowest_layer(*live).expires_never();
  std::atomic<bool> live_closed{false};
  std::thread reader([&] {
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) live->read(b, ec);
    live_closed = true;
  });
  EXPECT_TRUE(wait_until([&] { return svc.open_websockets() == 1u; }, 6s));
  std::this_thread::sleep_for(2500ms);  // more than a whole timeout for the live one
  EXPECT_EQ(svc.open_websockets(), 1u);
  EXPECT_FALSE(live_closed.load());
  beast::get_lowest_layer(*live).socket().shutdown(net::ip::tcp::socket::shutdown_both);
  reader.join();
}

}  // namespace
}  // namespace marlin::test
