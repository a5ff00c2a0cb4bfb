#pragma once
// Bounds how many of one kind of work run at once (helper processes):
// the rest wait in order, each for a bounded time. Safe to share between
// threads; a waiter is woken on its own executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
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

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void release();

  const std::size_t limit_;
  std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace marlin

namespace marlin {

// A part of the connection slots that one kind of slow work may hold at
// once (bodies still arriving, calls waiting on an upstream), so that it
// cannot take every slot. Taken without waiting; safe to share between
// threads.
class SlotShare {
 public:
  explicit SlotShare(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  class Hold {
   public:
    explicit Hold(SlotShare& s) : share_(s) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { share_.held_.fetch_sub(1); }

   private:
    SlotShare& share_;
  };

  // A hold, or none when the share is all taken.
  std::shared_ptr<Hold> try_take() {
    std::size_t now = held_.load();
    do {
      if (now >= limit_) return nullptr;
    } while (!held_.compare_exchange_weak(now, now + 1));
    return std::make_shared<Hold>(*this);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// Bytes of request bodies in flight across the process: a body that would
// go over the budget is refused before it is read.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) : limit_(bytes) {}

  class Reservation {
   public:
    Reservation(MemoryBudget& b, std::size_t n) : budget_(b), bytes_(n) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { budget_.used_.fetch_sub(bytes_); }

   private:
    MemoryBudget& budget_;
    std::size_t bytes_;
  };

  // A reservation of n bytes, or none when it would go over the budget.
  std::unique_ptr<Reservation> reserve(std::size_t n) {
    std::size_t now = used_.load();
    do {
      if (n > limit_ || now > limit_ - n) return nullptr;
    } while (!used_.compare_exchange_weak(now, now + n));
    return std::make_unique<Reservation>(*this, n);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace marlin
