// Memory under worst-case requests within the limits: many concurrent
// prompts of tiny JSON values, prompts of tiny messages sent upstream, and
// uploads of control characters, through the built service. Prints the
// service's peak resident memory (VmHWM) for each against the same number
// of ordinary prompts in the same run, and against the bytes sent.
// Loopback only.
//
//   memory_bench [REQUESTS]       default 256
//   BENCH_SERVICE=PATH            another build of the service to measure
#include "harness.hpp"
#include "service_process.hpp"

#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace marlin;
using namespace marlin::test;
namespace net = boost::asio;

namespace {

// Returns the number after "FIELD:" in /proc/PID/status, a value in kB. stoll skips the leading
// spaces and stops at " kB". A missing field or an unreadable file gives 0.
long long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

// One request on its own connection, read to the end; whether the answer
// held what it should.
bool exchange(std::uint16_t port, const std::string& head, const std::string& body, const std::string& expect) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  // The caller's head must end in "\r\n"; Content-Length and the blank line that closes the
  // headers are added here.
  net::write(s, net::buffer(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"), ec);
  net::write(s, net::buffer(body), ec);
  std::string got;
  std::array<char, 16 * 1024> buf{};
  // Reads until an error or end of stream, which comes when the service closes the connection.
  // Only about the first 64 KiB is kept, so a long answer does not grow the client.
  while (!ec) {
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (got.size() < 64 * 1024) got.append(buf.data(), n);
  }
  // A request counts as answered when the expected text appears anywhere in the reply.
  return got.find(expect) != std::string::npos;
}

struct Load {
  const char* name;
  std::string head, body, expect;
};

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a connection the service closed returns an error instead of
  // ending the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  // A non-numeric argument gives 0 requests.
  const int requests = argc > 1 ? std::atoi(argv[1]) : 256;
  FakeUpstream up([](const UpstreamSeen&, Responder& r) {
    r.head(200, "text/event-stream");
    r.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\n\ndata: [DONE]\n\n");
    r.end();
  });
  up.drop_bodies();
  // Port 0 lets the service choose its port, which ServiceProcess reads from its startup line.
  // max_connections is high enough for every concurrent request.
  const std::string config = R"({"listen": {"port": 0}, "limits": {"max_connections": 4096},
    "offline": {"interval_ms": 0, "chunk_bytes": 4096},
    "models": {"kimi": {"provider": "openai", "base_url": ")" +
                             up.base_url() + R"(", "model": "m"}}})";
  marlin::bench::ServiceProcess svc("memory-bench", config);

  const std::string chat = "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // 11 MiB of "{}," is about 11*1048576/3 = 3.8 million empty objects.
  constexpr std::size_t kBody = 11 * 1024 * 1024;
  std::string empties = "[";
  while (empties.size() < kBody) empties += "{},";
  // The last comma is replaced so the array closes.
  empties.back() = ']';
  std::string tiny = "[";
  while (tiny.size() < kBody / 2) tiny += R"({"role":"user"},)";
  tiny.back() = ']';
  const auto [type, upload] = multipart_file("kimiFile", "f.txt", std::string(10 * 1024 * 1024 - 100, '\x01'));
  const std::vector<Load> loads = {
      {"ordinary prompts (baseline)", chat, chat_body("你好，请介绍一下你自己。", "3"), "离线"},
      {"prompts of 3.8 million {}", chat, chat_body("q", "3", empties), "离线"},
      {"prompts of 560,000 tiny messages, sent upstream", chat, chat_body("q", "kimi", tiny), "好"},
      {"uploads of 10 MiB of \\x01",
       "POST /chat/uploadFile HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type + "\r\n", upload,
       "没有可读取的文字"},
  };
  std::printf("%d concurrent requests of each kind; service RSS at start %lld MiB\n", requests,
              status_kib(svc.pid(), "VmRSS") / 1024);
  long long baseline = 0;
  for (const auto& load : loads) {
    // Writing 5 to clear_refs resets VmHWM to the current RSS, so each load's peak is its own.
    std::ofstream("/proc/" + std::to_string(svc.pid()) + "/clear_refs") << "5";
    const long long before = status_kib(svc.pid(), "VmRSS");
    std::vector<std::future<bool>> all;
    for (int i = 0; i < requests; ++i) {
      // Each request gets its own thread, and the shared strings are passed by reference rather
      // than copied.
      all.push_back(std::async(std::launch::async, exchange, svc.port(), std::cref(load.head), std::cref(load.body),
                               std::cref(load.expect)));
    }
    int good = 0;
    // Each future is waited on; true adds 1 to the count.
    for (auto& f : all) good += f.get();
    const long long peak = status_kib(svc.pid(), "VmHWM");
    // The first load's peak is the baseline the others are compared with.
    if (baseline == 0) baseline = peak;
    // The total sent is one body times the number of requests.
    const double sent_mib = static_cast<double>(load.body.size()) * requests / (1024.0 * 1024.0);
    std::printf(
        "%-50s %3d/%d answered; peak %6lld MiB (%5.1fx the baseline); %7.0f MiB sent, peak above the "
        "start %.2fx of it\n",
        load.name, good, requests, peak / 1024, static_cast<double>(peak) / static_cast<double>(baseline), sent_mib,
        static_cast<double>(peak - before) / 1024.0 / sent_mib);
    std::fflush(stdout);
  }
  return 0;
}
