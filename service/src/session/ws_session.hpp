#pragma once
// The /wss WebSocket: the upgrade of its HTTP request, the socket's read and
// write loops, and its place in the hub that tells each page the count.
#include "routes/app.hpp"
#include "session/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string_view>

namespace marlin {

// Whether a request to this path asks to become the socket.
bool wants_websocket(const HttpRequest& req, std::string_view path);

// Answers the upgrade and serves the socket until it closes. The connection
// already holds its socket slot (Slots::upgrade); giving it back is the
// caller's, once this returns.
boost::asio::awaitable<void> run_websocket(boost::beast::tcp_stream stream, const HttpRequest& req, ServerContext& ctx);
boost::asio::awaitable<void> run_websocket(boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                                           const HttpRequest& req, ServerContext& ctx);

}  // namespace marlin
