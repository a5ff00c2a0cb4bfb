#pragma once
// A bounded pool of worker threads. Work that finds every thread busy waits in a bounded queue;
// past that it is refused, and the caller answers it. The threads are detached and share the
// pool's state, so the owner may go while work still runs: nothing joins them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace marlin::core {

class WorkerPool {
public:
    using Work = std::function<void()>;
    // Starts one detached thread running the loop; false when no thread could be made.
    using ThreadStarter = std::function<bool(std::function<void()> loop)>;

    WorkerPool(std::size_t maxThreads, std::size_t maxWaiting, ThreadStarter starter = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    enum class Taken { Queued, Refused };
    // Queued: the work runs once a thread is free. Refused: the queue is full, the pool is closed,
    // or no thread runs and none could be made; the work is dropped.
    Taken submit(Work work);

    // No work is taken from now on; what was taken still runs, on threads nobody joins.
    void close();
    // True once nothing runs or waits; false when the time ran out first.
    bool waitIdle(std::chrono::steady_clock::time_point until) const;

    // Work that is running or waiting; only the tests read it, to count what the queue took.
    std::size_t busy() const;
    // The most threads that existed at once; only the tests read it, to hold the pool to its limit.
    std::size_t peakThreads() const;

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable ready;
        mutable std::condition_variable idleNow;
        std::deque<Work> waiting;
        std::size_t threads = 0, idle = 0, running = 0, peak = 0;
        bool closed = false;
    };
    static void loop(const std::shared_ptr<State>& s);

    std::size_t maxThreads_, maxWaiting_;
    ThreadStarter starter_;
    std::shared_ptr<State> state_;
};

}  // namespace marlin::core
