// The /wss WebSocket of one connection: accepted from its upgrade request,
// read until it closes, written to whenever the hub has a newer count.
#include "session/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace marlin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto use = net::as_tuple(net::use_awaitable);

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
net::awaitable<void> serve_socket(Stream stream, const HttpRequest& req, ServerContext& ctx) {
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

}  // namespace

bool wants_websocket(const HttpRequest& req, std::string_view path) {
  return App::takes_websocket(path) && websocket::is_upgrade(req);
}

net::awaitable<void> run_websocket(beast::tcp_stream stream, const HttpRequest& req, ServerContext& ctx) {
  return serve_socket(std::move(stream), req, ctx);
}

net::awaitable<void> run_websocket(beast::ssl_stream<beast::tcp_stream> stream, const HttpRequest& req,
                                   ServerContext& ctx) {
  return serve_socket(std::move(stream), req, ctx);
}

}  // namespace marlin
