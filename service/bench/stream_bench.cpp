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
#include <cstdlib>
#include <vector>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>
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


long long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

struct Round {
  double mean_ttfb = 0;
  double done_ms = 0;
  std::size_t bytes = 0;
};

Round concurrent(int streams, std::uint16_t port, const std::string& target, const std::string& body) {
  const auto start = Clock::now();
  std::vector<std::future<Timing>> all;
  for (int i = 0; i < streams; ++i) {
    all.push_back(std::async(std::launch::async, [&] { return timed_post(port, target, body); }));
  }
  Round r;
  for (auto& f : all) {
    const Timing t = f.get();
    r.bytes += t.bytes;
    r.mean_ttfb += t.ttfb_ms / streams;
  }
  r.done_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return r;
}

}  // namespace

// Through the service against the fake upstream read directly, at 1, 100
// and 2,000 concurrent streams, with the counters in memory and in a file.
int main(int argc, char** argv) {
  // Optional arguments: the stream counts to run (default 1, 100, 2000).
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 100, 2000};
  const std::string event =
      "data: " +
      boost::json::serialize(boost::json::object{
          {"choices", boost::json::array{boost::json::object{{"delta", boost::json::object{{"content", kPiece}}}}}}}) +
      "\n\n";
  std::atomic<int> events_per_stream{kEvents};
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    // Unpaced: as many events as fit go out in one write.
    std::string batch;
    for (int i = 0, n = events_per_stream.load(); i < n; ++i) {
      batch += event;
      if (batch.size() > 60000) {
        r.chunk(batch);
        batch.clear();
      }
    }
    r.chunk(batch + "data: [DONE]\n\n");
    r.end();
  });
  const std::string db_file = "/tmp/marlin-stream-bench.sqlite3";
  std::printf("events of %zu bytes of text; the 2,000-stream rounds use 50 events per stream\n", kPiece.size());
  for (const std::string& db : {std::string(":memory:"), db_file}) {
    std::remove(db_file.c_str());
    Config c = test_config();
    c.max_connections = 4096;
    c.threads = std::getenv("BENCH_THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("BENCH_THREADS"))) : std::max(1u, std::thread::hardware_concurrency());
    c.database = db;
    for (const auto& code : kModelCodes) {
      c.models[code].kind = ProviderKind::openai;
      c.models[code].base_url = up.base_url("/v1");
      c.models[code].model = "bench";
    }
    ServiceRunner svc(c);
    const std::string body = chat_body("bench", "3");  // a counted model: every prompt writes a count
    std::printf("-- database %s\n", db.c_str());
    for (int streams : counts) {
      events_per_stream = streams >= 2000 ? 50 : kEvents;
      const Round direct = concurrent(streams, up.port(), "/v1/chat/completions", "{}");
      const Round through = concurrent(streams, svc.port(), "/chat/sendChat", body);
      std::printf("%4d streams: direct ttfb %8.2f ms done %9.1f ms | service ttfb %8.2f ms done %9.1f ms "
                  "(%7.1f MiB/s) | ratio ttfb %5.2f done %5.2f\n",
                  streams, direct.mean_ttfb, direct.done_ms, through.mean_ttfb, through.done_ms,
                  static_cast<double>(through.bytes) / (1024.0 * 1024.0) / (through.done_ms / 1000.0),
                  through.mean_ttfb / direct.mean_ttfb, through.done_ms / direct.done_ms);
    }
  }
  std::remove(db_file.c_str());
  std::printf("peak RSS of the whole benchmark (service, fake upstream and clients): %lld MiB\n",
              peak_rss_kib() / 1024);
  return 0;
}
