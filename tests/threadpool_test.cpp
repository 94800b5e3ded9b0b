/*
 * Exercises ThreadPool on real threads: job order, copied arguments, draining on destruction, jobs
 * that throw, the waiting count, a pool without workers and the global g_dumpThreadPool. Several
 * tests rely on a single worker, because queued jobs then run one after another and a finished
 * later job proves that the earlier ones are done. Results come back through futures, and wait_for
 * bounds the wait so that a stuck pool fails a test instead of hanging it.
 */
#include "trevassel/threadpool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// A list that jobs append to from the worker thread.
class Trace {
public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(s);
    }
    std::vector<std::string> items() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_items;
};

TEST(threadpool, enqueue_runsJobsInOrderAndReturnsResults) {
    ThreadPool pool(1);
    Trace trace;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 3; ++i) {
        // The arguments after the callable are handed to it when it runs: i = 2 and "job" add
        // "job2" and return 20.
        results.push_back(pool.enqueue(
            [&trace](int n, std::string tag) {
                trace.add(tag + std::to_string(n));
                return n * 10;
            },
            i, std::string("job")));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready);
        EXPECT_EQ(results[i].get(), i * 10);
    }
    // Each job appends before it returns, so ready futures mean the list is complete.
    EXPECT_EQ(trace.items(), (std::vector<std::string>{"job0", "job1", "job2"}));
}

TEST(threadpool, enqueue_copiesArguments) {
    ThreadPool pool(1);
    std::string text = "before";
    auto f = pool.enqueue([](std::string s) { return s; }, text);
    // The job may run before or after this assignment; holding a reference to text could let it
    // see "after".
    text = "after";
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "before");
}

// The first job keeps the worker busy until the destructor has stopped the pool, which it sees
// as enqueue starting to throw; the five jobs queued behind it must still run before the
// destructor returns.
TEST(threadpool, destructor_drainsQueuedJobsAndLaterEnqueueThrows) {
    auto pool = std::make_unique<ThreadPool>(1);
    // The job calls through this plain pointer because reset() clears the unique_ptr before it
    // runs the destructor.
    ThreadPool* raw = pool.get();
    Trace trace;
    std::atomic<bool> destroying{false};
    pool->enqueue([&] {
        if (!WaitFor([&] { return destroying.load(); })) return;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                // Until the stop these calls succeed and queue empty jobs behind the five; they
                // leave no entry in the trace.
                raw->enqueue([] {});
            } catch (const std::runtime_error& e) {
                trace.add(std::string("stopped: ") + e.what());
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        pool->enqueue([&trace, i] { trace.add("job" + std::to_string(i)); });
    }
    // Set once the five jobs are queued, so the stop cannot overtake them.
    destroying = true;
    pool.reset();
    EXPECT_EQ(trace.items(),
              (std::vector<std::string>{"stopped: enqueue on stopped ThreadPool", "job0", "job1",
                                        "job2", "job3", "job4"}));
}

TEST(threadpool, enqueue_throwingJobDoesNotStopTheWorker) {
    ThreadPool pool(1);
    auto failing = pool.enqueue([]() -> int { throw std::logic_error("job failed"); });
    // Dropped at once, as the agent does with its jobs.
    pool.enqueue([] { throw std::runtime_error("discarded"); });
    // The single worker reaches this job only after both throwing ones, so a 7 shows that it
    // survived them.
    auto next = pool.enqueue([] { return 7; });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), 7);
    EXPECT_THROW(failing.get(), std::logic_error);
}

TEST(threadpool, queueSize_countsOnlyWaitingJobs) {
    ThreadPool pool(1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> started{false};
    auto first = pool.enqueue([&started, open] {
        started = true;
        open.wait_for(10s);
    });
    auto second = pool.enqueue([] {});
    auto third = pool.enqueue([] {});
    // Once the first job is running it no longer counts as waiting; checked earlier, the size
    // could still be 3.
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    EXPECT_EQ(pool.queueSize(), 2u);
    gate.set_value();
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pool.queueSize(), 0u);
}

TEST(threadpool, constructor_zeroWorkersQueuesButNeverRuns) {
    std::future<void> never;
    {
        ThreadPool pool(0);
        never = pool.enqueue([] {});
        EXPECT_EQ(pool.queueSize(), 1u);
    }
    // The job was destroyed unrun with the pool.
    EXPECT_THROW(never.get(), std::future_error);
}

TEST(threadpool, g_dumpThreadPool_existsBeforeMainAndRunsJobs) {
    ASSERT_NE(g_dumpThreadPool, nullptr);
    auto f = g_dumpThreadPool->enqueue([] { return std::this_thread::get_id(); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // A different thread id shows the job ran on a worker and not inside enqueue.
    EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
