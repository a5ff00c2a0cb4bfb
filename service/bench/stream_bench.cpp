// Streaming path timing: time to first byte and throughput through the
// service (the built executable, OpenAI-compatible provider) against a fake
// upstream, the same upstream read directly, at 1, 100 and 2,000 concurrent
// streams, with the counters in memory and in a file, and the service's
// peak RSS. Loopback only.
//
//   stream_bench [STREAMS...]     default 1 100 2000
//   BENCH_THREADS=N               the service's connection threads (default: one per core)
//   BENCH_SERVICE=PATH            another build of the service to measure
//   BENCH_ROUNDS=N                rounds per stream count (default 15 for one stream, 5 up to 100, 3 above)
#include "harness.hpp"
#include "service_process.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace marlin;
using namespace marlin::test;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 2000;
constexpr int kEventsAtMany = 50;  // per stream from 1,000 streams on
const std::string kPiece = [] {
  std::string s;
  while (s.size() < 512) s += "流式回复的一段文字 streaming text ";
  return s;
}();

struct Timing {
  double ttfb_ms = 0;
  double total_ms = 0;
  std::size_t bytes = 0;
  bool ok = false;
};

// POSTs and reads raw until the server closes. The first byte of the body,
// past the header block, marks TTFB: the service sends its header before it
// asks the upstream.
Timing timed_post(std::uint16_t port, const std::string& target, const std::string& body) {
  Timing t;
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return t;
  const std::string req = "POST " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = Clock::now();
  net::write(s, net::buffer(req), ec);
  if (ec) return t;
  std::array<char, 64 * 1024> buf{};
  std::string head;  // until its end is found
  bool first = true;
  while (true) {
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (n > 0 && first) {
      head.append(buf.data(), n);
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos && head.size() > end + 4) {
        t.ttfb_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        first = false;
      }
    }
    t.bytes += n;
    if (ec) break;
  }
  t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  t.ok = ec == net::error::eof && !first;
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Round {
  std::vector<double> ttfb;  // each stream's
  double done_ms = 0;        // until the last stream ended
  std::size_t bytes = 0;
  std::size_t failed = 0;
};

Round concurrent(int streams, std::uint16_t port, const std::string& target, const std::string& body) {
  const auto start = Clock::now();
  std::vector<std::future<Timing>> all;
  all.reserve(static_cast<std::size_t>(streams));
  for (int i = 0; i < streams; ++i) {
    all.push_back(std::async(std::launch::async, [&] { return timed_post(port, target, body); }));
  }
  Round r;
  for (auto& f : all) {
    const Timing t = f.get();
    r.bytes += t.bytes;
    r.ttfb.push_back(t.ttfb_ms);
    if (!t.ok) ++r.failed;
  }
  r.done_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return r;
}

// Summary of the rounds of one stream count: p50 of every stream's first
// byte, the median round's time to the end, its throughput.
struct Summary {
  double ttfb_p50 = 0;
  double done_ms = 0;
  double mib_s = 0;
  std::size_t failed = 0;
};

Summary summarize(const std::vector<Round>& rounds) {
  Summary s;
  std::vector<double> ttfb;
  std::vector<double> done;
  std::vector<double> rate;
  for (const auto& r : rounds) {
    ttfb.insert(ttfb.end(), r.ttfb.begin(), r.ttfb.end());
    done.push_back(r.done_ms);
    rate.push_back(static_cast<double>(r.bytes) / (1024.0 * 1024.0) / (r.done_ms / 1000.0));
    s.failed += r.failed;
  }
  s.ttfb_p50 = median(ttfb);
  s.done_ms = median(done);
  s.mib_s = median(rate);
  return s;
}

// ---- the service as its own process ---------------------------------------------

long long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

// Restarts the process's peak-RSS mark at its current RSS.
void reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

std::string config_for(const std::string& upstream, const std::string& database, unsigned threads) {
  boost::json::object models;
  for (const auto& code : kModelCodes) {
    models[code] = {{"provider", "openai"}, {"base_url", upstream}, {"model", "bench"}};
  }
  boost::json::object limits{{"max_connections", 4096}, {"threads", threads}};
  return boost::json::serialize(
      boost::json::object{{"listen", {{"port", 0}}}, {"limits", limits}, {"database", database}, {"models", models}});
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 100, 2000};
  const unsigned threads =
      std::getenv("BENCH_THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("BENCH_THREADS"))) : 0;
  const int rounds_given = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 0;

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
  up.drop_bodies();

  std::printf("events of %zu bytes of text (%zu on the wire); %d events per stream, %d from 1,000 streams on\n",
              kPiece.size(), event.size(), kEvents, kEventsAtMany);
  std::printf("service threads: %s; machine cores: %u\n",
              threads == 0 ? "one per core" : std::to_string(threads).c_str(), std::thread::hardware_concurrency());
  const std::string db_file = "/tmp/marlin-stream-bench-" + std::to_string(::getpid()) + ".sqlite3";
  std::vector<std::vector<double>> done_by_db(2);
  int db_index = 0;
  for (const std::string& db : {std::string(":memory:"), db_file}) {
    std::remove(db_file.c_str());
    marlin::bench::ServiceProcess svc("stream-bench", config_for(up.base_url("/v1"), db, threads));
    const std::string body = chat_body("bench", "3");  // model code 3 is counted: every prompt writes a count
    std::printf("\n-- database %s (service RSS at start %lld MiB)\n",
                db == db_file ? "file" : ":memory:", status_kib(svc.pid(), "VmRSS") / 1024);
    std::printf("%7s | %-36s | %-47s | %-12s\n", "streams", "direct: ttfb p50, done, MiB/s",
                "service: ttfb p50, done, MiB/s, peak RSS", "ratio ttfb, done");
    for (int streams : counts) {
      events_per_stream = streams >= 1000 ? kEventsAtMany : kEvents;
      const int rounds = rounds_given > 0 ? rounds_given : streams == 1 ? 15 : streams <= 100 ? 5 : 3;
      std::vector<Round> direct_rounds;
      std::vector<Round> service_rounds;
      reset_peak(svc.pid());
      // Alternated, so that both meet the same load from the rest of the machine.
      for (int i = 0; i < rounds; ++i) {
        direct_rounds.push_back(concurrent(streams, up.port(), "/v1/chat/completions", "{}"));
        service_rounds.push_back(concurrent(streams, svc.port(), "/chat/sendChat", body));
      }
      const long long peak = status_kib(svc.pid(), "VmHWM");
      const Summary d = summarize(direct_rounds);
      const Summary s = summarize(service_rounds);
      done_by_db[static_cast<std::size_t>(db_index)].push_back(s.done_ms);
      std::printf("%7d | %8.2f ms %9.1f ms %8.1f | %8.2f ms %9.1f ms %8.1f %6lld MiB | %5.2f %5.2f%s\n", streams,
                  d.ttfb_p50, d.done_ms, d.mib_s, s.ttfb_p50, s.done_ms, s.mib_s, peak / 1024, s.ttfb_p50 / d.ttfb_p50,
                  s.done_ms / d.done_ms, s.failed + d.failed > 0 ? "  (some streams failed)" : "");
      std::fflush(stdout);
    }
    ++db_index;
  }
  std::remove(db_file.c_str());
  std::printf("\nfile database against memory, service done time:");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::printf(" %d streams %.2f%s", counts[i], done_by_db[1][i] / done_by_db[0][i],
                i + 1 < counts.size() ? "," : "\n");
  }
  return 0;
}
