// Speech under load: many concurrent long /chat/tts requests through the
// built service, with espeak-ng and with a fake upstream speech API. Prints
// the service's peak resident memory and, apart from it, that of the
// espeak-ng processes it runs. Loopback only.
#include "harness.hpp"
#include "service_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <iostream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace marlin::test;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the number after `field` on the first line of /proc/PID/status that starts with it, in
// kB for the VmRSS and VmHWM lines used here; std::stol skips the spaces before the digits and
// stops at " kB". Gives 0 when the field or the process is gone.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// The service's own children (espeak-ng): how many, and their resident memory.
std::pair<int, long> children_of(pid_t parent) {
  int count = 0;
  long kib = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {0, 0};
  while (dirent* e = ::readdir(d)) {
    // Entries that are not numbers (self, sys and the like) give 0 from atoi and are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The command name in /proc/PID/stat is in parentheses and may itself hold ')', so the state
    // and parent pid are read after the last one.
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // Only direct children match, so processes that the children start are not counted. The sum
    // adds each process's RSS, so pages they share count once per process.
    if (std::sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    ++count;
    kib += status_kib(pid, "VmRSS:");
  }
  ::closedir(d);
  return {count, kib};
}

// bytes counts everything read, header included; first_ms is the time to the first byte of any
// kind, measured from just after the connection is made.
struct Result {
  bool ok = false;
  std::size_t bytes = 0;
  double first_ms = 0;
  double total_ms = 0;
};

// One request, read as fast as it comes and counted, not kept.
Result speak(std::uint16_t port, const std::string& body) {
  Result r;
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  const auto start = Clock::now();
  net::write(s, net::buffer("POST /chat/tts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
  // The response is never kept: each read reuses this buffer, and only the first 512 bytes are
  // copied into head for the checks at the end.
  std::vector<char> buf(64 * 1024);
  std::string head;
  boost::system::error_code ec;
  // The request says Connection: close, so the loop runs until end of stream; any other error ends
  // it the same way.
  while (!ec) {
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (n > 0 && r.bytes == 0) r.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (head.size() < 512) head.append(buf.data(), std::min<std::size_t>(n, 512 - head.size()));
    r.bytes += n;
  }
  r.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // A good stream needs a 200 status line and the WAV "RIFF" tag somewhere within the first 512
  // bytes, header included.
  r.ok = head.rfind("HTTP/1.1 200", 0) == 0 && head.find("RIFF") != std::string::npos;
  return r;
}

void run(const char* name, const std::string& config_json, int requests, const std::string& body) {
  marlin::bench::ServiceProcess svc("speech-bench", config_json);
  std::atomic<bool> done{false};
  long service_peak = 0;
  long children_peak = 0;
  int most_children = 0;
  // Samples every 20 ms until done. These plain variables are read only after join(), which orders
  // the writes before the reads. A child's memory spike shorter than one sample can be missed.
  std::thread watch([&] {
    while (!done) {
      service_peak = std::max(service_peak, status_kib(svc.pid(), "VmRSS:"));
      const auto [n, kib] = children_of(svc.pid());
      most_children = std::max(most_children, n);
      children_peak = std::max(children_peak, kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const long idle = status_kib(svc.pid(), "VmRSS:");
  const auto start = Clock::now();
  std::vector<std::future<Result>> all;
  // One thread per request through std::async, each with its own io_context. A failed connect
  // throws inside speak, and f.get() below rethrows it.
  for (int i = 0; i < requests; ++i) all.push_back(std::async(std::launch::async, speak, svc.port(), body));
  int ok = 0;
  std::size_t bytes = 0;
  double first = 0, last = 0;
  for (auto& f : all) {
    const Result r = f.get();
    ok += r.ok;
    bytes += r.bytes;
    // Mean time to first byte, built up as each share of the sum; with 0 requests the loop never
    // runs and this stays 0.
    first += r.first_ms / requests;
    last = std::max(last, r.total_ms);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  watch.join();
  const long hwm = status_kib(svc.pid(), "VmHWM:");
  std::printf(
      "%s: %d concurrent requests, %d good WAV streams, %.1f MiB sent, all done in %.1f s "
      "(mean first byte %.0f ms, slowest %.0f ms)\n",
      name, requests, ok, static_cast<double>(bytes) / (1024 * 1024), took, first, last);
  std::printf("  service RSS: %ld MiB idle, peak %ld MiB (VmHWM; goal < 200 MiB)\n", idle / 1024,
              std::max(hwm, service_peak) / 1024);
  // Printed only when some child was seen, so the upstream run shows no line for espeak-ng.
  if (most_children > 0) {
    std::printf("  espeak-ng processes, counted apart: at most %d at once, peak %ld MiB together\n", most_children,
                children_peak / 1024);
  }
}

}  // namespace

// Optional arguments: the number of concurrent requests (100) and the
// characters in each (1000).
int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::size_t chars = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 1000;
  const std::u32string sentence = U"今天天气很好，我们一起去公园散步，然后回家吃饭。";
  std::string text;
  for (std::size_t i = 0; i < chars; ++i) {
    const char32_t c = sentence[i % sentence.size()];
    // A three-byte UTF-8 encoding, right for code points U+0800 to U+FFFF; every character of the
    // sentence above falls in that range. So 1000 characters make 3000 bytes of text.
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  const std::string body = boost::json::serialize(boost::json::object{{"text", text}, {"token", ""}});

  run("espeak-ng", R"({"listen": {"port": 0}})", requests, body);

  // An upstream speech API answering each request with a WAV the size of
  // what espeak-ng makes of 1,000 characters, 64 KiB at a time.
  const std::size_t wav_size = 13900 * 1000;
  std::string wav_piece(64 * 1024, '\0');
  FakeUpstream up([&](const UpstreamSeen&, Responder& r) {
    r.head(200, "audio/wav");
    r.chunk("RIFF\xff\xff\xff\xffWAVEfmt ");
    // Zero-filled pieces follow the 16-byte header chunk until the running count reaches wav_size;
    // the last piece can overshoot it by up to 64 KiB.
    for (std::size_t sent = 12; sent < wav_size; sent += wav_piece.size()) r.chunk(wav_piece);
    r.end();
  });
  up.drop_bodies();
  run("upstream speech API",
      R"({"listen": {"port": 0}, "speech": {"provider": "upstream", "url": ")" + up.base_url("/v1/audio/speech") +
          R"("}})",
      requests, body);
  return 0;
}
