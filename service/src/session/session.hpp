#pragma once
#include "routes/app.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>

namespace marlin {

// Connection counts, shared by the I/O threads. HTTP requests and /wss
// sockets have allowances of their own: a page holds its socket for its
// whole life, so sockets must never starve requests.
struct Slots {
  std::atomic<std::size_t> http{0};
  std::atomic<std::size_t> websockets{0};
  std::size_t max_websockets = 0;

  // Moves an HTTP connection that upgrades over to the socket allowance.
  bool upgrade() {
    std::size_t now = websockets.load();
    do {
      if (now >= max_websockets) return false;
    } while (!websockets.compare_exchange_weak(now, now + 1));
    http.fetch_sub(1);
    return true;
  }
  // The socket closed: its connection leaves through the HTTP count.
  void socket_closed() {
    http.fetch_add(1);
    websockets.fetch_sub(1);
  }
};

struct ServerContext {
  App& app;
  WsHub& hub;
  Slots& slots;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP (loopback only)
};

// Serves one accepted connection until it closes: HTTP/1.1 requests one
// after another, a streamed chat reply, or a /wss WebSocket.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& ctx);

}  // namespace marlin
