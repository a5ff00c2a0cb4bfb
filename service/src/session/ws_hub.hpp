#pragma once
// Keeps the open /wss sockets and tells each of them the count whenever
// it changes.
#include <cstddef>
#include <set>
#include <string>

namespace marlin {

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send(std::string message) = 0;
};

class WsHub {
 public:
  void join(WsPeer& peer);
  void leave(WsPeer& peer);
  std::size_t count() const { return peers_.size(); }

 private:
  void broadcast();
  std::set<WsPeer*> peers_;  // not owned: a peer leaves before it is destroyed
};

}  // namespace marlin
