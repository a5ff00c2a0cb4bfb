#pragma once
// A one-shot cancellation signal shared by a reply and the upstream work
// behind it: when the client goes away, every registered hook runs once.
#include <cstddef>
#include <functional>
#include <map>

namespace marlin {

class CancelSignal {
 public:
  bool cancelled() const { return cancelled_; }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto hooks = std::move(hooks_);
    hooks_.clear();
    for (auto& [id, hook] : hooks) hook();
  }

  // Runs at once when already cancelled.
  std::size_t add(std::function<void()> hook) {
    if (cancelled_) {
      hook();
      return 0;
    }
    hooks_.emplace(++next_, std::move(hook));
    return next_;
  }

  void remove(std::size_t id) { hooks_.erase(id); }

 private:
  bool cancelled_ = false;
  std::size_t next_ = 0;
  std::map<std::size_t, std::function<void()>> hooks_;
};

// Keeps a hook registered for the lifetime of a scope.
class CancelHook {
 public:
  CancelHook(CancelSignal& signal, std::function<void()> hook) : signal_(signal), id_(signal.add(std::move(hook))) {}
  ~CancelHook() {
    if (id_ != 0) signal_.remove(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  CancelSignal& signal_;
  std::size_t id_;
};

}  // namespace marlin
