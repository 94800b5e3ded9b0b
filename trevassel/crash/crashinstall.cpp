// The crash handler's set-up: everything the crash path needs, prepared before any fault
// (handler thread, semaphores, dump folders, dump name), and the installation. What runs after
// a fault is in platform/crashpath/crashhandler.cpp.
#include "platform/crashpath/crashhandler.h"

#include <atomic>
#include <cwchar>

#include "platform/multibyte.h"
#include "platform/crashpath/dumpcontext.h"

namespace {

// Raised at the start of each construction.
std::atomic<unsigned> g_crashHandlerCount{0};

// The handler thread writes the dump (its buffers for the memory map, a thread's status and
// program headers live on this stack) and runs the callback, which starts the upload process.
constexpr size_t kHandlerThreadStack = 512 * 1024;

}  // namespace

CrashHandler::CrashHandler(const std::wstring& dumpFolder, MinidumpCallbackFn callback, void* context,
                           const CrashRuntime& runtime)
    : CrashHandler(std::vector<std::wstring>{dumpFolder}, callback, context, runtime) {}

CrashHandler::CrashHandler(const std::vector<std::wstring>& dumpFolders, MinidumpCallbackFn callback, void* context,
                           const CrashRuntime& runtime)
    : m_callback(callback), m_callbackContext(context), m_requestTimeoutMs(runtime.requestTimeoutMs) {
    // The global lock is constant-initialised: the first handler has nothing to set up for it.
    ++g_crashHandlerCount;

    // A thread that faults while a dump is written waits as long as the dump's requester does.
    SetFaultWaitLimit(m_requestTimeoutMs);
    // The dump writer's memory and system facts, so that after a fault it takes nothing from
    // the heap.
    PrepareMinidumpWriter();
    if (m_startSemaphore.Create() && m_finishSemaphore.Create()) {
        m_handlerThread = StartRawThread(kHandlerThreadStack, DumpThreadProc, this, kHandlerThreadName);
    }
    m_dumpWriter = runtime.dumpWriter;
    m_idGenerator = runtime.idGenerator;

    for (const std::wstring& folder : dumpFolders) {
        DumpFolder f;
        f.folder = folder;
        if (!f.folder.empty() && f.folder.back() != L'/') f.folder += L'/';
        f.native = WideToUtf8(f.folder);
        f.fd = OpenPrivateFolder(f.native.c_str());
        m_dumpFolders.push_back(std::move(f));
    }
    m_dumpFolder = dumpFolders.empty() ? std::wstring() : dumpFolders.front();
    NextDumpName();
    m_extraMemory.push_back({0, 0});

    g_crashHandlerLock.Lock();
    if (g_crashHandlerStack == nullptr) g_crashHandlerStack = new std::vector<CrashHandler*>();
    g_crashHandlerStack->push_back(this);
    m_previousFilter = InstallFaultFilter(OnFault);
    m_previousInvalidParameter = SetInvalidParameterHandler(OnInvalidParameter);
    m_previousPureCall = SetPurecallHandler(OnPureCall);
    g_crashHandlerLock.Unlock();
}

std::wstring CrashHandler::FormatDumpId(const Guid& g) {
    wchar_t text[40];
    swprintf(text, sizeof(text) / sizeof(text[0]), L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2), static_cast<unsigned>(g.data3),
             g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

void CrashHandler::NextDumpName() {
    Guid guid{};
    if (m_idGenerator != nullptr) m_idGenerator(&guid);
    m_dumpId = FormatDumpId(guid);
    m_dumpPath = m_dumpFolder;
    if (!m_dumpPath.empty() && m_dumpPath.back() != L'/') m_dumpPath += L'/';
    m_dumpPath += m_dumpId + L".dmp";
    m_dumpFileName = WideToUtf8(m_dumpId + L".dmp");
}

void InstallCrashHandler(const std::wstring& dumpFolder, DumpContext* context) {
    InstallCrashHandler(std::vector<std::wstring>{dumpFolder}, context);
}

void InstallCrashHandler(const std::vector<std::wstring>& dumpFolders, DumpContext* context) {
    // Everything the callback would look up after a fault, looked up before the first one can
    // be caught.
    PrepareDumpContext(context);
    CrashHandler* handler = new CrashHandler(dumpFolders, MinidumpCallback, context);
    if (context != nullptr && context->m_magic == kDumpContextMagic) {
        context->m_dumpFolder = NarrowPath(handler->dumpFolder().c_str());
        context->m_dumpId = NarrowPath(handler->dumpId().c_str());
    }
}

std::vector<std::string> DumpFolderCandidates(const char* tmpDir, const std::string& moduleDir) {
    std::vector<std::string> folders;
    auto add = [&folders](std::string base) {
        if (base.empty()) return;
        if (base.back() != '/') base += '/';
        base += "vant_col_temp/";
        for (const std::string& f : folders) {
            if (f == base) return;
        }
        folders.push_back(base);
    };
    if (tmpDir != nullptr) add(tmpDir);
    add("/tmp");
    add(moduleDir);
    return folders;
}
