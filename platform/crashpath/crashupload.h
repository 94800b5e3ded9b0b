// The agent's own crash report is posted by a fresh process: after a fault the agent's heap,
// stdio and name-service lookups may wait forever on a lock the faulting thread holds, and
// libcurl needs all three. So the crash handler's callback starts the agent's own program
// again in its upload role (clone, as vfork, and execve: nothing else), hands it the request over a
// socket pair, and waits for it with a bound. The new process has none of the crashed one's
// locks and posts the dump with ReportCrash, exactly as the agent would have.
//
//   <program> --crash-upload <descriptor>
//
// The crashed side (RunCrashUpload) is in platform/crashpath/crashupload.cpp, under that
// folder's rule; the upload process's side in crashupload.cpp here.
//
// The request on the descriptor: texts, each a 4-byte little-endian length and its bytes, in
// this order: address, key, dump path, CA file, time-out in seconds (decimal), the number of
// form fields (decimal), then the name and the value of each field; nothing after them. A
// request cut anywhere, a text boundary included, is refused. The upload process answers with
// ReportCrash's error text on the same descriptor and exits with ReportCrash's result.
#pragma once

#include <cstddef>
#include <string>

#include "platform/crashpath/dumpcontext.h"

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
    const std::string* url;
    const std::string* key;
    const char* dumpPath;
    const std::string* caInfoPath;
    int timeoutSeconds;
    const CrashFields* fields;
};

// A request as the upload process reads it.
struct CrashUploadRequest {
    std::string url;
    std::string key;
    std::string dumpPath;
    std::string caInfoPath;
    int timeoutSeconds = kCrashUploadTimeoutSeconds;
    CrashFields fields;
};

// Starts `program` in its upload role, hands it `request` and waits for its answer, at most
// the request's time-out plus kCrashUploadGraceSeconds (then it is killed). 0 when the dump
// was posted; otherwise non-zero with the error text in message[0..messageSize) (ReportCrash's
// text, or why the process gave none). Allocates nothing and takes no lock: async-signal-safe,
// for the crash handler's thread while the faulting thread holds whatever it holds.
int RunCrashUpload(const char* program, const CrashUploadView& request, char* message, size_t messageSize);

// Reads a request in the wire form above. False for bytes that are not one. Not signal-safe.
bool ParseCrashUploadRequest(const std::string& bytes, CrashUploadRequest* request);

// The upload role, for the first line of main: -1 when argv does not select it (main goes on
// as usual); otherwise the upload is done and the process's exit code returned (ReportCrash's
// result, 1 for a request that cannot be read). Not signal-safe: a fresh process.
int CrashUploadMain(int argc, char** argv);
