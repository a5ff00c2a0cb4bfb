/*
 * Hands work from any thread to the UI thread. On the UI thread, post runs work at once. Elsewhere
 * it appends under the lock and wakes only when the list was empty, so one wake covers the batch
 * runPending takes. After close, posts are dropped.
 */
#include "core/ui_queue.hpp"

namespace marlin::core {

UiTaskQueue::UiTaskQueue(std::function<void()> wake) : uiThread_(std::this_thread::get_id()), wake_(std::move(wake)) {}

void UiTaskQueue::post(Work work) {
    if (onUiThread()) {
        bool closed;
        {
            std::lock_guard g(lock_);
            closed = closed_;
        }
        if (!closed) work();
        return;
    }
    bool wakeNeeded = false;
    {
        std::lock_guard g(lock_);
        if (closed_) return;  // the work (and any promise in it) is dropped here
        wakeNeeded = items_.empty();
        items_.push_back(std::move(work));
    }
    if (wakeNeeded && wake_) wake_();
}

void UiTaskQueue::runPending() {
    std::vector<Work> batch;
    {
        std::lock_guard g(lock_);
        batch.swap(items_);
    }
    // Work runs outside the lock, so it may post again; that work lands in the next batch.
    for (auto& w : batch) w();
}

void UiTaskQueue::close() {
    std::vector<Work> dropped;
    {
        std::lock_guard g(lock_);
        closed_ = true;
        dropped.swap(items_);
    }
}

}  // namespace marlin::core
