/*
 * Tests UiTaskQueue. Work posted on the thread that owns the queue runs at once, even when nested.
 * Work posted from other threads waits for runPending, and the wake callback fires only when the
 * pending list goes from empty to non-empty. postAndWait returns the work's result as an optional,
 * and close drops work and releases waiters with nullopt. UiThread builds the queue on a thread of
 * its own and drains it on each wake, like a real UI loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/ui_queue.hpp"

using namespace marlin::core;

namespace {

// A UI thread of its own that drains the queue whenever it is woken.
struct UiThread {
    std::mutex m;
    std::condition_variable cv;
    int wakes = 0;
    int pending = 0;
    bool stop = false;
    std::unique_ptr<UiTaskQueue> queue;
    std::thread thread;
    std::thread::id id;

    UiThread() {
        // The constructor waits on this promise so that queue and id are set before any test reads
        // them from other threads.
        std::promise<void> ready;
        thread = std::thread([&] {
            // The queue is made inside the new thread so that thread, not the test thread, is its
            // own thread.
            queue = std::make_unique<UiTaskQueue>([this] {
                std::lock_guard g(m);
                ++wakes;
                // pending counts wakes under the mutex, so a wake that lands while runPending is
                // running is still seen by the next wait.
                ++pending;
                cv.notify_all();
            });
            id = std::this_thread::get_id();
            ready.set_value();
            std::unique_lock l(m);
            while (!stop) {
                cv.wait(l, [&] { return stop || pending > 0; });
                pending = 0;
                // The lock is dropped while work runs, so that wakes from posts made during
                // runPending can take the mutex.
                l.unlock();
                queue->runPending();
                l.lock();
            }
        });
        ready.get_future().wait();
    }
    // stop is set under the lock so the loop cannot miss it between its check and its wait; join
    // then runs before the queue member is destroyed.
    ~UiThread() {
        {
            std::lock_guard g(m);
            stop = true;
            cv.notify_all();
        }
        thread.join();
    }
};

}  // namespace

TEST(UiTaskQueue, RunsAtOnceOnItsOwnThread) {
    int wakes = 0;
    UiTaskQueue q([&] { ++wakes; });
    std::vector<int> order;
    q.post([&] {
        order.push_back(1);
        q.post([&] { order.push_back(2); });  // posting from inside work runs nested, at once
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // Posting on the queue's own thread never calls wake.
    EXPECT_EQ(wakes, 0);
    // On its own thread postAndWait runs the work inline and wraps the 7 in an optional.
    auto r = q.postAndWait([] { return 7; });
    EXPECT_EQ(r, 7);
}

TEST(UiTaskQueue, OneWakePerBatchAndPostingOrder) {
    int wakes = 0;
    UiTaskQueue q([&] { ++wakes; });
    std::vector<int> order;
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) q.post([&order, i] { order.push_back(i); });
    });
    other.join();
    EXPECT_EQ(wakes, 1);  // the list went from empty to non-empty once
    // Work posted from another thread waits until runPending is called.
    EXPECT_TRUE(order.empty());
    q.runPending();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    std::thread again([&] { q.post([&] { order.push_back(9); }); });
    again.join();
    // The first drain emptied the list, so the next post wakes again.
    EXPECT_EQ(wakes, 2);
    q.runPending();
    EXPECT_EQ(order.back(), 9);
}

TEST(UiTaskQueue, PostAndWaitFromWorkersRunsOnTheUiThread) {
    UiThread ui;
    std::vector<std::thread> workers;
    std::atomic<int> onUi{0};
    std::vector<int> seen(8, -1);
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&, i] {
            auto r = ui.queue->postAndWait([&, i] {
                if (std::this_thread::get_id() == ui.id) ++onUi;
                return i * 10;
            });
            // -2 would mark a call that returned nullopt.
            seen[static_cast<std::size_t>(i)] = r.value_or(-2);
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(onUi.load(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i * 10);
}

TEST(UiTaskQueue, OrderFromOneWorkerIsKept) {
    UiThread ui;
    std::vector<int> order;
    std::thread w([&] {
        for (int i = 0; i < 100; ++i) ui.queue->post([&order, i] { order.push_back(i); });
        // This call is a barrier: it queues after the 100 posts, so when it returns all of them
        // have run.
        ui.queue->postAndWait([] {});
    });
    w.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(UiTaskQueue, CloseReleasesWaiters) {
    UiTaskQueue q([] {});
    std::optional<bool> result = true;
    // Whether the work lands before or after the close, it is dropped and the waiter released.
    std::thread w([&] { result = q.postAndWait([] {}); });
    q.close();
    w.join();
    // Either way the waiter gets nullopt, not a value.
    EXPECT_FALSE(result.has_value());
    bool ran = false;
    // After close, posted work is dropped, even on the owning thread.
    q.post([&] { ran = true; });
    EXPECT_FALSE(ran);
}
