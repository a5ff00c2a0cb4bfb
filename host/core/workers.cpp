#include "core/workers.hpp"

namespace marlin::core {

void WorkerThreads::start(std::function<void()> work) {
    std::list<Slot> finished;
    {
        std::lock_guard g(lock_);
        // Reap threads that are done so a long session does not pile them up.
        for (auto it = slots_.begin(); it != slots_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), slots_, it);
            it = next;
        }
        slots_.emplace_back();
        Slot* slot = &slots_.back();
        slot->thread = std::thread([this, slot, work = std::move(work)] {
            work();
            std::lock_guard g2(lock_);
            slot->done = true;
        });
    }
    for (auto& s : finished) s.thread.join();
}

void WorkerThreads::joinAll() {
    for (;;) {
        std::list<Slot> all;
        {
            std::lock_guard g(lock_);
            if (slots_.empty()) return;
            all.swap(slots_);
        }
        for (auto& s : all)
            if (s.thread.joinable()) s.thread.join();
    }
}

}  // namespace marlin::core
