#pragma once
#include "routes/app.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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

// Connections that hold a slot without a request under way: idle
// keep-alives and those still sending their header block. When slots run
// short the oldest of them is closed, so that held connections cannot lock
// out a new client. Shared by the I/O threads.
class IdleConnections {
 public:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;  // run on the connection's own executor
    std::shared_ptr<bool> alive;  // cleared there when the entry is left
  };
  std::uint64_t enter(Entry e) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_++;
    entries_.emplace(id, std::move(e));
    return id;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // Closes the oldest; false when there is none.
  bool close_oldest() {
    Entry e;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) return false;
      e = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
    }
    boost::asio::post(e.executor, [e] {
      if (*e.alive) e.close();
    });
    return true;
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // ids grow: the first is the oldest
};

struct ServerContext {
  App& app;
  WsHub& hub;
  Slots& slots;
  IdleConnections& idle;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP (loopback only)
};

// Serves one accepted connection until it closes: HTTP/1.1 requests one
// after another, a streamed chat reply, or a /wss WebSocket.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& ctx);

}  // namespace marlin
