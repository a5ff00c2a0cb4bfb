#pragma once
// The listening socket: accepts connections up to the configured cap and
// hands each to a session.
#include "routes/app.hpp"
#include "session/session.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace marlin {

// Runs an event loop to its end; an exception from a handler is logged and
// the loop goes on.
void run_loop(boost::asio::io_context& io);

class Server {
 public:
  // Binds at once; throws std::runtime_error with a readable message.
  Server(boost::asio::io_context& io, Config config);

  std::uint16_t port() const { return port_; }
  std::string url() const;
  std::size_t open_connections() const { return slots_.http.load() + slots_.websockets.load(); }
  std::size_t open_websockets() const { return slots_.websockets.load(); }

  // Starts accepting on the given io_context and the connection threads.
  // Each connection lives wholly on one of those threads, each running an
  // event loop of its own: a stream's reads and writes never hop threads.
  void start();
  // Stops accepting, then stops and joins the connection threads.
  void stop();
  ~Server();

  // Tests only: a hook run before each request is handled.
  void set_test_hook(std::function<void(const HttpRequest&, const boost::asio::any_io_executor&)> hook) {
    ctx_.test_before_handle = std::move(hook);
  }

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& io_;
  std::unique_ptr<App> app_;
  WsHub hub_;
  Slots slots_;
  IdleConnections idle_;
  std::optional<boost::asio::ssl::context> tls_;
  ServerContext ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Last: their pending work refers to the members above.
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::size_t next_worker_ = 0;
  bool stopped_ = false;
};

}  // namespace marlin
