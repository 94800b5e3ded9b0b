// Stands in for SetErrorMode and SetUnhandledExceptionFilter: what happens when the process
// takes a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT).
#pragma once

// A filter runs on an alternate signal stack inside the signal handler, so it must be
// async-signal-safe. It receives the signal number; when it returns, the process ends
// silently with exit status 128 + signal.
using FaultFilter = void (*)(int signal);

// Installs the fatal-signal handlers (once; later calls only replace the filter) and ignores
// SIGPIPE, so a closed socket never ends the process. A null filter ends the process silently
// without running anything. Not signal-safe; call from the main thread at start-up.
void InstallFaultFilter(FaultFilter filter);

// The current filter, or null. Async-signal-safe.
FaultFilter CurrentFaultFilter();
