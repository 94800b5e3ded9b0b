// The minidump callback after a fault: the agent's DumpContext read as it was prepared before
// the fault, the address and key in force, and the post handed to a fresh process
// (RunCrashUpload). It runs on the crash handler's thread while the faulting thread may hold
// any lock of the C library, under the crash path's rule (scripts/crashpath-symbols.sh). The
// context's set-up is trevassel/crash/crashinstall.cpp.
#include "platform/crashpath/dumpcontext.h"

#include <cstring>

#include "platform/crashpath/crashsupport.h"
#include "platform/crashpath/crashupload.h"
#include "platform/crashpath/utf8.h"

namespace {

// Constant-initialised and trivially destroyed: they outlive every static destructor.
std::atomic<const DumpTarget*> g_publishedTarget{nullptr};
std::atomic<const DumpTarget*> g_targetsMade{nullptr};

}  // namespace

void KeepDumpTarget(DumpTarget* target) {
    const DumpTarget* newest = g_targetsMade.load(std::memory_order_relaxed);
    do {
        target->madeBefore = newest;
    } while (!g_targetsMade.compare_exchange_weak(newest, target, std::memory_order_release,
                                                  std::memory_order_relaxed));
}

void PublishDumpTarget(const DumpTarget* target) { g_publishedTarget.store(target, std::memory_order_release); }

const DumpTarget* PublishedDumpTarget() { return g_publishedTarget.load(std::memory_order_acquire); }

void DumpUploadResult::SetMessage(const char* message) {
    size_t length = message != nullptr ? std::strlen(message) : 0;
    if (length > kMaxMessage) length = kMaxMessage;
    if (length > 0) std::memmove(m_message, message, length);
    m_message[length] = '\0';
}

void RefreshDumpContext(void* context) {
    DumpContext* dump = static_cast<DumpContext*>(context);
    if (dump == nullptr || dump->m_magic != kDumpContextMagic) return;
    if (const DumpTarget* target = PublishedDumpTarget()) dump->m_target.store(target, std::memory_order_release);
}

bool MinidumpCallback(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context, ExceptionPointers*,
                      AssertionRecord*, bool succeeded) {
    // The crash path: no allocation, no lock, nothing that may throw.
    DumpContext* dump = static_cast<DumpContext*>(context);
    // A record without the magic is not ours to read or call.
    if (dump != nullptr && dump->m_magic != kDumpContextMagic) dump = nullptr;
    DumpUploadResult result;
    if (!succeeded) {
        result.status = 1;
        result.SetMessage("dump failed");
    } else if (dump == nullptr) {
        result.status = 2;
        result.SetMessage("dump conext  is null");
    } else {
        // The folder, the id, the user name and the request's fixed part were set when the
        // handler was installed (PrepareDumpContext); the address and key are the ones in
        // force now.
        if (dump->m_beforeUpload != nullptr) dump->m_beforeUpload(dump);
        const DumpTarget* target = dump->m_target.load(std::memory_order_acquire);
        // The dump's file name, as the form names it, and the dump itself: the handler's own
        // descriptor of it, else the file in the folder (the folder ends with its separator).
        char name[256], path[4096 + sizeof(name)];
        size_t nameLength = 0, folderLength = 0;
        const bool namesFit = WideToUtf8Into(dumpId, name, sizeof(name) - 4, &nameLength) &&
                              WideToUtf8Into(dumpFolder, path, sizeof(path) - sizeof(name), &folderLength);
        std::memcpy(name + nameLength, ".dmp", 5);
        std::memcpy(path + folderLength, name, nameLength + 5);
        int dumpFd = CrashHandler::DumpBeingReported();
        const bool ownDescriptor = dumpFd < 0;
        if (ownDescriptor) dumpFd = namesFit ? OpenFileForReading(path) : -1;
        if (target == nullptr || target->addr[0] == '\0') {
            result.status = 3;
            result.SetMessage("sentry url is null");
        } else if (dumpFd < 0) {
            result.status = 4;
            result.SetMessage("File Not Existed");
        } else if (dump->m_requestTail == nullptr) {
            result.status = 4;
            result.SetMessage("crash upload: the crash-report record was never prepared");
        } else {
            const CrashUploadView request{target->addr, target->key,         name,
                                          dumpFd,       dump->m_requestTail, dump->m_requestTailSize,
                                          dump->m_timeout};
            const int rc = RunCrashUpload(dump->m_uploadProgram, request, result.buffer(),
                                          DumpUploadResult::kMaxMessage + 1);
            result.status = rc != 0 ? 4 : 0;
        }
        if (ownDescriptor) CloseFileDescriptor(dumpFd);
    }
    if (dump != nullptr && dump->m_afterUpload != nullptr) dump->m_afterUpload(result.status, result.message());
    return succeeded;
}
