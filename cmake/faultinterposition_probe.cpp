// Configure-time probe (cmake/FaultInterposition.cmake): with the program's own
// pthread_create, pthread_sigmask and sigprocmask linked in as the programs link them, a thread
// starts and runs, and a mask that asks for every signal leaves the fault signals out.
#include <pthread.h>
#include <signal.h>

namespace {

void* Run(void* arg) {
    *static_cast<int*>(arg) = 42;
    return nullptr;
}

}  // namespace

int main() {
    int ran = 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Run, &ran) != 0) return 1;
    if (pthread_join(thread, nullptr) != 0 || ran != 42) return 2;
    sigset_t all, now;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0 || pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0) return 3;
    if (sigismember(&now, SIGSEGV) || !sigismember(&now, SIGTERM)) return 4;
    return 0;
}
