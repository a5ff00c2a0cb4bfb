#include "core/workers.hpp"

#include <system_error>
#include <thread>

namespace marlin::core {

namespace {

bool startDetached(std::function<void()> loop) {
    try {
        std::thread(std::move(loop)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;  // out of threads or memory: the caller decides what the work gets
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxWaiting, ThreadStarter starter)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1),
      maxWaiting_(maxWaiting),
      starter_(starter ? std::move(starter) : ThreadStarter(startDetached)),
      state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() { close(); }

WorkerPool::Taken WorkerPool::submit(Work work) {
    bool grow = false;
    {
        std::lock_guard g(state_->lock);
        auto& s = *state_;
        if (s.closed || s.waiting.size() >= maxWaiting_) return Taken::Refused;
        s.waiting.push_back(std::move(work));
        // A new thread only when no idle one will take this work.
        if (s.idle < s.waiting.size() && s.threads < maxThreads_) {
            ++s.threads;
            if (s.threads > s.peak) s.peak = s.threads;
            grow = true;
        }
    }
    if (grow) {
        if (starter_([s = state_] { loop(s); })) {
            state_->ready.notify_one();
            return Taken::Queued;
        }
        std::lock_guard g(state_->lock);
        auto& s = *state_;
        --s.threads;
        // Others will come round to it; with no thread at all it would wait for ever.
        if (s.threads > 0) return Taken::Queued;
        s.waiting.pop_back();
        return Taken::Refused;
    }
    state_->ready.notify_one();
    return Taken::Queued;
}

void WorkerPool::loop(const std::shared_ptr<State>& state) {
    auto& s = *state;
    std::unique_lock l(s.lock);
    for (;;) {
        ++s.idle;
        s.ready.wait(l, [&] { return s.closed || !s.waiting.empty(); });
        --s.idle;
        if (s.waiting.empty()) break;  // closed, and nothing left
        Work work = std::move(s.waiting.front());
        s.waiting.pop_front();
        ++s.running;
        l.unlock();
        work();
        work = nullptr;  // its captures go before the count says it is done
        l.lock();
        --s.running;
        if (s.running == 0 && s.waiting.empty()) s.idleNow.notify_all();
    }
    --s.threads;
}

void WorkerPool::close() {
    {
        std::lock_guard g(state_->lock);
        state_->closed = true;
    }
    state_->ready.notify_all();
}

bool WorkerPool::waitIdle(std::chrono::steady_clock::time_point until) const {
    std::unique_lock l(state_->lock);
    return state_->idleNow.wait_until(l, until, [&] { return state_->running == 0 && state_->waiting.empty(); });
}

std::size_t WorkerPool::busy() const {
    std::lock_guard g(state_->lock);
    return state_->running + state_->waiting.size();
}

std::size_t WorkerPool::peakThreads() const {
    std::lock_guard g(state_->lock);
    return state_->peak;
}

}  // namespace marlin::core
