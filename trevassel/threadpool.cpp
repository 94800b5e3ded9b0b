#include "trevassel/threadpool.h"

ThreadPool* g_dumpThreadPool = new ThreadPool(1);

ThreadPool::ThreadPool(unsigned int threads) : m_stop(false) {
    m_workers.reserve(threads);
    for (unsigned int i = 0; i < threads; ++i) {
        m_workers.emplace_back([this] { workerLoop(); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_condition.notify_all();
    for (std::thread& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
}

size_t ThreadPool::queueSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_condition.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_stop && m_tasks.empty()) return;
            job = std::move(m_tasks.front());
            m_tasks.pop();
        }
        // packaged_task keeps a job's exception in its future, so nothing escapes here.
        job();
    }
}
