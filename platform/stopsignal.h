// Stands in for a console program's control handler (SetConsoleCtrlHandler): the operator's
// request to stop. A Windows console program is not asked to stop by a service manager; a Linux
// service always is, with SIGTERM, and Ctrl-C sends SIGINT. Left at their default action, both
// would end the agent at once and lose every record still queued, so they are turned into a
// request that the main loop waits on and answers with its orderly shutdown.
#pragma once

// Installs the handler for SIGTERM and SIGINT (once; later calls do nothing) and unblocks both
// on the calling thread, so threads started later inherit them unblocked whatever mask the
// parent handed over. A SIGINT that was ignored at start stays ignored. Every signal that
// arrives afterwards, on any thread that does not block it, counts as one stop request; none
// ends the process. Not signal-safe; call at start-up from the main thread before other
// threads start.
void InstallStopSignals();

// Waits up to `timeoutMs` (0: only looks) for a stop request. Returns the number of requests
// received since installation (0 when none has come by the end of the wait). Any thread.
int WaitForStopRequest(int timeoutMs);

// The number of requests received so far, and the signal of the latest (0 before the first).
// Async-signal-safe.
int StopRequestCount();
int LastStopSignal();
