#include "session/ws_hub.hpp"

#include <vector>

namespace marlin {

void WsHub::join(WsPeer& peer) {
  if (peers_.insert(&peer).second) broadcast();
}

void WsHub::leave(WsPeer& peer) {
  if (peers_.erase(&peer) > 0) broadcast();
}

void WsHub::broadcast() {
  const std::string message = "{\"userNum\":" + std::to_string(peers_.size()) + "}";
  const std::vector<WsPeer*> now(peers_.begin(), peers_.end());
  for (auto* p : now) p->send(message);
}

}  // namespace marlin
