#include "session/ws_hub.hpp"

#include <vector>

namespace marlin {

void WsHub::join(const std::shared_ptr<WsPeer>& peer) {
  std::unique_lock lock(mu_);
  if (peers_.emplace(peer.get(), peer).second) broadcast(lock);
}

void WsHub::leave(const std::shared_ptr<WsPeer>& peer) {
  std::unique_lock lock(mu_);
  if (peers_.erase(peer.get()) > 0) broadcast(lock);
}

std::size_t WsHub::count() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void WsHub::broadcast(std::unique_lock<std::mutex>& lock) {
  const std::string message = "{\"userNum\":" + std::to_string(peers_.size()) + "}";
  std::vector<std::shared_ptr<WsPeer>> now;
  now.reserve(peers_.size());
  for (const auto& [raw, weak] : peers_) {
    if (auto p = weak.lock()) now.push_back(std::move(p));
  }
  // Sent under the lock so that counts reach every peer in order; a
  // peer's send only queues work on its own strand.
  for (const auto& p : now) p->send(message);
  (void)lock;
}

}  // namespace marlin
