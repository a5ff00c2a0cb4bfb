#pragma once
#include "common/limiter.hpp"
#include "routes/app.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>

namespace marlin {

// Connection counts, shared by the I/O threads. HTTP requests and /wss
// sockets have allowances of their own: a page holds its socket for its
// whole life, so sockets must never starve requests.
struct Slots {
  std::atomic<std::size_t> http{0};
  std::atomic<std::size_t> websockets{0};
  std::size_t max_websockets = 0;
  // Connections over the cap being told so in words, each after its header
  // block; past this many the listener waits before accepting more.
  std::atomic<std::size_t> refusing{0};
  std::size_t max_refusing = 0;
  // Bodies still arriving after their header: a quarter of the slots.
  std::unique_ptr<SlotShare> slow_bodies;
  std::unique_ptr<MemoryBudget> body_memory;

  void configure(const Config& c) {
    max_websockets = c.max_websockets;
    max_refusing = c.max_connections;
    slow_bodies = std::make_unique<SlotShare>(c.max_connections / 4);
    body_memory = std::make_unique<MemoryBudget>(c.max_body_memory_bytes);
  }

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

// Connections that hold a slot without a request to answer. When slots run
// short the oldest that has sent nothing (a new one, a TLS one until its
// handshake is done, an idle keep-alive) is closed, so that held
// connections cannot lock out a new client; one whose bytes already wait in
// the kernel is passed over, since it has sent a request. Only when there is
// none goes the oldest still sending its header block. Shared by the I/O
// threads.
class IdleConnections {
 public:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;  // run on the connection's own executor
    std::shared_ptr<bool> alive;  // cleared there when the entry is left
    int fd = -1;                  // checked for waiting bytes; -1: not checked
    bool begun = false;           // a header block is on its way
    // A new connection is spared for a moment: its request may be on its way.
    std::chrono::steady_clock::time_point spared_until{};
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
      // A connection leaves before its socket closes, so each fd here is open.
      std::lock_guard lock(mu_);
      auto it = entries_.begin();
      for (; it != entries_.end(); ++it) {
        int waiting = 0;
        if (it->second.begun || std::chrono::steady_clock::now() < it->second.spared_until) continue;
        if (it->second.fd < 0 || ::ioctl(it->second.fd, FIONREAD, &waiting) != 0 || waiting == 0) break;
      }
      if (it == entries_.end()) {
        it = std::find_if(entries_.begin(), entries_.end(), [](const auto& kv) { return kv.second.begun; });
      }
      if (it == entries_.end()) return false;
      e = std::move(it->second);
      entries_.erase(it);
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
  // Tests only: run before each request is handled, to make a handler fail.
  std::function<void(const HttpRequest&, const boost::asio::any_io_executor&)> test_before_handle;
};

// A connection accepted over the cap. It counts among those being refused
// until a slot comes free for it after all; then among the HTTP ones.
struct Refusal {
  bool took_slot = false;  // read and written on the connection's own executor
};

// Serves one accepted connection until it closes: HTTP/1.1 requests one
// after another, a streamed chat reply, or a /wss WebSocket.
// A refused one (over the cap) reads its header block and gets a 503 in
// words, unless a slot can be had for it by then.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& ctx,
                                              std::shared_ptr<Refusal> refusal = nullptr);

}  // namespace marlin
