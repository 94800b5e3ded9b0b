// Stands in for a console program's control handler (SetConsoleCtrlHandler): the operator's
// request to stop. A Windows console program is not asked to stop by a service manager; a Linux
// service always is, with SIGTERM, a terminal with SIGINT (Ctrl-C), SIGQUIT (Ctrl-\) and SIGHUP
// (hang-up). Left at their default action, these and most other signals would end the agent at
// once and lose every record still queued, so each of them is either turned into a request that
// the main loop waits on and answers with its orderly shutdown, or ignored.
#pragma once

#include <chrono>

// What the agent does with a signal (see StopSignalRole).
enum class SignalRole {
    // Not this module's: uncatchable (SIGKILL, SIGSTOP), the crash handler's fault signals, and
    // signals whose default action does not end the process (SIGCHLD, SIGCONT, SIGURG,
    // SIGWINCH, the terminal stops).
    kLeft,
    // A request for the orderly stop: SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU (the CPU-time
    // limit: the hard limit's SIGKILL follows) and SIGPWR (power failing).
    kStop,
    // Caught and dropped: a signal the agent gives no meaning to (SIGUSR1, SIGUSR2, the timer
    // signals, SIGPOLL, SIGSTKFLT, SIGSYS, the real-time signals, the C library's two reserved
    // ones) and SIGPIPE and SIGXFSZ, whose cause shows as a failed write (EPIPE, EFBIG). The
    // dump writer's SIGRTMIN+6 is one of them until its own handler replaces the empty one.
    kIgnored,
};

// The role of signal `signalNumber` (1 to 64). Async-signal-safe.
SignalRole StopSignalRole(int signalNumber);

// Gives every stop signal its handler and every ignored one a handler that does nothing (once;
// later calls do nothing), and unblocks the stop signals on the calling thread, so threads
// started later inherit them unblocked whatever mask the parent handed over. A signal that was
// ignored at start stays ignored (a shell's background job ignores SIGINT and SIGQUIT, nohup
// SIGHUP), SIGTERM excepted: a service manager's stop always works. An ignored-role signal that
// already has a handler keeps it. Every stop signal that
// arrives afterwards, on any thread that does not block it, counts as one stop request; none
// ends the process. Caught rather than set to SIG_IGN, the ignored signals get back their
// default action in every program the agent starts. The agent calls it from its
// pre-initialisation step, before any library's initialiser can start a thread. Not
// signal-safe; call while the process has one thread, or from the main thread before other
// threads start.
void InstallStopSignals();

// Waits up to `timeoutMs` (0: only looks) for a stop request. Returns the number of requests
// received since installation (0 when none has come by the end of the wait). Any thread.
int WaitForStopRequest(int timeoutMs);

// The number of requests received so far, and the signal of the latest (0 before the first).
// Async-signal-safe.
int StopRequestCount();
int LastStopSignal();

// When the first request arrived, on std::chrono::steady_clock (the monotonic clock), taken by
// the signal handler itself: a stop's bounds count from that moment, however late the agent
// looks. The clock's epoch before the first request. Async-signal-safe.
std::chrono::steady_clock::time_point FirstStopRequestTime();
