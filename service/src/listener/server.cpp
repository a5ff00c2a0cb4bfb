#include "listener/server.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <iostream>

namespace marlin {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr auto use = net::as_tuple(net::use_awaitable);
// The online count goes out at most this often: soon enough for a person,
// and many pages opening at once cost one message each, not one per page.
constexpr std::chrono::milliseconds kCountInterval(100);
}  // namespace

Server::Server(net::io_context& io, Config config)
    : io_(io),
      app_(std::make_unique<App>(std::move(config))),
      hub_(net::make_strand(io), kCountInterval),
      ctx_{*app_, hub_, slots_, idle_, nullptr, {}},
      acceptor_(net::make_strand(io)) {
  slots_.configure(app_->config());
  const Config& c = app_->config();
  if (!c.tls_certificate.empty()) {
    tls_.emplace(net::ssl::context::tls_server);
    tls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(c.tls_certificate, ec);
    if (ec) throw std::runtime_error("cannot load TLS certificate " + c.tls_certificate + ": " + ec.message());
    tls_->use_private_key_file(c.tls_private_key, net::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load TLS private key " + c.tls_private_key + ": " + ec.message());
    ctx_.tls = &*tls_;
  } else if (!is_loopback_address(c.address)) {
    throw std::runtime_error("refusing to serve plain HTTP on " + c.address + ": configure TLS");
  }
  const tcp::endpoint ep(net::ip::make_address(c.address), c.port);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + c.address + " port " + std::to_string(c.port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  const unsigned n = c.threads != 0 ? c.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<net::io_context>(1));
    keep_running_.push_back(net::make_work_guard(*workers_.back()));
  }
}

Server::~Server() { stop(); }

std::string Server::url() const {
  const Config& c = app_->config();
  const std::string host = c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void Server::start() {
  for (auto& w : workers_) threads_.emplace_back([io = w.get()] { run_loop(*io); });
  net::co_spawn(acceptor_.get_executor(), accept_loop(), net::detached);
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  net::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  keep_running_.clear();
  for (auto& w : workers_) w->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void run_loop(net::io_context& io) {
  // What a handler throws ends that handler only: the loop goes on.
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error("event loop: ", text::log_value(e.what()));
    } catch (...) {
      log::error("event loop: unknown failure");
    }
  }
}

net::awaitable<void> Server::accept_loop() {
  while (acceptor_.is_open()) {
    // Every slot at work and as many being refused: further clients wait in
    // the listen queue, to be answered when there is room.
    while (slots_.refusing.load() >= slots_.max_refusing && slots_.http.load() >= app_->config().max_connections) {
      net::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(use);
      if (!acceptor_.is_open()) co_return;
    }
    // Each connection's socket, and everything it starts, lives on one
    // connection thread, taken in turn.
    net::io_context& home = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    // Accepted on the acceptor's own loop, then handed over: a pending accept
    // then never holds a socket of a connection loop, which may be gone first
    // when the service shuts down.
    auto [ec, accepted] = co_await acceptor_.async_accept(use);
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning.
      net::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(use);
      continue;
    }
    tcp::socket socket(home);
    {
      boost::system::error_code move_ec;
      const auto protocol = acceptor_.local_endpoint(move_ec).protocol();
      if (!move_ec) {
        const auto handle = accepted.release(move_ec);
        if (!move_ec) socket.assign(protocol, handle, move_ec);
        if (move_ec) ::close(handle);
      }
      if (move_ec) continue;
    }
    // Slots run short: the oldest connection that has sent nothing gives its
    // slot up; only when every slot is at work is a client refused, in words.
    if (slots_.http.load() >= app_->config().max_connections && !idle_.close_oldest()) {
      slots_.refusing.fetch_add(1);
      auto ex = socket.get_executor();
      auto refusal = std::make_shared<Refusal>();
      net::co_spawn(ex, serve_connection(std::move(socket), ctx_, refusal), [this, refusal](std::exception_ptr) {
        if (refusal->took_slot) {
          slots_.http.fetch_sub(1);
        } else {
          slots_.refusing.fetch_sub(1);
        }
      });
      continue;
    }
    // Replies stream in small pieces: no waiting for a full segment.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    slots_.http.fetch_add(1);
    auto conn_ex = socket.get_executor();
    net::co_spawn(conn_ex, serve_connection(std::move(socket), ctx_), [this](std::exception_ptr e) {
      slots_.http.fetch_sub(1);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::error("connection: ", text::log_value(ex.what()));
        }
      }
    });
  }
}

}  // namespace marlin
