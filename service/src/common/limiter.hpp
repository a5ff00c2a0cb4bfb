#pragma once
// Bounds how many of one kind of work run at once (helper processes):
// the rest wait in order, each for a bounded time. Safe to share between
// threads; a waiter is woken on its own executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace marlin {

class Limiter {
 public:
  explicit Limiter(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // A running slot; given back when destroyed.
  class Permit {
   public:
    explicit Permit(Limiter* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    Limiter* owner_;
  };

  // A permit, or none when no slot came free within max_wait.
  boost::asio::awaitable<std::unique_ptr<Permit>> acquire(std::chrono::milliseconds max_wait);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void release();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace marlin
