#pragma once
// Keeps the open /wss sockets and tells each of them the count whenever
// it changes. Safe to use from every I/O thread.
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
  void join(const std::shared_ptr<WsPeer>& peer);
  void leave(const std::shared_ptr<WsPeer>& peer);
  std::size_t count() const;

 private:
  void broadcast(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mu_;
  std::map<WsPeer*, std::weak_ptr<WsPeer>> peers_;
};

}  // namespace marlin
