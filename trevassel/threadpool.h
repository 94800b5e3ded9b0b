// A fixed set of worker threads running jobs from one first-in-first-out queue. The agent runs
// uploads and client crash-report requests on pools of one worker each, so the jobs of a pool
// run one at a time, in the order enqueued, off the threads that produce them.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool {
public:
    // Starts `threads` workers at once. A pool of 0 workers accepts jobs but never runs them.
    explicit ThreadPool(unsigned int threads);

    // Stops accepting jobs, lets the workers run every job already queued, then joins them.
    // Must not be called from one of the pool's own jobs.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) with copies of the arguments. The future holds the result, or the
    // exception the job threw; dropping it discards both, and the worker goes on either way.
    // Throws std::runtime_error "enqueue on stopped ThreadPool" once the destructor has begun.
    // Any thread may call it, also one of the pool's own jobs.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>;

    // Jobs waiting in the queue; a job a worker has already taken is not counted.
    size_t queueSize();

private:
    void workerLoop();

    std::vector<std::thread> m_workers;
    std::queue<std::function<void()>> m_tasks;
    std::mutex m_mutex;              // guards m_tasks and m_stop
    std::condition_variable m_condition;
    bool m_stop;
};

template <class F, class... Args>
auto ThreadPool::enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> result = task->get_future();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stop) throw std::runtime_error("enqueue on stopped ThreadPool");
        m_tasks.emplace([task]() { (*task)(); });
    }
    m_condition.notify_one();
    return result;
}

// Runs client crash-report jobs; one worker. Created during static initialisation and never
// destroyed: its worker lives until the process ends.
extern ThreadPool* g_dumpThreadPool;
