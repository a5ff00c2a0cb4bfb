// Streaming path timing: time to first byte and bytes per second through
// the service (OpenAI-compatible provider) against a fake upstream, the
// same upstream read directly, and many concurrent streams. Loopback only.
#include "harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>

using namespace marlin;
using namespace marlin::test;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 2000;
const std::string kPiece = [] {
  std::string s;
  while (s.size() < 512) s += "流式回复的一段文字 streaming text ";
  return s;
}();

struct Timing {
  double ttfb_ms = 0;
  double total_ms = 0;
  std::size_t bytes = 0;
};

// POSTs and reads raw until the server closes; the first read marks TTFB.
Timing timed_post(std::uint16_t port, const std::string& target, const std::string& body) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = Clock::now();
  net::write(s, net::buffer(req));
  Timing t;
  std::array<char, 64 * 1024> buf{};
  bool first = true;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (n > 0 && first) {
      t.ttfb_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      first = false;
    }
    t.bytes += n;
    if (ec) break;
  }
  t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return t;
}

void report(const char* name, const Timing& t) {
  std::printf("%-34s ttfb %8.3f ms   total %9.2f ms   %8.2f MiB/s\n", name, t.ttfb_ms, t.total_ms,
              static_cast<double>(t.bytes) / (1024.0 * 1024.0) / (t.total_ms / 1000.0));
}

}  // namespace

int main() {
  const std::string event =
      "data: " +
      boost::json::serialize(boost::json::object{
          {"choices", boost::json::array{boost::json::object{{"delta", boost::json::object{{"content", kPiece}}}}}}}) +
      "\n\n";
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    for (int i = 0; i < kEvents; ++i) r.chunk(event);
    r.chunk("data: [DONE]\n\n");
    r.end();
  });
  Config c = test_config();
  c.max_connections = 1024;
  for (const auto& code : kModelCodes) {
    c.models[code].kind = ProviderKind::openai;
    c.models[code].base_url = up.base_url("/v1");
    c.models[code].model = "bench";
  }
  ServiceRunner svc(c);
  const std::string body = chat_body("bench", "3");

  std::printf("%d events of %zu bytes of text each\n", kEvents, kPiece.size());
  for (int round = 0; round < 3; ++round) {
    report("upstream read directly", timed_post(up.port(), "/v1/chat/completions", "{}"));
    report("through the service", timed_post(svc.port(), "/chat/sendChat", body));
  }

  for (int streams : {16, 64}) {
    const auto start = Clock::now();
    std::vector<std::future<Timing>> all;
    for (int i = 0; i < streams; ++i) {
      all.push_back(std::async(std::launch::async, [&] { return timed_post(svc.port(), "/chat/sendChat", body); }));
    }
    std::size_t bytes = 0;
    double worst_ttfb = 0;
    double sum_ttfb = 0;
    for (auto& f : all) {
      const Timing t = f.get();
      bytes += t.bytes;
      worst_ttfb = std::max(worst_ttfb, t.ttfb_ms);
      sum_ttfb += t.ttfb_ms;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%3d concurrent streams: mean ttfb %8.3f ms, worst %8.3f ms, all done %9.2f ms, %8.2f MiB/s in all\n",
                streams, sum_ttfb / streams, worst_ttfb, ms,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / (ms / 1000.0));
  }
  return 0;
}
