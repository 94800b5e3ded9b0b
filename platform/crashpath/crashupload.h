// The agent's own crash report is posted by a fresh process: after a fault the agent's heap,
// stdio and name-service lookups may wait forever on a lock the faulting thread holds, and
// libcurl needs all three. So the crash handler's callback starts the agent's own program
// again in its upload role (clone, as vfork, and execve: nothing else), hands it the dump and
// the request over a socket pair, and waits for it with a bound. The new process has none of
// the crashed one's locks and posts the dump as the agent would have.
//
//   <program> --crash-upload <descriptor>
//
// The crashed side (RunCrashUpload) is here, under the crash path's rule; the upload process's
// side is trevassel/crash/uploadprocess.h.
//
// The upload process ignores the stop signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU,
// SIGPWR) from before its exec to its end: a stop sent to the agent's whole process group (a
// service manager stopping the unit, Ctrl-C in a terminal) does not cut the report off. Its
// own time-out bounds it, and the crashed process kills it (SIGKILL) when it runs past that.
//
// The request on the descriptor: texts, each a 4-byte little-endian length and its bytes, in
// this order: address, key, the dump's file name (as the form names it), CA file, time-out in
// seconds (decimal), the number of form fields (decimal), then the name and the value of each
// field; nothing after them. The dump itself comes as a descriptor (SCM_RIGHTS) with the
// request's first byte, never as a path: a folder renamed or replaced after the dump was
// written does not keep it from being posted. A request cut anywhere, a text boundary
// included, or one without the dump's descriptor, is refused. The upload process answers with
// its error text on the same descriptor and exits with its result (0: posted).
#pragma once

#include <cstddef>

// The argument that selects the upload role.
constexpr const char* kCrashUploadRole = "--crash-upload";

// How much longer than the upload's own time-out the upload process is waited for (its start
// and end) before it is killed.
constexpr int kCrashUploadGraceSeconds = 5;

// How long the upload process waits for the request, and the crashed process for the
// request to be taken: both ends are local and ready at once.
constexpr long long kCrashUploadHandOverMs = 10000;

// A request as the crashed process has it: views of what was prepared before the fault.
struct CrashUploadView {
    const char* url;
    const char* key;
    const char* dumpName;  // the dump's file name, as the form names it
    int dumpFd;            // the dump, open for reading; the upload process gets its own copy
    // The request's texts after the dump's name (CA file, time-out, fields), as the upload
    // process reads them; made before any fault (EncodeCrashUploadTail).
    const char* tail;
    size_t tailSize;
    int timeoutSeconds;
};

// Starts `program` in its upload role, hands it the dump and `request` and waits for its
// answer, at most the request's time-out plus kCrashUploadGraceSeconds (then it is killed). 0
// when the dump was posted; otherwise non-zero with the error text in message[0..messageSize)
// (the upload process's text, or why the process gave none). Allocates nothing and takes no
// lock: async-signal-safe, for the crash handler's thread while the faulting thread holds
// whatever it holds.
int RunCrashUpload(const char* program, const CrashUploadView& request, char* message, size_t messageSize);
