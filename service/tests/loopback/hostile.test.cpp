// Hostile framing and overload over raw loopback sockets: what one
// connection sends ends at most that connection, and every complete
// request gets an answer in words.
#include "harness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marlin::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;

const std::string kPage = "http://marlin.localhost";  // an allowed origin of test_config

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

bool has_grant(const std::string& raw) {
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  return head.find("\r\nAccess-Control-Allow-Origin: " + kPage + "\r\n") != std::string::npos;
}

int open_fd(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

struct Streamed {
  std::string answer;
  std::size_t sent = 0;
};

// Sends head, then piece after piece up to total bytes, and stops sending
// as soon as the service answers (or stops reading); returns its answer.
Streamed stream_until_answer(std::uint16_t port, const std::string& head, const std::string& piece, std::size_t total,
                             const std::string& tail = "") {
  const int fd = open_fd(port);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  Streamed out;
  std::string pending = head;
  std::size_t body_sent = 0;
  bool tail_queued = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (pending.empty() && body_sent < total) {
      pending = piece;
      body_sent += piece.size();
    } else if (pending.empty() && !tail_queued) {
      pending = tail;
      tail_queued = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.answer.append(buf, static_cast<std::size_t>(n));
      if (out.answer.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.sent += static_cast<std::size_t>(n);
    pending.erase(0, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Many clients at once, each sending its request and reading until the
// service closes; returns what each read.
std::vector<std::string> all_at_once(std::uint16_t port, const std::vector<std::string>& requests,
                                     std::chrono::seconds limit) {
  std::vector<int> fds;
  std::vector<std::string> got(requests.size());
  std::vector<std::size_t> written(requests.size(), 0);
  std::vector<bool> done(requests.size(), false);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
    fds.push_back(fd);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t left = requests.size();
  while (left > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> ps;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      const bool writing = written[i] < requests[i].size();
      ps.push_back({fds[i], static_cast<short>(writing ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (::poll(ps.data(), ps.size(), 1000) < 0) break;
    for (std::size_t k = 0; k < ps.size(); ++k) {
      const std::size_t i = which[k];
      if (ps[k].revents == 0) continue;
      if (written[i] < requests[i].size()) {
        const ssize_t n =
            ::send(fds[i], requests[i].data() + written[i], requests[i].size() - written[i], MSG_NOSIGNAL);
        if (n > 0) written[i] += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) {
          done[i] = true;
          --left;
        }
        continue;
      }
      char buf[8192];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) {
        got[i].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        done[i] = true;
        --left;
      }
    }
  }
  for (int fd : fds) ::close(fd);
  return got;
}

bool descriptors_for(rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= need) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) return false;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string prompt_request(const std::string& model, const std::string& origin = kPage) {
  const std::string body = chat_body("你好", model);
  return "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nOrigin: " + origin +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kGetInfo = "GET /getInfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Chunk extensions and trailers are framing: over their bound, or with the
// header block over the header limit, the request gets a 431, and a field
// too long for the parser's own storage ends that connection only.
TEST(Hostile, FramingOverItsBoundsIsRefusedAndTheServiceGoesOn) {
  const std::string chunked =
      "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::size_t max_header_bytes;
    std::string head, piece;
    std::size_t repeat;  // bytes of piece after head, streamed
    std::string tail;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a trailer field of 70,000 bytes", 16 * 1024,
       chunked + "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(70000, 'a'), "", 0, "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a header field of 70 KB under a 128 KiB header limit", 128 * 1024,
       "GET /getInfo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1000, 'b') + "\r\n\r\n", "", 0, "",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a chunk extension of 8,000 bytes", 16 * 1024,
       chunked + "5;ext=" + std::string(8000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 0, "",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a chunk extension of 256 MB, streamed", 16 * 1024, chunked + "5;ext=", std::string(64 * 1024, 'e'), 256u << 20,
       "\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1,000 trailer fields of 60 KB, streamed", 16 * 1024, chunked + "5\r\nhello\r\n0\r\n",
       "X-T: " + std::string(60 * 1000, 't') + "\r\n", 1000u * 60007, "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"small extensions adding up over the header limit", 16 * 1024, chunked,
       "1;e=" + std::string(1000, 'x') + "\r\na\r\n", 40u * 1007, "0\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = test_config();
    c.max_header_bytes = k.max_header_bytes;
    ServiceRunner svc(c);
    const Streamed s = stream_until_answer(svc.port(), k.head, k.piece, k.repeat, k.tail);
    EXPECT_EQ(status_line(s.answer), k.status) << s.answer.substr(0, 300);
    EXPECT_NE(s.answer.find("请求头过大。"), std::string::npos);
    // Refused well before the stream is all sent: nothing piles up.
    if (k.repeat > (64u << 20)) {
      EXPECT_LT(s.sent, 32u << 20);
    }
    EXPECT_EQ(http(svc.port(), {"GET", "/getInfo", "", {}}).status, 200u);
  }
}

// Only "chunked" alone frames a body: anything else is a 400 that closes
// the connection, so the body is never read as a second request.
TEST(Hostile, TransferCodingsOtherThanChunkedAloneAreRefused) {
  ServiceRunner svc(test_config());
  const std::string smuggled = "GET /getInfo HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string version, codings;
  };
  const std::vector<Case> cases = {{"1.1", "xchunked"},
                                   {"1.1", "chunked, identity"},
                                   {"1.1", "identity"},
                                   {"1.1", "gzip, chunked"},
                                   {"1.0", "chunked"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version + " " + k.codings);
    const std::string req = "POST /chat/setTokenCookie HTTP/" + k.version + "\r\nHost: x\r\nOrigin: " + kPage +
                            "\r\nTransfer-Encoding: " + k.codings + "\r\n\r\n" + smuggled;
    const RawResult r = raw_exchange(svc.port(), req, 5s);
    EXPECT_EQ(status_line(r.data), "HTTP/1.1 400 Bad Request") << r.data;
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(has_grant(r.data));
    EXPECT_EQ(r.data.find("HTTP/1.1 200"), std::string::npos) << r.data;
    EXPECT_EQ(r.data.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << r.data;
  }
  // Chunked alone still works.
  const RawResult ok = raw_exchange(
      svc.port(),
      "POST /chat/delTokenCookie HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
      5s);
  EXPECT_EQ(status_line(ok.data), "HTTP/1.1 200 OK") << ok.data;
}

// Absolute-form targets are routed by their path; HTTP/1.1 needs exactly one
// Host; one Origin names the page, two name nobody.
TEST(Hostile, RequestTargetsHostAndOrigin) {
  ServiceRunner svc(test_config());
  struct Case {
    std::string name, request, status;
    bool grant;
  };
  const std::vector<Case> cases = {
      {"absolute-form", "GET http://127.0.0.1:1/getInfo HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 200 OK",
       false},
      {"absolute-form with a query", "GET HTTP://x/getInfo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"absolute-form to an unknown path", "GET http://x/nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found",
       false},
      {"asterisk-form", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"no Host", "GET /getInfo HTTP/1.1\r\nOrigin: " + kPage + "\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"two Host fields", "GET /getInfo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"two Origin fields",
       "GET /getInfo HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage + "\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"HTTP/1.0 without Host", "GET /getInfo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const RawResult r = raw_exchange(svc.port(), k.request, 5s);
    EXPECT_EQ(status_line(r.data), k.status) << r.data;
    EXPECT_EQ(has_grant(r.data), k.grant) << r.data;
  }
}

// The page must be able to read every refusal: each carries its grant.
TEST(Hostile, RefusalsCarryTheGrantForThePage) {
  Config c = test_config();
  ServiceRunner svc(c);
  struct Case {
    std::string name, request, status, words;
  };
  const std::vector<Case> cases = {
      {"a prompt whose Content-Length is over the limit",
       "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage +
           "\r\nContent-Length: " + std::to_string(c.max_body_bytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "请求内容过大。"},
      {"an upload whose Content-Length is over the limit",
       "POST /chat/uploadFile HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage +
           "\r\nContent-Length: " + std::to_string(c.max_upload_bytes + 1024 * 1024) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "请求内容过大。"},
      {"a chunked prompt over the limit",
       "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "FFFFFFFF\r\n",
       "HTTP/1.1 413 Payload Too Large", "请求内容过大。"},
      {"a malformed chunk",
       "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", "请求格式错误。"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const RawResult r = raw_exchange(svc.port(), k.request, 5s);
    EXPECT_EQ(status_line(r.data), k.status) << r.data;
    EXPECT_TRUE(has_grant(r.data)) << r.data;
    EXPECT_NE(r.data.find(k.words), std::string::npos) << r.data;
  }
}

// A handler that throws, or a handler of an I/O thread's loop that throws,
// ends that request only: its client gets a 500 in words, and every thread
// goes on serving.
TEST(Hostile, AFailingHandlerEndsOnlyItsOwnRequest) {
  Config c = test_config();
  ServiceRunner svc(c);
  svc.set_test_hook([](const std::string& fault, const net::any_io_executor& ex) {
    if (fault == "handler") throw std::runtime_error("handler made to fail");
    if (fault == "loop") net::post(ex, [] { throw std::runtime_error("loop handler made to fail"); });
  });
  const RawResult failed = raw_exchange(
      svc.port(), "GET /getInfo HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage + "\r\nX-Test-Fault: handler\r\n\r\n", 5s);
  EXPECT_EQ(status_line(failed.data), "HTTP/1.1 500 Internal Server Error") << failed.data;
  EXPECT_NE(failed.data.find("服务内部错误。"), std::string::npos);
  EXPECT_TRUE(has_grant(failed.data));
  // One per thread and more: connections take the threads in turn.
  for (unsigned i = 0; i < 2 * c.threads; ++i) {
    const RawResult r = raw_exchange(
        svc.port(), "GET /getInfo HTTP/1.1\r\nHost: x\r\nX-Test-Fault: loop\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(status_line(r.data), "HTTP/1.1 200 OK") << i;
  }
  for (unsigned i = 0; i < 2 * c.threads; ++i) {
    EXPECT_EQ(http(svc.port(), {"GET", "/getInfo", "", {}}).status, 200u) << i;
  }
}

std::string run_openssl(const std::vector<std::string>& args_in) {
  std::vector<std::string> args = args_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "spawn failed";
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "" : "openssl failed";
}

// Until its handshake is done a TLS connection has sent nothing: silent
// connections holding every slot give theirs up to a TLS client, and each
// has the header timeout to finish its handshake.
TEST(Hostile, SilentConnectionsDoNotShutOutTlsClients) {
  const std::string cert = testing::TempDir() + "marlin-hostile-cert.pem";
  const std::string key = testing::TempDir() + "marlin-hostile-key.pem";
  ASSERT_EQ(run_openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                         "-days", "1", "-subj", "/CN=127.0.0.1"}),
            "");
  Config c = test_config();
  c.tls_certificate = cert;
  c.tls_private_key = key;
  c.max_connections = 8;
  c.header_timeout_seconds = 2;
  c.idle_timeout_seconds = 30;
  ServiceRunner svc(c);
  std::vector<int> silent;
  for (std::size_t i = 0; i < c.max_connections; ++i) silent.push_back(open_fd(svc.port()));
  ASSERT_TRUE(wait_until([&] { return svc.open_connections() == c.max_connections; }, 5s));
  std::this_thread::sleep_for(700ms);  // past the moment a new connection is spared

  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    s.set_verify_mode(net::ssl::verify_peer);
    beast::get_lowest_layer(s).connect({net::ip::make_address("127.0.0.1"), svc.port()});
    beast::get_lowest_layer(s).expires_after(5s);
    beast::error_code ec;
    s.handshake(net::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/getInfo", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req, ec);
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
  }
  for (int fd : silent) ::close(fd);

  // A connection that never begins its handshake is closed at the header timeout.
  const int lone = open_fd(svc.port());
  pollfd p{lone, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 8000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(lone, &byte, 1, 0), 0);
  ::close(lone);
}

// Past the cap every complete request still gets an answer: its reply, or a
// 503 in words that the page may read; none is closed unanswered.
TEST(Hostile, EveryCompleteRequestIsAnsweredPastTheCap) {
  constexpr std::size_t kClients = 400;
  if (!descriptors_for(2 * kClients + 256)) GTEST_SKIP() << "too few file descriptors allowed";
  Config c = test_config();
  c.max_connections = 16;
  ServiceRunner svc(c);
  const std::vector<std::string> requests(kClients, prompt_request("4m"));
  const auto got = all_at_once(svc.port(), requests, 60s);
  std::size_t served = 0, busy = 0;
  std::size_t empty = 0;
  for (const auto& g : got) empty += g.empty();
  EXPECT_EQ(empty, 0u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string line = status_line(got[i]);
    if (line == "HTTP/1.1 200 OK") {
      ++served;
      continue;
    }
    ASSERT_EQ(line, "HTTP/1.1 503 Service Unavailable") << "client " << i << ": " << got[i].substr(0, 200);
    EXPECT_TRUE(has_grant(got[i])) << got[i];
    EXPECT_NE(got[i].find("服务繁忙，请稍后再试。"), std::string::npos);
    ++busy;
  }
  EXPECT_GE(served, c.max_connections);
  EXPECT_EQ(served + busy, kClients);
}

// Connections that have sent nothing and were only just opened are spared
// for a moment, but a client turned away whose request is in does not take
// "no" from them: once they are no longer new, one gives its slot up to it.
// So silent clients that reconnect at once cannot keep every slot new and
// every newcomer out.
TEST(Hostile, ARequestInHandOutlastsSilentConnectionsJustOpened) {
  Config c = test_config();
  c.max_connections = 4;
  ServiceRunner svc(c);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> silent;
    for (std::size_t i = 0; i < c.max_connections; ++i) silent.push_back(open_fd(svc.port()));
    const RawResult r = raw_exchange(
        svc.port(), "GET /getInfo HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage + "\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(status_line(r.data), "HTTP/1.1 200 OK") << r.data.substr(0, 300);
    EXPECT_TRUE(has_grant(r.data));
    // One silent connection gave its slot up; the others still hold theirs.
    const auto closed = [&] {
      std::size_t n = 0;
      for (int fd : silent) {
        char byte = 0;
        n += ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
      }
      return n;
    };
    EXPECT_TRUE(wait_until([&] { return closed() >= 1; }, 2s));
    EXPECT_EQ(closed(), 1u);
    for (int fd : silent) ::close(fd);
    EXPECT_TRUE(wait_until([&] { return svc.open_connections() == 0; }, 5s)) << svc.open_connections();
  }
}

// Slow bodies and calls waiting on an upstream each hold at most their
// share of the slots: the offline model and /getInfo are still served.
TEST(Hostile, SlowBodiesAndStalledUpstreamsLeaveRoomForTheRest) {
  FakeUpstream never([](const UpstreamSeen&, Responder& r) { r.wait_closed(30s); });
  Config c = test_config();
  c.max_connections = 16;
  c.models["3"] = {ProviderKind::openai, never.base_url(), "sk-test", "gpt-test"};
  ServiceRunner svc(c);
  for (const std::string kind : {"slow bodies", "stalled upstream"}) {
    SCOPED_TRACE(kind);
    std::vector<int> held;
    for (std::size_t i = 0; i < c.max_connections + 4; ++i) {
      const int fd = open_fd(svc.port());
      const std::string req = kind == "slow bodies"
                                  ? "POST /chat/sendChat HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nq="
                                  : prompt_request("3");
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);  // every one of them has begun
    const RawResult info = raw_exchange(svc.port(), kGetInfo, 5s);
    EXPECT_EQ(status_line(info.data), "HTTP/1.1 200 OK") << info.data.substr(0, 200);
    const RawResult offline = raw_exchange(svc.port(), prompt_request("4m"), 10s);
    EXPECT_EQ(status_line(offline.data), "HTTP/1.1 200 OK") << offline.data.substr(0, 200);
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(wait_until([&] { return svc.open_connections() == 0; }, 10s)) << svc.open_connections();
  }
}

// Bodies in flight across the service stay within their memory budget: a
// body that would go over it is refused with a 503 the page can read.
TEST(Hostile, BodiesInFlightStayWithinTheMemoryBudget) {
  Config c = test_config();
  c.max_body_memory_bytes = 300000;
  ServiceRunner svc(c);
  const std::string body = "q=" + std::string(199998, 'a');
  const std::string head = "POST /chat/setTokenCookie HTTP/1.1\r\nHost: x\r\nOrigin: " + kPage +
                           "\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n";
  const int first = open_fd(svc.port());
  const std::string begun = head + body.substr(0, 1000);
  ::send(first, begun.data(), begun.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(200ms);
  const RawResult second = raw_exchange(svc.port(), head + body, 5s);
  EXPECT_EQ(status_line(second.data), "HTTP/1.1 503 Service Unavailable") << second.data.substr(0, 200);
  EXPECT_TRUE(has_grant(second.data));
  EXPECT_NE(second.data.find("服务繁忙，请稍后再试。"), std::string::npos);
  // The first goes on and is answered; its share then comes back.
  const std::string rest = body.substr(1000);
  ::send(first, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  pollfd p{first, POLLIN, 0};
  while (answer.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(first, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(first);
  EXPECT_NE(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
  EXPECT_FALSE(status_line(answer).empty());
  const RawResult third = raw_exchange(svc.port(), head + body, 5s);
  EXPECT_NE(status_line(third.data), "HTTP/1.1 503 Service Unavailable") << third.data.substr(0, 200);
}

}  // namespace
}  // namespace marlin::test
