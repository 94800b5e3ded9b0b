// The upload process of the agent's own crash report: the agent's program started again by its
// crashed self (platform/crashpath/crashupload.h has the request's form and the crashed side).
// It reads the request and the dump's descriptor and posts the dump with ReportCrashFile, as
// the agent would have. A fresh process: nothing here is signal-safe, nor needs to be.
#pragma once

#include <string>

#include "platform/crashpath/crashupload.h"
#include "platform/crashpath/dumpcontext.h"

// A request as the upload process reads it.
struct CrashUploadRequest {
    std::string url;
    std::string key;
    std::string dumpName;
    std::string caInfoPath;
    int timeoutSeconds = kCrashUploadTimeoutSeconds;
    CrashFields fields;
};

// The request's texts after the dump's name, as the crashed process sends them unchanged
// (DumpContext::m_requestTail): the CA file, the time-out and the fields.
std::string EncodeCrashUploadTail(const std::string& caInfoPath, int timeoutSeconds, const CrashFields& fields);

// Reads a request in the wire form of crashupload.h. False for bytes that are not one.
bool ParseCrashUploadRequest(const std::string& bytes, CrashUploadRequest* request);

// The upload role, for the first line of main: -1 when argv does not select it (main goes on
// as usual); otherwise the upload is done and the process's exit code returned (the post's
// result as ReportCrashFile gives it, 1 for a request that cannot be read).
int CrashUploadMain(int argc, char** argv);
