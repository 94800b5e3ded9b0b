// Preloaded into the agent by its start-up tests: when TRV_INITIALISER_SIGNAL names a signal,
// this library's initialiser sends it to its own process. A preloaded library's initialiser
// runs before those of the program's other libraries and of the program itself, so this is
// the earliest moment any code but the loader's and the program's pre-initialisation runs.
#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

__attribute__((constructor)) void SendSignalFromInitialiser() {
    const char* text = getenv("TRV_INITIALISER_SIGNAL");
    if (text == nullptr) return;
    const int sig = atoi(text);
    if (sig > 0) kill(getpid(), sig);
}

}  // namespace
