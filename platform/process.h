// Stands in for CreateProcessW, TerminateProcess, process waits and GetModuleFileNameW.
// Also the running process's identity (GetCurrentProcessId, GetCurrentThreadId).
#pragma once

#include <string>
#include <vector>

// Full path of the running program file, or "" when it cannot be read.
std::string CurrentProgramPath();

int CurrentProcessId();
// The kernel's id of the calling thread (the number tools such as ps show).
int CurrentThreadId();

// Starts argv[0] (a path, relative to the current folder when it holds no "/" as well) with
// argv as its argument vector, the current environment and folder, our standard descriptors
// and no other (every descriptor we open is close-on-exec), an empty signal mask and default
// SIGPIPE handling. `showCommand` (SW_HIDE, SW_SHOWNORMAL, ...) has no meaning without windows
// and is ignored. Never waits for the child. Returns 0 and the child's id in *pid, or the
// error number (ENOENT for a missing program, EACCES, ENOEXEC, ...); an empty vector gives
// EINVAL.
int SpawnProcess(const std::vector<std::string>& argv, int showCommand, int* pid);

// As SpawnProcess, but standard output and standard error go to the file `outputPath`
// (created or truncated, 0600). For tests and tools that keep what a program printed.
int SpawnProcessWithOutput(const std::vector<std::string>& argv, const std::string& outputPath, int* pid);

// Ignores SIGPIPE in this process: a write to a pipe nobody reads fails with EPIPE instead of
// ending the program. Programs started with SpawnProcess get the default handling back.
void IgnoreBrokenPipeSignal();

// Waits up to `timeoutMs` for our child `pid` to end and reaps it. Returns 0 with the exit
// code in *exitCode (128 + signal when a signal ended it), ETIMEDOUT, or the waitpid error.
int WaitProcessExit(int pid, int timeoutMs, int* exitCode);

// Ends the process at once (SIGKILL), as TerminateProcess does. 0 or the error number.
int TerminateProcessById(int pid);

// Makes the calling process adopt the orphaned descendants of its children, so a test can
// wait for grandchildren that a launched program left running. False when refused.
bool AdoptOrphanedDescendants();

// Reaps children until none is left; false when some are still running after `timeoutMs`.
bool WaitForNoChildren(int timeoutMs);
