/*
 * Runs the service in-process on loopback and gives tests blocking clients plus a scripted fake
 * upstream. ServiceRunner builds a Server on its own io_context, starts it and runs that context
 * on one thread. Its destructor stops the server, stops the context and joins that thread. http
 * sends one request on a fresh connection and reads the body in separate pieces, so tests can see
 * streaming, while raw_exchange writes arbitrary bytes and reads until close or a deadline.
 * FakeUpstream accepts on its own thread and gives each connection a worker that parses the
 * request, records it under mu_ and hands a Responder to the test's script.
 */
#include "harness.hpp"

#include "listener/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <future>
#include <poll.h>
#include <stdexcept>

namespace marlin::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
using tcp = net::ip::tcp;

Config test_config() {
  Config c = default_config();
  // Port 0 asks for any free port; the real one is read back from the Server after it is built.
  c.port = 0;
  c.offline_interval_ms = 1;
  c.offline_chunk_bytes = 7;
  c.threads = 4;  // several, as the service runs, so connections share no thread
  return c;
}

struct ServiceRunner::Impl {
  std::unique_ptr<Server> server;
};

ServiceRunner::ServiceRunner(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<Server>(io_, std::move(config));
  // Read once, before any thread runs, so port() needs no locking.
  port_ = impl_->server->port();
  impl_->server->start();
  // As the service runs: one thread accepts, the server's own threads
  // (config.threads of them) serve the connections.
  threads_.emplace_back([this] { io_.run(); });
}

// The server is stopped first, then the context so run() returns, and the Server is destroyed only
// after the join, because handlers on that thread may still use it until then.
ServiceRunner::~ServiceRunner() {
  impl_->server->stop();
  io_.stop();
  for (auto& t : threads_) t.join();
  impl_->server.reset();
}

std::size_t ServiceRunner::open_connections() const { return impl_->server->open_connections(); }
std::size_t ServiceRunner::open_websockets() const { return impl_->server->open_websockets(); }

void ServiceRunner::set_test_hook(
    std::function<void(const std::string& header_value, const boost::asio::any_io_executor&)> hook) {
  // Given the request's X-Test-Fault header.
  impl_->server->set_test_hook(
      [hook = std::move(hook)](const HttpRequest& req, const boost::asio::any_io_executor& ex) {
        // The hook sees only this header's text and the executor, so tests need not deal with the
        // request type.
        hook(std::string(req["X-Test-Fault"]), ex);
      });
}

std::string Response::header(const std::string& name) const {
  // The lookup is exact, and http() stores names in lower case, so callers must pass lower-case
  // names; a missing header gives an empty string.
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {
std::string lower(std::string s) {
  // Each char goes through unsigned char because passing a negative char to tolower is undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

tcp::socket connect_to(net::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  // This connects to IPv4 loopback only, and the throwing overload of connect turns a refused
  // connection into an exception.
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return s;
}
}  // namespace

Response http(std::uint16_t port, const RequestParts& parts) {
  net::io_context io;
  tcp::socket s = connect_to(io, port);
  // The 11 is HTTP/1.1.
  bh::request<bh::string_body> req{bh::string_to_verb(parts.method), parts.target, 11};
  req.set(bh::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : parts.headers) req.set(k, v);
  req.body() = parts.body;
  // prepare_payload adds the length headers, so a bodiless GET goes out without a Content-Length:
  // 0 line.
  if (parts.method != "GET" || !parts.body.empty()) req.prepare_payload();
  bh::write(s, req);

  beast::flat_buffer buffer;
  // A buffer_body parser with no size limit lets the body be read into a reused buffer of any
  // total size, and read_header first fills status and headers before any body arrives.
  bh::response_parser<bh::buffer_body> p;
  p.body_limit(boost::none);
  bh::read_header(s, buffer, p);
  Response r;
  r.status = p.get().result_int();
  for (const auto& f : p.get()) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
  std::array<char, 64 * 1024> chunk{};
  while (!p.is_done()) {
    // Each pass points the body at the whole 64 KiB chunk again; read_some then lowers size to the
    // space left unused.
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    beast::error_code ec;
    bh::read_some(s, buffer, p, ec);
    // need_buffer only means the chunk was filled and more body follows. Any other error throws,
    // such as the connection ending before the body is complete.
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) throw beast::system_error(ec);
    // If read_some wrote 1000 bytes, size fell from 65536 to 64536, so got is 1000. A piece can
    // still join several server writes that arrived together.
    const std::size_t got = chunk.size() - p.get().body().size;
    if (got > 0) {
      r.pieces.emplace_back(chunk.data(), got);
      r.body.append(chunk.data(), got);
    }
  }
  return r;
}

std::string chat_body(const std::string& q, const std::string& model, const std::string& chat_msg,
                      const std::string& token, const std::string& img, const std::string& file) {
  // All six fields are always present as strings, and empty arguments become empty strings rather
  // than being left out.
  boost::json::object o;
  o["q"] = q;
  o["imgBase"] = img;
  o["model"] = model;
  o["token"] = token;
  o["fileContent"] = file;
  o["chatMsg"] = chat_msg;
  return boost::json::serialize(o);
}

Response send_chat(std::uint16_t port, const std::string& body) {
  // The body is sent exactly as given, with a fixed X-Request-ID of test-client.
  return http(port, {"POST",
                     "/chat/sendChat",
                     body,
                     {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Request-ID", "test-client"}}});
}

RawResult raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  net::io_context io;
  tcp::socket s = connect_to(io, port);
  boost::system::error_code ec;
  // Write errors are ignored, so a reply sent by a server that closes early is still read.
  if (!bytes.empty()) net::write(s, net::buffer(bytes), ec);
  RawResult out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> buf{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{s.native_handle(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms, because a zero timeout would return at once and a negative one
    // would make poll wait forever. A timeout or poll failure ends the loop with closed left
    // false.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) break;
    // read_some still reports the bytes read before any error. For example, 200 bytes followed by
    // a close arrive as one read of 200 and then a read of 0 with EOF, which sets closed.
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    out.data.append(buf.data(), n);
    if (ec) {
      out.closed = true;
      break;
    }
  }
  return out;
}

std::pair<std::string, std::string> multipart_file(const std::string& field, const std::string& filename,
                                                   const std::string& data) {
  // The boundary is fixed, so data must not contain a line starting with --boundary.
  const std::string boundary = "----MarlinTestBoundary7MA4YWxk";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                     filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary +
                     "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

std::string tiny_pdf(const std::string& text) {
  // The text goes into a PDF literal string without escaping, so it should hold no parentheses or
  // backslashes.
  const std::string content = "BT /F1 18 Tf 20 80 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each offset is taken before its object is appended, and objects are numbered i+1, so
    // references such as 2 0 R name the second entry.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table has one more entry than there are objects, because entry 0 is the head of the free
  // list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation, a space,
    // n, a space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  // startxref gives the byte offset of the xref keyword recorded above.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// ---- fake upstream ------------------------------------------------------------

void Responder::head(unsigned status, const std::string& content_type) {
  // The reason phrase is arbitrary. Write errors are ignored here and in the other writers, so a
  // script keeps running after the service hangs up.
  const std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  net::write(socket_, net::buffer(h), ec);
}

void Responder::chunk(const std::string& bytes) {
  char size[32];
  // The size is in hex. An empty string writes 0 and so ends the body early, just as end() does.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  boost::system::error_code ec;
  net::write(socket_, net::buffer(std::string(size) + bytes + "\r\n"), ec);
}

void Responder::end() {
  boost::system::error_code ec;
  // This writes the terminating zero-size chunk with no trailers.
  net::write(socket_, net::buffer(std::string("0\r\n\r\n")), ec);
}

void Responder::whole(unsigned status, const std::string& content_type, const std::string& body) {
  const std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  boost::system::error_code ec;
  net::write(socket_, net::buffer(h), ec);
}

void Responder::pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool Responder::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> buf{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    // The socket is polled in 50 ms slices, so the wait can run up to 50 ms past the timeout. Any
    // data read is thrown away, and only a read error such as EOF or a reset counts as closed.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    boost::system::error_code ec;
    socket_.read_some(net::buffer(buf), ec);
    if (ec) return true;
  }
  return false;
}

FakeUpstream::FakeUpstream(Script script) : acceptor_(io_), script_(std::move(script)) {
  // It binds an ephemeral loopback port. The accepting thread starts last, after port_ is set,
  // because serve uses the acceptor.
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { serve(); });
}

FakeUpstream::~FakeUpstream() {
  {
    // stopping_ is set under the lock before the poke, so serve sees it as soon as the poke's
    // accept returns and drops that connection.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  boost::system::error_code ec;
  // Wake the blocking accept with a connection of our own.
  tcp::socket poke(io_);
  // A failed poke is ignored. The workers are joined only after the accepting thread, because that
  // thread alone appends to workers_. A script that never returns would block this destructor.
  poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  acceptor_thread_.join();
  for (auto& w : workers_) w.join();
}

std::string FakeUpstream::base_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<UpstreamSeen> FakeUpstream::seen() const {
  std::lock_guard lock(mu_);
  // This returns a copy taken under the lock, so callers can read it while workers keep appending.
  return seen_;
}

bool FakeUpstream::saw_close() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakeUpstream::note_close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Notifying under the lock wakes any wait_for_close already waiting.
  cv_.notify_all();
}

bool FakeUpstream::wait_for_close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate makes a close noted before the wait began return true at once.
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void FakeUpstream::drop_bodies() {
  std::lock_guard lock(mu_);
  drop_bodies_ = true;
}

void FakeUpstream::serve() {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    {
      std::lock_guard lock(mu_);
      // stopping_ is checked after accept, so the destructor's own connection is never served.
      if (stopping_) return;
    }
    // A failed accept is simply retried.
    if (ec) continue;
    workers_.emplace_back([this, sock = std::move(s)]() mutable {
      beast::flat_buffer buffer;
      bh::request_parser<bh::string_body> parser;
      parser.body_limit(boost::none);
      beast::error_code rec;
      // A request that fails to parse or is cut off is dropped without being recorded or scripted.
      bh::read(sock, buffer, parser, rec);
      if (rec) return;
      auto& req = parser.get();
      UpstreamSeen seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      for (const auto& f : req) seen.headers[lower(std::string(f.name_string()))] = std::string(f.value());
      // The size is taken before any dropping, so seen() still reports it when bodies are
      // discarded.
      seen.body_size = req.body().size();
      {
        std::lock_guard lock(mu_);
        if (drop_bodies_) {
          // Clearing the body and shrinking the read buffer frees that memory before the script
          // runs.
          req.body() = std::string();
          buffer.shrink_to_fit();
        } else seen.body = req.body();
        seen_.push_back(seen);
      }
      Responder r(sock);
      script_(seen, r);
      boost::system::error_code ignored;
      // Shutdown after the script signals end of stream to the service even when the script wrote
      // no body end.
      sock.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
}

}  // namespace marlin::test
