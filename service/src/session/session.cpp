#include "session/session.hpp"
#include "common/text.hpp"

#include "common/release.hpp"
#include "session/cors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <tuple>

namespace marlin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto use = net::as_tuple(net::use_awaitable);

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// ---- WebSocket peer -----------------------------------------------------------

template <class Stream>
class WsConnection final : public WsPeer, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  explicit WsConnection(Stream&& s) : ws_(std::move(s)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Called from any thread: the work happens on the socket's own strand.
  void send(std::string message) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      // Only the newest count matters: a message still waiting is replaced.
      self->pending_ = std::move(m);
      if (!self->writing_) {
        self->writing_ = true;
        net::co_spawn(self->ws_.get_executor(), drain(self), net::detached);
      }
    });
  }

  void close() { closed_ = true; }

 private:
  static net::awaitable<void> drain(std::shared_ptr<WsConnection> self) {
    while (self->pending_ && !self->closed_) {
      std::string m = std::move(*self->pending_);
      self->pending_.reset();
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(net::buffer(m), use);
      if (ec) {
        self->closed_ = true;
        break;
      }
    }
    self->writing_ = false;
  }

  websocket::stream<Stream> ws_;
  std::optional<std::string> pending_;
  bool writing_ = false;
  bool closed_ = false;
};

template <class Stream>
net::awaitable<void> run_websocket(Stream stream, const HttpRequest& req, ServerContext& ctx) {
  beast::get_lowest_layer(stream).expires_never();
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream));
  auto& ws = conn->ws();
  // Pinged at half the timeout; a socket silent for all of it is closed.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = std::chrono::seconds(ctx.app.config().websocket_timeout_seconds);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(4096);  // the page sends nothing
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "marlin-service"); }));
  auto [aec] = co_await ws.async_accept(req, use);
  if (aec) co_return;
  ctx.hub.join(conn);
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await ws.async_read(buffer, use);
    if (ec) break;
    buffer.consume(buffer.size());
  }
  conn->close();
  ctx.hub.leave(conn);
}

// ---- streamed reply -------------------------------------------------------------

struct StreamState {
  CancelSignal cancel;
  bool finished = false;
};

// Notices a client that goes away while its reply streams: the browser's
// abort closes the connection, and the upstream request is cancelled.
net::awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<StreamState> state) {
  while (true) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use);
    if (state->finished) co_return;  // the socket may be gone: touch nothing
    if (ec) {
      state->cancel.cancel();
      co_return;
    }
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      state->cancel.cancel();
      co_return;
    }
    if (n > 0) co_return;  // bytes from the client: leave them; writes will tell
  }
}

// Writes the reply body as it is produced: as chunks to HTTP/1.1 clients,
// close-delimited to HTTP/1.0 ones, which cannot read chunks.
template <class Stream>
class BodySink final : public ReplySink {
 public:
  BodySink(Stream& s, CancelSignal& c, std::chrono::seconds timeout, bool chunked)
      : stream_(s), cancel_(c), timeout_(timeout), chunked_(chunked) {}

  net::awaitable<void> write(std::string_view piece) override {
    if (piece.empty() || cancel_.cancelled()) co_return;  // an empty chunk would end the body
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    const net::const_buffer data(piece.data(), piece.size());
    boost::system::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, http::make_chunk(data), use);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, data, use);
    }
    if (ec) cancel_.cancel();
  }

  net::awaitable<void> finish() {
    if (!chunked_ || cancel_.cancelled()) co_return;
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    co_await net::async_write(stream_, http::make_chunk_last(), use);
  }

 private:
  Stream& stream_;
  CancelSignal& cancel_;
  std::chrono::seconds timeout_;
  bool chunked_;
};

template <class Stream>
net::awaitable<void> write_stream(Stream& stream, StreamReply& reply, unsigned version, std::string_view origin,
                                  ServerContext& ctx) {
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::server, "marlin-service");
  head.set(http::field::content_type, reply.content_type);
  head.set(http::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  if (!origin.empty()) add_cors_grant(head, origin);
  head.chunked(chunked);
  head.keep_alive(false);
  const std::chrono::seconds timeout(ctx.app.config().idle_timeout_seconds);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(timeout);
  http::response_serializer<http::empty_body> sr{head};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use);
  if (hec) co_return;

  auto state = std::make_shared<StreamState>();
  net::co_spawn(co_await net::this_coro::executor, watch_client(tcp_layer.socket(), state), net::detached);
  BodySink<Stream> sink(stream, state->cancel, timeout, chunked);
  bool failed = false;
  try {
    co_await reply.produce(sink, state->cancel);
  } catch (const std::exception& e) {
    std::cerr << "reply failed: " << text::log_value(e.what()) << std::endl;
    failed = true;
  }
  if (failed && !state->cancel.cancelled() && reply.failure_text) co_await sink.write("\n\n出错了：服务内部错误。");
  state->finished = true;
  boost::system::error_code ignored;
  tcp_layer.socket().cancel(ignored);  // ends the watcher
  co_await sink.finish();
}

// ---- HTTP ---------------------------------------------------------------------------

HttpResponse plain_error(unsigned status, std::string_view text) {
  auto res = text_reply(status, text);
  res.keep_alive(false);
  return res;
}

template <class Stream>
net::awaitable<void> serve_http(Stream stream, ServerContext& ctx) {
  const Config& cfg = ctx.app.config();
  auto& tcp_layer = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  const std::size_t largest_body = std::max(ctx.app.body_limit("/chat/uploadFile"), cfg.max_body_bytes);

  auto send = [&](HttpResponse res, std::string_view origin) -> net::awaitable<bool> {
    res.set(http::field::server, "marlin-service");
    res.set("X-Content-Type-Options", "nosniff");
    if (!origin.empty()) add_cors_grant(res, origin);
    tcp_layer.expires_after(std::chrono::seconds(cfg.idle_timeout_seconds));
    const bool keep = res.keep_alive();
    auto [ec, n] = co_await http::async_write(stream, res, use);
    co_return !ec && keep;
  };

  // After refusing a request whose body is still coming, read a little of
  // it before closing so the client sees the answer instead of a reset.
  bool drain_before_close = false;
  bool first_request = true;

  // A timed-out read of a request in progress is answered with a 408, so
  // its deadline cancels the read instead of closing the stream.
  net::steady_timer deadline(co_await net::this_coro::executor);
  bool timed_out = false;
  auto arm = [&](std::chrono::steady_clock::time_point when) {
    timed_out = false;
    tcp_layer.expires_never();
    deadline.expires_at(when);
    deadline.async_wait([&timed_out, &tcp_layer](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      tcp_layer.cancel();
    });
  };

  // While waiting for a request and reading its header block, this
  // connection may be closed to free its slot for a newer one.
  auto alive = std::make_shared<bool>(false);
  bool evicted = false;
  std::optional<std::uint64_t> idle_id;
  const auto executor = co_await net::this_coro::executor;
  auto mark_idle = [&] {
    alive = std::make_shared<bool>(true);
    idle_id = ctx.idle.enter({executor,
                              [&evicted, &tcp_layer] {
                                evicted = true;
                                tcp_layer.cancel();
                              },
                              alive});
  };
  auto unmark_idle = [&] {
    if (!idle_id) return;
    ctx.idle.leave(*idle_id);
    *alive = false;
    idle_id.reset();
  };
  struct Unmark {
    std::function<void()> f;
    ~Unmark() { f(); }
  } unmark_at_exit{unmark_idle};

  while (true) {
    mark_idle();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(cfg.max_header_bytes));
    parser.body_limit(largest_body);
    // Waiting for a request: a kept-alive connection may idle; once a
    // request has begun, its whole header block must come within the
    // header timeout, however slowly it trickles.
    if (buffer.size() == 0) {
      const int wait = first_request ? std::min(cfg.header_timeout_seconds, cfg.idle_timeout_seconds)
                                     : cfg.idle_timeout_seconds;
      tcp_layer.expires_after(std::chrono::seconds(wait));
      auto [fec, fn] = co_await stream.async_read_some(buffer.prepare(4096), use);
      buffer.commit(fn);
      if (fec || evicted) break;
    }
    first_request = false;
    arm(std::chrono::steady_clock::now() + std::chrono::seconds(cfg.header_timeout_seconds));
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use);
    deadline.cancel();
    unmark_idle();
    if (evicted) break;
    if (timed_out) {
      co_await send(plain_error(408, "请求头发送超时。"), {});
      break;
    }
    if (hec == http::error::header_limit) {
      co_await send(plain_error(431, "请求头过大。"), {});
      drain_before_close = true;
      break;
    }
    if (hec == http::error::body_limit) {
      co_await send(plain_error(413, "请求内容过大。"), {});
      drain_before_close = true;
      break;
    }
    if (hec == http::error::end_of_stream || hec == beast::error::timeout || hec == net::error::eof ||
        hec == net::error::connection_reset || hec == net::error::operation_aborted) {
      break;
    }
    if (hec) {
      if (buffer.size() > 0 || hn > 0) co_await send(plain_error(400, "请求格式错误。"), {});
      break;
    }

    auto& head = parser.get();
    const std::string path(path_of(head.target()));
    const std::string origin(head[http::field::origin]);
    const OriginVerdict verdict = check_origin(cfg.cors_origins, origin);
    std::string granted;
    if (verdict == OriginVerdict::allowed) granted = origin;

    // Content-Length is checked against the path's own limit here, before
    // any of the body is read; chunked bodies against the parser's limit.
    const std::size_t limit = ctx.app.body_limit(path);
    if (const auto len = parser.content_length(); len && *len > limit) {
      co_await send(plain_error(413, "请求内容过大。"), granted);
      drain_before_close = true;
      break;
    }
    parser.body_limit(limit);
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), use);
      if (cec) break;
    }
    // The body must keep a minimum rate after a grace of the header
    // timeout, so a trickle cannot hold a slot for the whole request timeout.
    const auto body_start = std::chrono::steady_clock::now();
    const auto hard_end = body_start + std::chrono::seconds(cfg.request_timeout_seconds);
    std::uint64_t received = 0;
    beast::error_code bec;
    while (!parser.is_done()) {
      auto end = hard_end;
      if (cfg.min_body_bytes_per_second > 0) {
        end = std::min(end, body_start + std::chrono::seconds(cfg.header_timeout_seconds) +
                                std::chrono::milliseconds(received * 1000 / cfg.min_body_bytes_per_second));
      }
      arm(end);
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use);
      deadline.cancel();
      received += n;
      if (ec) {
        bec = ec;
        break;
      }
    }
    if (timed_out) {
      co_await send(plain_error(408, "请求内容发送过慢，请重试。"), granted);
      break;
    }
    if (bec == http::error::body_limit) {
      co_await send(plain_error(413, "请求内容过大。"), granted);
      drain_before_close = true;
      break;
    }
    if (bec) {
      if (bec != beast::error::timeout && bec != http::error::end_of_stream) {
        co_await send(plain_error(400, "请求格式错误。"), granted);
      }
      break;
    }
    HttpRequest req = parser.release();

    if (verdict == OriginVerdict::refused) {
      // Pages of other sites get no grant and are not served.
      auto res = text_reply(403, "不允许来自该来源的请求。");
      res.keep_alive(req.keep_alive());
      if (!co_await send(std::move(res), {})) break;
      continue;
    }
    if (req.method() == http::verb::options && !App::knows_path(path)) {
      auto res = text_reply(404, "未找到该接口。");
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      if (!co_await send(std::move(res), granted)) break;
      continue;
    }
    if (req.method() == http::verb::options) {
      HttpResponse res{http::status::no_content, req.version()};
      if (!granted.empty()) add_preflight_grant(res, granted);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (!co_await send(std::move(res), {})) break;
      continue;
    }
    if (path == "/wss" && websocket::is_upgrade(req)) {
      if (!ctx.slots.upgrade()) {
        if (!co_await send(plain_error(503, "在线连接已满，请稍后再试。"), granted)) break;
        break;
      }
      co_await run_websocket(std::move(stream), req, ctx);
      ctx.slots.socket_closed();
      co_return;
    }

    Reply reply = co_await ctx.app.handle(req, path);
    if (auto* whole = std::get_if<HttpResponse>(&reply)) {
      whole->version(req.version());
      whole->keep_alive(req.keep_alive() && whole->keep_alive());
      if (!co_await send(std::move(*whole), granted)) break;
      continue;
    }
    const unsigned version = req.version();
    release(req);  // the body is parsed: a large prompt is not kept for the whole reply
    buffer.shrink_to_fit();
    co_await write_stream(stream, std::get<StreamReply>(reply), version, granted, ctx);
    break;  // a streamed reply ends its connection
  }
  boost::system::error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (drain_before_close) {
    tcp_layer.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink{};
    for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
      auto [ec, n] = co_await tcp_layer.async_read_some(net::buffer(sink), use);
      if (ec) break;
      total += n;
    }
  }
}

}  // namespace

net::awaitable<void> serve_connection(tcp::socket socket, ServerContext& ctx) {
  beast::tcp_stream tcp_layer(std::move(socket));
  if (ctx.tls == nullptr) {
    co_await serve_http(std::move(tcp_layer), ctx);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_layer), *ctx.tls);
  beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(ctx.app.config().idle_timeout_seconds));
  auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::server, use);
  if (ec) co_return;
  co_await serve_http(std::move(tls), ctx);
}

}  // namespace marlin
