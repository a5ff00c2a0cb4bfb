#pragma once
// Work handed to the UI thread: one lock-guarded list, one wake-up per batch, posting order.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace marlin::core {

class UiTaskQueue {
public:
    using Work = std::function<void()>;

    // Must be made on the UI thread; wake asks the UI thread to call runPending() soon.
    explicit UiTaskQueue(std::function<void()> wake);

    bool onUiThread() const { return std::this_thread::get_id() == uiThread_; }

    // On the UI thread the work runs at once; elsewhere it is queued.
    void post(Work work);

    // Blocks until the UI thread has run the work. Empty when the queue closed first.
    template <class F>
    auto postAndWait(F&& f)
        -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<std::conditional_t<std::is_void_v<R>, bool, R>>>();
        auto future = promise->get_future();
        post([promise = std::move(promise), fn = std::forward<F>(f)]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value(true);
            } else {
                promise->set_value(fn());
            }
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::nullopt;  // dropped at close
        }
    }

    // UI thread: takes the whole list and runs it in posting order.
    void runPending();

    // After the message loop: queued and later work is dropped, waiters are released.
    void close();

private:
    std::thread::id uiThread_;
    std::function<void()> wake_;
    std::mutex lock_;
    std::vector<Work> items_;
    bool closed_ = false;
};

}  // namespace marlin::core
