#include "platform/faultthreads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using SigmaskFn = int (*)(int, const sigset_t*, sigset_t*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The definitions ours stand in front of: the next ones in the lookup order (a sanitizer's
// runtime when there is one, else the C library). Looked up before main, so that a call from a
// signal handler never runs dlsym; a call before that (another library's initialiser) looks
// them up itself.
std::atomic<SigmaskFn> g_nextPthreadSigmask{nullptr};
std::atomic<SigmaskFn> g_nextSigprocmask{nullptr};
std::atomic<CreateFn> g_nextPthreadCreate{nullptr};

template <typename Fn>
Fn Next(std::atomic<Fn>* slot, const char* name) {
    Fn fn = slot->load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot->store(fn, std::memory_order_release);
    }
    return fn;
}

__attribute__((constructor)) void LookUpNextDefinitions() {
    Next(&g_nextPthreadSigmask, "pthread_sigmask");
    Next(&g_nextSigprocmask, "sigprocmask");
    Next(&g_nextPthreadCreate, "pthread_create");
}

// `set` without the fault signals, for a call that would block them. Null when the call
// blocks nothing (only asks, or unblocks).
const sigset_t* WithoutFaultSignals(int how, const sigset_t* set, sigset_t* copy) {
    if (set == nullptr || how == SIG_UNBLOCK) return set;
    *copy = *set;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (IsFaultSignal(sig)) sigdelset(copy, sig);
    }
    return copy;
}

// Only when the lookup failed, which the C library never lets happen.
int RawSigmask(int how, const sigset_t* set, sigset_t* old) {
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, NSIG / 8));
}

size_t PageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// At the end of a thread that got its alternate stack from EnsureFaultStack. The stack is
// freed only when nobody can run on it any more: it is switched off first, and left alone when
// someone else switched it off (a sanitizer's runtime frees what it finds installed).
void ReleaseFaultStack(void* mapping) {
    char* const stack = static_cast<char*>(mapping) + PageSize();
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) != 0) return;
    if (current.ss_sp == stack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) != 0) return;
    }
    munmap(mapping, PageSize() + kFaultStackSize);
}

bool FaultStackKey(pthread_key_t* key) {
    static pthread_key_t made;
    static const bool ok = pthread_key_create(&made, ReleaseFaultStack) == 0;
    *key = made;
    return ok;
}

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

void* StartWithFaultStack(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    free(raw);
    EnsureFaultStack();
    return start.routine(start.arg);
}

}  // namespace

bool IsFaultSignal(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGTRAP:
            return true;
        default:
            return false;
    }
}

bool EnsureFaultStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kFaultStackMinimum) {
        return true;
    }
    const size_t page = PageSize();
    void* mapping = mmap(nullptr, page + kFaultStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // The page below the stack stays inaccessible: a handler that runs over faults there.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kFaultStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, page + kFaultStackSize);
        return false;
    }
    pthread_key_t key;
    if (FaultStackKey(&key)) pthread_setspecific(key, mapping);
    return true;
}

// ---- The program's own definitions, in front of the C library's ----

extern "C" int pthread_sigmask(int how, const sigset_t* __restrict set, sigset_t* __restrict old) noexcept {
    sigset_t copy;
    const sigset_t* allowed = WithoutFaultSignals(how, set, &copy);
    SigmaskFn next = Next(&g_nextPthreadSigmask, "pthread_sigmask");
    if (next != nullptr) return next(how, allowed, old);
    return RawSigmask(how, allowed, old) == 0 ? 0 : errno;
}

extern "C" int sigprocmask(int how, const sigset_t* __restrict set, sigset_t* __restrict old) noexcept {
    sigset_t copy;
    const sigset_t* allowed = WithoutFaultSignals(how, set, &copy);
    SigmaskFn next = Next(&g_nextSigprocmask, "sigprocmask");
    if (next != nullptr) return next(how, allowed, old);
    return RawSigmask(how, allowed, old);
}

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*routine)(void*), void* __restrict arg) noexcept {
    CreateFn next = Next(&g_nextPthreadCreate, "pthread_create");
    if (next == nullptr) return EAGAIN;
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    // Without memory for the note the thread still starts, only without a stack of its own.
    if (start == nullptr) return next(thread, attr, routine, arg);
    start->routine = routine;
    start->arg = arg;
    const int rc = next(thread, attr, StartWithFaultStack, start);
    if (rc != 0) free(start);
    return rc;
}
