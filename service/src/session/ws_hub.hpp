#pragma once
// Keeps the open /wss sockets and tells each of them the count when it
// changes. Safe to use from every I/O thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace marlin {

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // May be called from any thread.
  virtual void send(std::string message) = 0;
};

class WsHub {
 public:
  // Counts go out on the executor (one thread or a strand), at most once
  // per interval: every change sent to every socket would cost the square
  // of the number of sockets when many pages open at once. The executor's
  // loop must stop before the hub goes.
  WsHub(const boost::asio::any_io_executor& executor, std::chrono::milliseconds interval);
  void join(const std::shared_ptr<WsPeer>& peer);
  void leave(const std::shared_ptr<WsPeer>& peer);
  std::size_t count() const;  // tests only: how many are in

 private:
  void changed(std::unique_lock<std::mutex>& lock);
  void broadcast();

  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds interval_;
  boost::asio::steady_timer timer_;  // touched on the executor only
  std::chrono::steady_clock::time_point last_{};
  mutable std::mutex mu_;
  bool scheduled_ = false;
  std::map<WsPeer*, std::weak_ptr<WsPeer>> peers_;
};

}  // namespace marlin
