// Bounded helper processes and limits under load. Everything stays on
// loopback and is bounded in count and time.
#include "harness.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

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
      return http(svc.port(),
                  {"POST", "/chat/tts", R"({"text":"你好","token":""})", {{"Content-Type", "application/json"}}});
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
    return http(svc.port(),
                {"POST", "/chat/tts", R"({"text":"你好","token":""})", {{"Content-Type", "application/json"}}});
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

// Many pages opening at once: the count is gathered, yet every socket
// hears the final one.
TEST(WebSockets, EverySocketHearsTheCountWhenManyOpenAtOnce) {
  constexpr std::size_t kSockets = 300;
  ServiceRunner svc(test_config());
  net::io_context io;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> held;
  for (std::size_t i = 0; i < kSockets; ++i) held.push_back(open_ws(io, svc.port()));
  const std::string final_count = R"({"userNum":)" + std::to_string(kSockets) + "}";
  std::size_t heard = 0;
  for (auto& ws : held) {
    beast::get_lowest_layer(*ws).expires_after(10s);
    beast::flat_buffer b;
    beast::error_code ec;
    std::string last;
    while (!ec && last != final_count) {
      b.clear();
      ws->read(b, ec);
      last = beast::buffers_to_string(b.data());
    }
    heard += last == final_count;
  }
  EXPECT_EQ(heard, kSockets);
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


// Takes the hard descriptor limit when the soft one is below what a test
// needs; false when even the hard one is too low.
bool descriptors_for(rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= need) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) return false;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Held connections of every kind at once, more than there are HTTP slots:
// idle ones, ones sending a header line every 2 s and open page sockets.
// A newcomer is still answered at once, with the default limits.
TEST(Load, NewClientIsAnsweredWhileManyConnectionsAreHeld) {
  constexpr int kEach = 400;
  // Both ends of every connection live in this process.
  if (!descriptors_for(2 * 3 * kEach + 256)) GTEST_SKIP() << "too few file descriptors allowed";
  Config c = test_config();
  const Config defaults = default_config();
  ASSERT_LT(defaults.max_connections, 2u * kEach);  // slots must run short for this to mean anything
  ServiceRunner svc(c);
  net::io_context io;

  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  for (int i = 0; i < kEach; ++i) {
    sockets.push_back(open_ws(io, svc.port()));
    beast::get_lowest_layer(*sockets.back()).expires_never();
  }
  ASSERT_TRUE(wait_until([&] { return svc.open_websockets() == std::size_t{kEach}; }, 10s));

  std::vector<net::ip::tcp::socket> idle, slow;
  for (int i = 0; i < kEach; ++i) {
    idle.emplace_back(io);
    idle.back().connect({net::ip::make_address("127.0.0.1"), svc.port()});
  }
  for (int i = 0; i < kEach; ++i) {
    slow.emplace_back(io);
    slow.back().connect({net::ip::make_address("127.0.0.1"), svc.port()});
    net::write(slow.back(), net::buffer(std::string("GET /getInfo HTTP/1.1\r\n")));
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (int line = 0; !stop; ++line) {
      for (auto& s : slow) {
        const std::string h = "X-Line-" + std::to_string(line) + ": 1\r\n";
        boost::system::error_code ec;
        net::write(s, net::buffer(h), ec);  // closed by the service for a newcomer: fine
      }
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Every HTTP slot is taken before the newcomers come.
  EXPECT_TRUE(wait_until([&] { return svc.open_connections() >= defaults.max_connections + kEach; }, 5s))
      << svc.open_connections();
  EXPECT_EQ(svc.open_websockets(), std::size_t{kEach});
  std::this_thread::sleep_for(300ms);  // past the moment a new connection is spared

  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const RawResult r = raw_exchange(svc.port(), "GET /getInfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.data.substr(0, r.data.find("\r\n")), "HTTP/1.1 200 OK") << "newcomer " << i;
    EXPECT_LT(took, 1s) << "newcomer " << i;
  }
  // The page sockets were never the ones to go.
  EXPECT_EQ(svc.open_websockets(), std::size_t{kEach});
  stop = true;
  trickler.join();
}

}  // namespace
}  // namespace marlin::test
