#pragma once
// Short-lived worker threads, each joined before the owner goes away.
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace marlin::core {

class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { joinAll(); }

    void start(std::function<void()> work);
    void joinAll();

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };
    std::mutex lock_;
    std::list<Slot> slots_;
};

}  // namespace marlin::core
