#include "platform/faultthreads.h"

#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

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
