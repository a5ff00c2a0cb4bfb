/*
 * Tests WorkerPool. It is built with a thread bound, the size of its waiting room, and optionally
 * a callback that starts each thread. submit returns Queued or Refused. busy counts running and
 * waiting work, and waitIdle waits until a deadline for the pool to go idle. Gate blocks work
 * until it is released, so tests can fill the pool and count the work that started and ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/workers.hpp"

using namespace marlin::core;
using namespace std::chrono_literals;

namespace {

// Work that blocks until the gate opens, counting how many started and ended.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0}, ended{0};
    WorkerPool::Work work() {
        return [this] {
            ++started;
            std::unique_lock l(m);
            cv.wait(l, [&] { return open; });
            ++ended;
        };
    }
    void release() {
        std::lock_guard g(m);
        open = true;
        cv.notify_all();
    }
    // Polls for a count the pool's threads reach on their own.
    static bool reaches(const std::atomic<int>& n, int want) {
        // This polls for up to 2000 ms and gives up once the count is reached.
        for (int i = 0; i < 2000 && n.load() < want; ++i) std::this_thread::sleep_for(1ms);
        return n.load() >= want;
    }
};

// waitIdle gets a 5-second deadline.
auto soon() { return std::chrono::steady_clock::now() + 5s; }

}  // namespace

TEST(WorkerPool, AThousandBlockedCallsStayWithinTheThreadBound) {
    Gate gate;
    WorkerPool pool(8, 4096);
    // 1000 calls fit easily in a waiting room of 4096.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(pool.submit(gate.work()), WorkerPool::Taken::Queued) << i;
    ASSERT_TRUE(Gate::reaches(gate.started, 8));
    // The extra wait gives any thread over the bound time to start before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.started.load(), 8);  // the rest wait their turn
    EXPECT_LE(pool.peakThreads(), 8u);
    // busy counts the 8 running calls and the 992 waiting ones.
    EXPECT_EQ(pool.busy(), 1000u);
    gate.release();
    EXPECT_TRUE(pool.waitIdle(soon()));
    EXPECT_EQ(gate.ended.load(), 1000);  // each ran exactly once
    EXPECT_LE(pool.peakThreads(), 8u);
}

TEST(WorkerPool, AFullWaitingRoomRefusesAndTheRestStillRun) {
    Gate gate;
    // Two threads and room for three waiting calls: five are accepted and the sixth is refused.
    WorkerPool pool(2, 3);
    ASSERT_EQ(pool.submit(gate.work()), WorkerPool::Taken::Queued);
    ASSERT_EQ(pool.submit(gate.work()), WorkerPool::Taken::Queued);
    ASSERT_TRUE(Gate::reaches(gate.started, 2));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.submit(gate.work()), WorkerPool::Taken::Queued) << i;
    EXPECT_EQ(pool.submit(gate.work()), WorkerPool::Taken::Refused);
    gate.release();
    EXPECT_TRUE(pool.waitIdle(soon()));
    EXPECT_EQ(gate.ended.load(), 5);
    EXPECT_EQ(pool.submit([] {}), WorkerPool::Taken::Queued);  // room again
    EXPECT_TRUE(pool.waitIdle(soon()));
}

TEST(WorkerPool, NoThreadToBeHadIsARefusalNotAnAbort) {
    struct Case {
        const char* name;
        int threadsGranted;  // then every start fails
        int submitted;
        int refused, ran;
    };
    const Case cases[] = {
        {"no thread at all", 0, 3, 3, 0},
        {"one thread, then none: the one takes all", 1, 4, 0, 4},
    };
    for (const auto& c : cases) {
        std::atomic<int> granted{0}, ran{0};
        // The third argument starts a thread for the pool's loop and returns false when it cannot.
        // With 0 granted, all 3 calls are refused and waitIdle still succeeds. With 1 granted,
        // that one thread runs all 4 calls.
        WorkerPool pool(8, 100, [&](std::function<void()> loop) {
            if (granted.load() >= c.threadsGranted) return false;
            ++granted;
            std::thread(std::move(loop)).detach();
            return true;
        });
        int refused = 0;
        for (int i = 0; i < c.submitted; ++i)
            if (pool.submit([&] { ++ran; }) == WorkerPool::Taken::Refused) ++refused;
        EXPECT_TRUE(pool.waitIdle(soon())) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
        EXPECT_EQ(ran.load(), c.ran) << c.name;
    }
}

TEST(WorkerPool, ClosingNeitherWaitsForRunningWorkNorTakesMore) {
    Gate gate;
    auto pool = std::make_unique<WorkerPool>(1, 10);
    pool->submit(gate.work());
    ASSERT_TRUE(Gate::reaches(gate.started, 1));
    std::atomic<bool> laterRan{false};
    pool->submit([&] { laterRan = true; });  // taken before the close: still runs
    // close refuses later calls but keeps work it has already taken.
    pool->close();
    EXPECT_EQ(pool->submit([] {}), WorkerPool::Taken::Refused);
    // The gate is still closed, so the pool cannot go idle within 20 ms.
    EXPECT_FALSE(pool->waitIdle(std::chrono::steady_clock::now() + 20ms));
    // Destroying the pool does not block on running work, and it does not cancel the waiting call.
    pool.reset();  // the owner goes while its work is blocked
    gate.release();
    EXPECT_TRUE(Gate::reaches(gate.ended, 1));
    for (int i = 0; i < 2000 && !laterRan; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(laterRan.load());
}
