#pragma once
// The listening socket: accepts connections up to the configured cap and
// hands each to a session.
#include "routes/app.hpp"
#include "session/session.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace marlin {

class Server {
 public:
  // Binds at once; throws std::runtime_error with a readable message.
  Server(boost::asio::io_context& io, Config config);

  std::uint16_t port() const { return port_; }
  std::string url() const;
  std::size_t open_connections() const { return slots_.http.load() + slots_.websockets.load(); }
  std::size_t open_websockets() const { return slots_.websockets.load(); }

  // Starts accepting on the io_context, which may run on many threads:
  // every connection gets a strand of its own.
  void start();
  void stop();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> refuse(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  std::unique_ptr<App> app_;
  WsHub hub_;
  Slots slots_;
  std::optional<boost::asio::ssl::context> tls_;
  ServerContext ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> refusing_{0};
};

}  // namespace marlin
