#pragma once
#include "routes/app.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace marlin {

struct ServerContext {
  App& app;
  WsHub& hub;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP (loopback only)
};

// Serves one accepted connection until it closes: HTTP/1.1 requests one
// after another, a streamed chat reply, or a /wss WebSocket.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& ctx);

}  // namespace marlin
