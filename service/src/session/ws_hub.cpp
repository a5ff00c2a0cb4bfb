#include "session/ws_hub.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

namespace marlin {

WsHub::WsHub(const boost::asio::any_io_executor& executor, std::chrono::milliseconds interval)
    : executor_(executor), interval_(interval), timer_(executor) {}

void WsHub::join(const std::shared_ptr<WsPeer>& peer) {
  std::unique_lock lock(mu_);
  if (peers_.emplace(peer.get(), peer).second) changed(lock);
}

void WsHub::leave(const std::shared_ptr<WsPeer>& peer) {
  std::unique_lock lock(mu_);
  if (peers_.erase(peer.get()) > 0) changed(lock);
}

std::size_t WsHub::count() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void WsHub::changed(std::unique_lock<std::mutex>& lock) {
  // One broadcast at a time is pending; changes until it runs join it.
  if (scheduled_) return;
  scheduled_ = true;
  lock.unlock();
  boost::asio::post(executor_, [this] {
    timer_.expires_at(std::max(std::chrono::steady_clock::now(), last_ + interval_));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) broadcast();
    });
  });
}

void WsHub::broadcast() {
  std::vector<std::shared_ptr<WsPeer>> now;
  std::string message;
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    message = "{\"userNum\":" + std::to_string(peers_.size()) + "}";
    now.reserve(peers_.size());
    for (const auto& [raw, weak] : peers_) {
      if (auto p = weak.lock()) now.push_back(std::move(p));
    }
  }
  last_ = std::chrono::steady_clock::now();
  // Broadcasts run one after another on the executor, so counts reach each
  // peer in order; a peer's send only queues work on its own thread.
  for (const auto& p : now) p->send(message);
}

}  // namespace marlin
