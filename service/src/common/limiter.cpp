// The waiting line of a Limiter: slots handed on in order, waits bounded.
#include "common/limiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace marlin {

namespace net = boost::asio;

net::awaitable<std::unique_ptr<Limiter::Permit>> Limiter::acquire(std::chrono::milliseconds max_wait) {
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mu_);
    if (running_ < limit_ && queue_.empty()) {
      ++running_;
      co_return std::make_unique<Permit>(this);
    }
    me = std::make_shared<Waiter>(co_await net::this_coro::executor);
    me->timer.expires_after(max_wait);
    queue_.push_back(me);
  }
  co_await me->timer.async_wait(net::as_tuple(net::use_awaitable));
  std::lock_guard lock(mu_);
  if (me->granted) co_return std::make_unique<Permit>(this);  // the slot was handed over
  queue_.erase(std::remove(queue_.begin(), queue_.end(), me), queue_.end());
  co_return nullptr;
}

void Limiter::release() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    --running_;
    return;
  }
  // The slot passes straight to the longest waiter; it stays counted.
  auto next = std::move(queue_.front());
  queue_.pop_front();
  next->granted = true;
  net::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

}  // namespace marlin
