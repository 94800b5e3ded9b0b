// The program's own pthread_sigmask, sigprocmask and pthread_create, in front of the C
// library's (faultthreads.h). Not part of the platform library: linked on purpose, as the
// object library trv_fault_interposition, into the programs that install the fault filter.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/faultthreads.h"

namespace {

using SigmaskFn = int (*)(int, const sigset_t*, sigset_t*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The definitions ours stand in front of: a sanitizer's interceptor when there is one (GCC's
// runtime is the next library in the lookup order; clang's lives in the program itself, under
// its "__interceptor_" name, where the next lookup would pass it by), else the C library's.
// Looked up before main, so that a call from a signal handler never runs dlsym; a call before
// that (another library's initialiser) looks them up itself.
std::atomic<SigmaskFn> g_nextPthreadSigmask{nullptr};
std::atomic<SigmaskFn> g_nextSigprocmask{nullptr};
std::atomic<CreateFn> g_nextPthreadCreate{nullptr};

template <typename Fn>
Fn Next(std::atomic<Fn>* slot, const char* name, const char* interceptor) {
    Fn fn = slot->load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, interceptor));
        if (fn == nullptr) fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot->store(fn, std::memory_order_release);
    }
    return fn;
}

SigmaskFn NextPthreadSigmask() {
    return Next(&g_nextPthreadSigmask, "pthread_sigmask", "__interceptor_pthread_sigmask");
}
SigmaskFn NextSigprocmask() { return Next(&g_nextSigprocmask, "sigprocmask", "__interceptor_sigprocmask"); }
CreateFn NextPthreadCreate() { return Next(&g_nextPthreadCreate, "pthread_create", "__interceptor_pthread_create"); }

// A program whose definitions ours cannot forward to (a static link) would start no thread
// at all: it says so and ends at once instead. The build refuses such a configuration first
// (cmake/FaultInterposition.cmake).
__attribute__((constructor)) void LookUpNextDefinitions() {
    if (NextPthreadSigmask() != nullptr && NextSigprocmask() != nullptr && NextPthreadCreate() != nullptr) return;
    static const char kMessage[] =
        "fatal: the C library's pthread_create, pthread_sigmask or sigprocmask cannot be found "
        "behind this program's own (a static link?); this program must be linked dynamically\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    _exit(127);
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

extern "C" int pthread_sigmask(int how, const sigset_t* __restrict set, sigset_t* __restrict old) noexcept {
    sigset_t copy;
    const sigset_t* allowed = WithoutFaultSignals(how, set, &copy);
    SigmaskFn next = NextPthreadSigmask();
    if (next != nullptr) return next(how, allowed, old);
    return RawSigmask(how, allowed, old) == 0 ? 0 : errno;
}

extern "C" int sigprocmask(int how, const sigset_t* __restrict set, sigset_t* __restrict old) noexcept {
    sigset_t copy;
    const sigset_t* allowed = WithoutFaultSignals(how, set, &copy);
    SigmaskFn next = NextSigprocmask();
    if (next != nullptr) return next(how, allowed, old);
    return RawSigmask(how, allowed, old);
}

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*routine)(void*), void* __restrict arg) noexcept {
    CreateFn next = NextPthreadCreate();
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
