// The crashed side of the upload: starting the agent's own program in its upload role and
// handing it the dump and the request, after a fault, while the faulting thread may hold any
// lock of the C library (the crash path's rule, scripts/crashpath-symbols.sh). The upload
// process's side (reading the request, posting) is trevassel/crash/uploadprocess.cpp.
#include "platform/crashpath/crashupload.h"

#include <cstdint>
#include <cstring>

#include "platform/crashpath/crashsupport.h"
#include "platform/stopsignal.h"

extern char** environ;

namespace {

// Copies `text` into message[0..size), NUL-terminated, cut to fit.
void SetMessage(char* message, size_t size, const char* text, size_t length) {
    if (size == 0) return;
    if (length > size - 1) length = size - 1;
    memcpy(message, text, length);
    message[length] = '\0';
}

void SetMessage(char* message, size_t size, const char* text) { SetMessage(message, size, text, strlen(text)); }

// Decimal text of `value` into out (at least 12 bytes).
void FormatDecimal(long value, char* out) {
    char digits[24];
    size_t n = 0;
    unsigned long v = value < 0 ? 0 : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t at = 0;
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
}

// The 4-byte little-endian length that opens a text of the request.
void TextLength(size_t size, unsigned char (&header)[4]) {
    const uint32_t length = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(length >> (8 * i));
}

// One text of the request: its length, then its bytes.
bool SendText(int fd, const char* text, long long deadlineMs) {
    const size_t size = strlen(text);
    unsigned char header[4];
    TextLength(size, header);
    return WriteAllBy(fd, header, sizeof(header), deadlineMs) && WriteAllBy(fd, text, size, deadlineMs);
}

// The request, the dump's descriptor with its first byte.
bool SendRequest(int fd, const CrashUploadView& r, long long deadlineMs) {
    unsigned char header[4];
    TextLength(strlen(r.url), header);
    return WriteAllWithDescriptorBy(fd, header, sizeof(header), r.dumpFd, deadlineMs) &&
           WriteAllBy(fd, r.url, strlen(r.url), deadlineMs) && SendText(fd, r.key, deadlineMs) &&
           SendText(fd, r.dumpName, deadlineMs) && WriteAllBy(fd, r.tail, r.tailSize, deadlineMs);
}

// The stop signals, ended by 0: the upload process ignores them (crashupload.h).
struct StopSignals {
    int list[65] = {0};
    StopSignals() {
        size_t n = 0;
        for (int sig = 1; sig <= 64; ++sig) {
            if (StopSignalRole(sig) == SignalRole::kStop) list[n++] = sig;
        }
    }
};

}  // namespace

int RunCrashUpload(const char* program, const CrashUploadView& request, char* message, size_t messageSize) {
    SetMessage(message, messageSize, "");
    if (request.dumpFd < 0) {
        SetMessage(message, messageSize, "crash upload: no dump to hand over");
        return 1;
    }
    int channel[2];
    if (!MakeHelperChannel(channel)) {
        SetMessage(message, messageSize, "crash upload: no channel to the upload process");
        return 1;
    }
    char descriptor[24];
    FormatDecimal(channel[1], descriptor);
    char role[32];
    SetMessage(role, sizeof(role), kCrashUploadRole);
    char programCopy[4096];
    SetMessage(programCopy, sizeof(programCopy), program);
    char* argv[] = {programCopy, role, descriptor, nullptr};
    const StopSignals stopSignals;
    const int pid = StartHelperProcess(program, argv, environ, channel[1], stopSignals.list);
    CloseFileDescriptor(channel[1]);
    if (pid < 0) {
        CloseFileDescriptor(channel[0]);
        SetMessage(message, messageSize, "crash upload: the upload process could not be started");
        return 1;
    }

    const long long deadline = SteadyNowMs() + (request.timeoutSeconds + kCrashUploadGraceSeconds) * 1000LL;
    const long long handOver = SteadyNowMs() + kCrashUploadHandOverMs;
    size_t answered = 0;
    if (SendRequest(channel[0], request, handOver < deadline ? handOver : deadline)) {
        EndHelperChannelWrites(channel[0]);
        // The answer ends when the upload process does.
        answered = ReadUntilClosedBy(channel[0], message, messageSize > 0 ? messageSize - 1 : 0, deadline);
    }
    CloseFileDescriptor(channel[0]);
    if (messageSize > 0) message[answered] = '\0';
    bool timedOut = false;
    int waitError = 0;
    const int exitCode = WaitHelperProcess(pid, deadline, &timedOut, &waitError);
    if (timedOut) {
        SetMessage(message, messageSize, "crash upload: the upload process did not finish in time");
        return 1;
    }
    if (waitError != 0) {
        // Its end cannot be learnt (ECHILD: SIGCHLD ignored, so the system reaped it unseen).
        char text[256];
        SetMessage(text, sizeof(text), "crash upload: the upload process could not be waited for: ");
        const char* reason = ErrnoText(waitError);
        const size_t used = strlen(text);
        SetMessage(text + used, sizeof(text) - used, reason != nullptr ? reason : "unknown error");
        SetMessage(message, messageSize, text);
        return 1;
    }
    if (exitCode != 0 && answered == 0) SetMessage(message, messageSize, "crash upload: the upload process failed");
    return exitCode;
}
