#include "baselib/log/spinfirstmutex.h"

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

bool SpinFirstMutex::spinWhileHeld(std::chrono::steady_clock::time_point deadline) const {
    for (unsigned i = 1;; ++i) {
        if (!m_locked.load(std::memory_order_relaxed)) return true;
        CpuRelax();
        // The clock is read now and then only; a pause is some nanoseconds.
        if ((i & 63u) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void SpinFirstMutex::lock() {
    if (try_lock()) return;
    const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
    while (spinWhileHeld(deadline)) {
        if (try_lock()) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    std::unique_lock<std::mutex> park(m_parkMutex);
    m_parked.fetch_add(1);
    while (!try_lock()) m_parkCv.wait(park);
    m_parked.fetch_sub(1);
}

void SpinFirstMutex::unlock() {
    m_locked.store(false, std::memory_order_seq_cst);
    if (m_parked.load() > 0) {
        // Taking the park mutex orders this wake-up after a parker's last attempt: the parker
        // holds it from that attempt until it is asleep in wait.
        std::lock_guard<std::mutex> park(m_parkMutex);
        m_parkCv.notify_one();
    }
}
