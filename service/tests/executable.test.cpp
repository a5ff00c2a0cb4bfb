// The built marlin-service program: its listening line, its refusals to
// start, that keys stay out of what it writes, and what it keeps in memory.
#include "harness.hpp"
#include "harness_free.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so the children inherit the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using marlin::test::get_info_status;
using marlin::test::post_chat;

// A spawned service; the destructor stops and reaps any child still running, so a failed assertion
// leaves no process behind. exit_code sets pid to -1 so a child is not reaped twice.
struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout, read end
  std::string err_path;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    if (out >= 0) ::close(out);
  }
};

std::string temp_path(const std::string& name) { return testing::TempDir() + name; }

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void start(Child& c, const std::vector<std::string>& args) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Named after the test process, so every child of this run writes to the same file; O_TRUNC
  // empties it at each start.
  c.err_path = temp_path("marlin-service-stderr-" + std::to_string(::getpid()) + ".txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end, and its copy of the read end is closed.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addopen(&fa, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  std::vector<std::string> all = {MARLIN_SERVICE_EXE};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // With the parent's write end closed, reads see end of file once the child exits, so a child
  // that fails to start yields an empty first line.
  c.out = p[0];
}

// Reads stdout until a full line or the end.
std::string first_line(int fd) {
  // One byte per read, so nothing after the newline is taken from the pipe.
  std::string line;
  char ch = 0;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// The port at the end of the "listening on ..." line.
std::uint16_t port_of(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

int exit_code(Child& c) {
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  c.pid = -1;
  // -1 when the child ended by a signal rather than by exiting.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Executable, PrintsItsAddressAndServes) {
  // Port 0 lets the system choose and the printed line tells which. The upstream points at port 1
  // of loopback, and the chat is expected to come back as the service's upstream error reply.
  const std::string cfg = write_file("marlin-exe.json", R"({
    "listen": {"port": 0},
    "info": {"app_version": "9.9.9"},
    "upstream": {"connect_timeout_seconds": 2},
    "models": {"3": {"provider": "openai", "base_url": "http://127.0.0.1:1/v1", "api_key": "sk-never-log-me"}}
  })");
  Child c;
  start(c, {cfg});
  const std::string line = first_line(c.out);
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  const auto port = port_of(line);
  EXPECT_EQ(get_info_status(port), 200u);
  // Both the key and the token carry a marker that must not appear in stderr afterwards.
  const std::string reply = post_chat(
      port, R"({"q":"q","imgBase":"","model":"3","token":"tok-never-log-me","fileContent":"","chatMsg":"\"\""})");
  EXPECT_EQ(reply.rfind("上游服务出错", 0), 0u) << reply;
  ::kill(c.pid, SIGTERM);
  // SIGTERM must end the service with status 0; stderr is read only after the child has exited.
  EXPECT_EQ(exit_code(c), 0);
  const std::string err = read_file(c.err_path);
  EXPECT_NE(err.find("upstream for model 3"), std::string::npos) << err;
  EXPECT_EQ(err.find("never-log-me"), std::string::npos) << err;
}

TEST(Executable, RefusesToStartWhenMisconfigured) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Each config must leave stdout without a listening line, exit with 1 and name the reason on
  // stderr: a non-loopback address without TLS, unreadable TLS files, a misspelt limits key.
  const std::vector<Case> cases = {
      {R"({"listen":{"address":"0.0.0.0","port":0}})", "needs TLS"},
      {R"({"listen":{"address":"127.0.0.1","port":0,"tls_certificate":"/nonexistent.pem","tls_private_key":"/nonexistent.key"}})",
       "cannot load TLS certificate"},
      {R"({"limits":{"max_connection":1}})", "unknown setting"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.config);
    Child c;
    start(c, {write_file("marlin-bad.json", k.config)});
    EXPECT_EQ(first_line(c.out), "");
    EXPECT_EQ(exit_code(c), 1);
    EXPECT_NE(read_file(c.err_path).find(k.message), std::string::npos) << read_file(c.err_path);
  }
  Child missing;
  start(missing, {"/nonexistent/config.json"});
  // A missing config file exits with 1; a second argument exits with 2.
  EXPECT_EQ(exit_code(missing), 1);
  Child extra;
  start(extra, {"a", "b"});
  EXPECT_EQ(exit_code(extra), 2);
}

TEST(Executable, ServesTlsWithAConfiguredCertificate) {
  const std::string cert = temp_path("marlin-test-cert.pem");
  const std::string key = temp_path("marlin-test-key.pem");
  {
    Child gen;
    // No shell: openssl gets its arguments as a vector.
    std::vector<std::string> args = {"openssl", "req",  "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     key,       "-out", cert,    "-days",   "1",        "-subj",  "/CN=127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH for openssl; its stderr goes to /dev/null.
    ASSERT_EQ(posix_spawnp(&gen.pid, "openssl", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // exit_code waits for openssl to end, so both files are written before the service starts.
    ASSERT_EQ(exit_code(gen), 0);
  }
  Child c;
  start(c, {write_file("marlin-tls.json", R"({"listen":{"port":0,"tls_certificate":")" + cert +
                                              R"(","tls_private_key":")" + key + R"("}})")});
  const std::string line = first_line(c.out);
  ASSERT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line << read_file(c.err_path);
  const auto port = port_of(line);

  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  // The generated certificate is what the client verifies against, with peer verification on, so
  // the throwing handshake fails unless the service presents that certificate.
  ctx.load_verify_file(cert);
  beast::ssl_stream<beast::tcp_stream> s(io, ctx);
  s.set_verify_mode(net::ssl::verify_peer);
  beast::get_lowest_layer(s).connect({net::ip::make_address("127.0.0.1"), port});
  s.handshake(net::ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::get, "/getInfo", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_NE(res.body().find("\"app_version\":\"2.0.5\""), std::string::npos);

  // Plain HTTP to the TLS port gets nothing served.
  net::ip::tcp::socket plain(io);
  plain.connect({net::ip::make_address("127.0.0.1"), port});
  // Sent without any TLS handshake; read_some takes an error code, so a close or reset ends the
  // read without throwing and n may be zero.
  net::write(plain, net::buffer(std::string("GET /getInfo HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::array<char, 256> buf{};
  boost::system::error_code ec;
  const std::size_t n = plain.read_some(net::buffer(buf), ec);
  EXPECT_EQ(std::string(buf.data(), n).find("200 OK"), std::string::npos);
}


// Resident memory of a process, from the kernel's own accounting.
long resident_kib(pid_t pid, const char* field = "VmRSS:") {
  // Lines read like "VmRSS:   1234 kB"; stol skips the spaces and stops at " kB". Returns -1 when
  // the field is absent.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// A large prompt is released once the upstream request holds it, so that a
// long reply does not keep it (or its copies) in memory.
TEST(Executable, LargePromptIsNotHeldWhileItsReplyStreams) {
  std::atomic<bool> finish{false};
  // The fake sends one chunk, then holds the reply for up to 400 pauses of 25 ms, ten seconds,
  // unless finish is set, then ends it.
  marlin::test::FakeUpstream upstream([&](const marlin::test::UpstreamSeen&, marlin::test::Responder& r) {
    r.head(200, "text/event-stream");
    r.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"开始\"}}]}\n\n");
    for (int i = 0; i < 400 && !finish; ++i) r.pause(25ms);
    r.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"结束\"}}]}\n\ndata: [DONE]\n\n");
    r.end();
  });
  upstream.drop_bodies();  // the fake's own copy is not the service's
  // max_body_bytes of 20 MiB leaves room above the 15 MiB prompt.
  const std::string cfg = write_file("marlin-large.json", R"({
    "listen": {"port": 0}, "limits": {"max_body_bytes": 20971520, "threads": 2},
    "models": {"3": {"provider": "openai", "base_url": ")" + upstream.base_url() +
                                                              R"(", "model": "m"}}
  })");
  Child c;
  start(c, {cfg});
  const std::string line = first_line(c.out);
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  const auto port = port_of(line);

  // Sends the whole request, reads until the server closes or an error occurs, and fulfils the
  // promise once, when the first chunk's text arrives; the pointer is cleared since a second
  // set_value would throw.
  auto ask = [&](const std::string& q, std::promise<void>* streaming) {
    const std::string body = marlin::test::chat_body(q, "3");
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(s, net::buffer("POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string got;
    std::array<char, 4096> buf{};
    boost::system::error_code ec;
    while (!ec) {
      got.append(buf.data(), s.read_some(net::buffer(buf), ec));
      if (streaming != nullptr && got.find("开始") != std::string::npos) {
        streaming->set_value();
        streaming = nullptr;
      }
    }
    return got;
  };
  // With finish set the warm-up reply ends at once; clearing it afterwards keeps the large reply
  // open while memory is sampled.
  finish = true;
  ASSERT_NE(ask("warm-up", nullptr).find("结束"), std::string::npos);  // threads and buffers exist
  finish = false;
  // The baseline includes whatever the warm-up left allocated.
  const long before = resident_kib(c.pid);

  constexpr std::size_t kPrompt = 15 * 1024 * 1024;
  std::string q;
  while (q.size() < kPrompt) q += "一段很长的问题 \"with quotes\"\n";
  std::promise<void> streaming;
  auto reply = std::async(std::launch::async, ask, q, &streaming);
  ASSERT_EQ(streaming.get_future().wait_for(30s), std::future_status::ready);
  // The reply is under way: the upstream has the whole request.
  long during = 0;
  // Ten samples 50 ms apart, about half a second, keeping the highest.
  for (int i = 0; i < 10; ++i) {
    during = std::max(during, resident_kib(c.pid));
    std::this_thread::sleep_for(50ms);
  }
  finish = true;
  EXPECT_NE(reply.get().find("结束"), std::string::npos);
  // Two requests reached the fake, the warm-up and this one; the second body being larger than the
  // prompt shows the service sent it in full.
  ASSERT_EQ(upstream.seen().size(), 2u);
  EXPECT_GT(upstream.seen()[1].body_size, kPrompt);
  // Nothing of the prompt's size stays (it was held four times over): well
  // under one copy of it.
  EXPECT_LT(during - before, static_cast<long>(kPrompt / 1024 / 4))
      << "service RSS " << before << " KiB before, " << during << " KiB while the reply streams, peak "
      << resident_kib(c.pid, "VmHWM:") << " KiB";
}

// What one request may cost the service beyond its own bytes: a prompt of
// many tiny values, a prompt of many tiny messages sent upstream, a file of
// control characters or of characters JSON escapes. Each is measured by
// the service's peak resident memory (VmHWM, restarted before each) against
// the request's size; before, they took 9 to 15 times it.
TEST(Executable, MemoryOfAPromptOrAnUploadIsInProportionToIt) {
  marlin::test::FakeUpstream upstream([&](const marlin::test::UpstreamSeen&, marlin::test::Responder& r) {
    r.head(200, "text/event-stream");
    r.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\n\ndata: [DONE]\n\n");
    r.end();
  });
  upstream.drop_bodies();
  // Only "kimi" reaches the fake upstream; model "3", used by the warm-up and the first case, is
  // not configured here.
  const std::string cfg = write_file("marlin-proportion.json", R"({
    "listen": {"port": 0}, "limits": {"threads": 2}, "offline": {"interval_ms": 0, "chunk_bytes": 4096},
    "models": {"kimi": {"provider": "openai", "base_url": ")" + upstream.base_url() +
                                                                   R"(", "model": "m"}}
  })");
  Child c;
  start(c, {cfg});
  const std::string line = first_line(c.out);
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  const auto port = port_of(line);

  // head carries no blank line: raw adds Content-Length and the end of the header block, then
  // sends the body separately. The Connection: close in each head makes the server end the
  // connection after replying, which ends the read loop.
  auto raw = [&](const std::string& head, const std::string& body) {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(s, net::buffer(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    net::write(s, net::buffer(body));
    std::string got;
    std::array<char, 4096> buf{};
    boost::system::error_code ec;
    while (!ec) got.append(buf.data(), s.read_some(net::buffer(buf), ec));
    return got;
  };
  const std::string chat_head = "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  auto upload_of = [](const std::string& data) { return marlin::test::multipart_file("kimiFile", "f.txt", data); };

  // empties repeats "{}," after "[" until it reaches 11 MiB, then the last comma becomes "]":
  // about 3.8 million objects at three bytes each.
  constexpr std::size_t kBody = 11 * 1024 * 1024;
  std::string empties = "[";
  while (empties.size() < kBody) empties += "{},";
  empties.back() = ']';
  std::string tiny = "[";
  while (tiny.size() < kBody / 2) tiny += R"({"role":"user"},)";
  // Each message is 16 bytes, so half of kBody, 5.5 MiB, holds about 360,000 of them.
  tiny.back() = ']';
  // \x01 is a control character; each upload's file is close to 10 MiB of one repeated character.
  const auto [ctl_type, ctl_body] = upload_of(std::string(10 * 1024 * 1024 - 100, '\x01'));
  const auto [quote_type, quote_body] = upload_of(std::string(10 * 1024 * 1024 - 100, '"'));
  struct Case {
    std::string name, head, body, expect;
  };
  const std::vector<Case> cases = {
      {"four million empty objects", chat_head, marlin::test::chat_body("q", "3", empties), "先前消息 0 条"},
      {"tiny messages sent upstream", chat_head, marlin::test::chat_body("q", "kimi", tiny), "好"},
      {"control characters",
       "POST /chat/uploadFile HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + ctl_type + "\r\n", ctl_body,
       "没有可读取的文字"},
      {"quotation marks",
       "POST /chat/uploadFile HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + quote_type + "\r\n",
       quote_body, "\"code\":1"},
  };
  ASSERT_NE(raw(chat_head, marlin::test::chat_body("warm-up", "3")).find("离线"), std::string::npos);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream("/proc/" + std::to_string(c.pid) + "/clear_refs") << "5";  // VmHWM starts again from VmRSS
    const long before = resident_kib(c.pid);
    const std::string got = raw(k.head, k.body);
    const long peak = resident_kib(c.pid, "VmHWM:");
    EXPECT_NE(got.find(k.expect), std::string::npos) << got.substr(0, 300);
    // Growth of the peak over the baseline in bytes, per request byte: for an 11 MiB body the peak
    // may rise by under 44 MiB.
    const double ratio = static_cast<double>(peak - before) * 1024 / static_cast<double>(k.body.size());
    // The body itself, and the reply or upstream body made from it.
    EXPECT_LT(ratio, 4.0) << "service RSS " << before << " KiB before, peak " << peak << " KiB, for a " << k.body.size()
                          << "-byte request";
    // Reports each case's figures in decimal megabytes, unlike the KiB the checks use.
    std::printf("  %s: %.1f MB request, service peak %.1f MB above its start (%.2fx)\n", k.name.c_str(),
                static_cast<double>(k.body.size()) / 1e6, static_cast<double>(peak - before) * 1024 / 1e6, ratio);
  }
}

}  // namespace
