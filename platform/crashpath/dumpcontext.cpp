// The minidump callback after a fault: the agent's DumpContext read as it was prepared before
// the fault, the address and key in force, and the post handed to a fresh process
// (RunCrashUpload). It runs on the crash handler's thread while the faulting thread may hold
// any lock of the C library, under this folder's rule (CMakeLists.txt here). The context's
// set-up and the posting itself are in trevassel/crash/dumpcontext.cpp.
#include "platform/crashpath/dumpcontext.h"

#include <cstring>

#include "platform/crashpath/utf8.h"
#include "platform/crashpath/crashupload.h"
#include "trevassel/strategycenter.h"

void DumpUploadResult::SetMessage(const char* message) {
    size_t length = message != nullptr ? std::strlen(message) : 0;
    if (length > kMaxMessage) length = kMaxMessage;
    if (length > 0) std::memmove(m_message, message, length);
    m_message[length] = '\0';
}

void RefreshDumpContext(void* context) {
    DumpContext* dump = static_cast<DumpContext*>(context);
    if (dump == nullptr || dump->m_magic != kDumpContextMagic || dump->m_keptPastExit.load()) return;
    if (const DumpTarget* target = g_strategyCenter.PublishedDumpTarget()) {
        dump->m_target.store(target, std::memory_order_release);
    }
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
        // The folder, the id and the user name were set when the handler was installed
        // (PrepareDumpContext); the address and key are the ones in force now.
        if (dump->m_beforeUpload != nullptr) dump->m_beforeUpload(dump);
        const DumpTarget* target = dump->m_target.load(std::memory_order_acquire);
        const std::string& url = target != nullptr ? target->addr : dump->m_url;
        const std::string& key = target != nullptr ? target->key : dump->m_key;
        // The folder ends with its separator.
        char dumpPath[4096];
        size_t folderLength = 0, idLength = 0, extensionLength = 0;
        const bool pathFits =
            WideToUtf8Into(dumpFolder, dumpPath, sizeof(dumpPath), &folderLength) &&
            WideToUtf8Into(dumpId, dumpPath + folderLength, sizeof(dumpPath) - folderLength, &idLength) &&
            WideToUtf8Into(L".dmp", dumpPath + folderLength + idLength, sizeof(dumpPath) - folderLength - idLength,
                           &extensionLength);
        if (url.empty()) {
            result.status = 3;
            result.SetMessage("sentry url is null");
        } else if (!pathFits) {
            result.status = 4;
            result.SetMessage("File Not Existed");
        } else {
            const CrashUploadView request{&url, &key, dumpPath, &dump->m_caInfoPath, dump->m_timeout, &dump->m_fields};
            const int rc = RunCrashUpload(dump->m_uploadProgram.c_str(), request, result.buffer(),
                                          DumpUploadResult::kMaxMessage + 1);
            result.status = rc != 0 ? 4 : 0;
        }
    }
    if (dump != nullptr && dump->m_afterUpload != nullptr) dump->m_afterUpload(result.status, result.message());
    return succeeded;
}
