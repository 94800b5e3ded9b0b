// The agent's own crash handler: catches fatal signals, invalid-parameter reports and pure
// virtual calls anywhere in the process, writes a minidump of the process from a handler
// thread of its own and hands the outcome to a minidump callback. Its set-up is in
// crashhandler.cpp here; what runs after a fault (the hooks, the hand-over, the handler
// thread's dump) is in platform/crashpath/crashhandler.cpp, under that folder's rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crashpath/cpucontext.h"
#include "platform/crashpath/crashsupport.h"
#include "platform/crashpath/crtreport.h"
#include "platform/crashpath/faultfilter.h"
#include "platform/crashpath/minidump.h"
#include "platform/crashsetup.h"
#include "trevassel/crash/crashtypes.h"

// The fault a handler serves. For a fatal signal the records are the signal handler's and live
// on the faulting thread's stack while it waits; for the two runtime reports they are made by
// the handler on the requesting thread's stack.
struct ExceptionPointers {
    int signalNumber;              // the fatal signal; 0 for an invalid-parameter or pure-call report
    FaultRecord* exceptionRecord;  // siginfo as an exception record
    CpuContext* contextRecord;     // the faulting thread's registers
    int threadId;                  // the faulting thread's kernel id
};

// Extra memory saved in a dump besides the stacks.
struct MemoryRange {
    uint64_t base;
    uint32_t length;
};

// Payload of minidump user stream 0x47670001, 12 bytes, little-endian.
struct HandlerInfo {
    uint32_t validity;            // 3: both thread ids are valid
    uint32_t dumpThreadId;        // the handler thread, which writes the dump
    uint32_t requestingThreadId;  // the thread of the fault or report
};
static_assert(sizeof(HandlerInfo) == 12, "HandlerInfo is a 12-byte stream payload");

constexpr uint32_t kHandlerInfoStream = 0x47670001;
constexpr uint32_t kAssertionStream = 0x47670002;
constexpr uint32_t kAssertionInvalidParameter = 1;
constexpr uint32_t kAssertionPureCall = 2;
// The exception codes of the two runtime reports, as the handler's exception record and the
// callback carry them. In the dump file, where readers take the code for a signal number, the
// exception code is SIGABRT (6) and this code is the record's fourth parameter (index 3),
// after the expression's address, the file's address and the line (see DumpedException).
constexpr uint32_t kExceptionInvalidParameter = 0xC000000D;
constexpr uint32_t kExceptionNoncontinuable = 0xC0000025;

// The run-time entry points a handler uses, looked up once at construction; a null one is a
// facility that is missing (tests take them away).
struct CrashRuntime {
    MiniDumpWriteDumpFn dumpWriter = MiniDumpWriteDump;
    UuidCreateFn idGenerator = UuidCreate;
    // How long a faulting thread waits for the handler thread before it goes on as for a
    // failed dump; a thread that faults meanwhile waits as long for the dump in progress.
    long requestTimeoutMs = 60000;
};

// One per process in the agent, created by InstallCrashHandler and never destroyed: its handler
// thread lives until the process ends. Construction and the public members are not
// signal-safe unless marked.
class CrashHandler {
public:
    // Prepares everything the crash path needs (handler thread, semaphores, entry points, dump
    // name) and installs the three hooks, keeping the ones they replace. `context` is not
    // owned and must outlive the process; `dumpFolder` should end with "/".
    CrashHandler(const std::wstring& dumpFolder, MinidumpCallbackFn callback, void* context,
                 const CrashRuntime& runtime = CrashRuntime());
    // The same with folders to fall back on, in order: a dump that cannot be written in one
    // (full, read-only, removed: anything but a dump already there) is written in the next,
    // and no partial file is left behind. Each folder is opened (made 0700 when missing, a
    // real directory of ours) now, and the dump is made in exactly that folder; one that
    // cannot be opened now is tried again at the fault. When the dump did not go to the first
    // folder, one line on standard error says where it went, or why none was written. The
    // callback gets the folder the dump is in.
    CrashHandler(const std::vector<std::wstring>& dumpFolders, MinidumpCallbackFn callback, void* context,
                 const CrashRuntime& runtime = CrashRuntime());
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // The three hooks, process-wide. Async-signal-safe on the requesting side: they only fill
    // records on their own stack, signal the handler thread and wait for it. The two runtime
    // reports first wait, as a faulting thread does, for a fault already being dumped
    // (EnterFaultService).
    static long OnUnhandledException(ExceptionPointers* exceptionPointers);
    static void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                   unsigned int line, uintptr_t reserved);
    static void OnPureCall();

    // Asks the handler thread for a dump on behalf of the calling thread and waits for it, at
    // most the runtime's request time-out. The outcome (dump written and callback's answer);
    // false without a handler thread, on the handler thread itself (its own fault cannot be
    // dumped by it), or when the wait ran out. Async-signal-safe.
    bool SignalDumpThread(ExceptionPointers* exceptionPointers, AssertionRecord* assertion);

    // Run on the handler thread after a fault, while the faulting thread may hold any lock of
    // the C library: async-signal-safe in what they call (the dump writer takes nothing from
    // the heap, the agent's callback starts a process to upload). The callback must be as
    // careful.
    bool WriteDumpAndNotify(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                            AssertionRecord* assertion);
    bool WriteDumpFile(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers, AssertionRecord* assertion,
                       int processId);

    // The callback handed to the dump writer: `param` is a cursor over the extra-memory list.
    // Async-signal-safe, as are MemoryAround and CopyAssertionText; FormatDumpId is not.
    static bool MemoryCallback(void* param, const MinidumpCallbackInput* input, MinidumpCallbackOutput* output);

    // At most 256 bytes around `ip`, clipped to the region [regionBase, regionBase + regionSize).
    static MemoryRange MemoryAround(uint64_t ip, uint64_t regionBase, uint64_t regionSize);

    // The dump id a GUID gives: 36 lower-case characters.
    static std::wstring FormatDumpId(const Guid& guid);

    // Fills an AssertionRecord's text field: at most 127 UTF-16 units and a NUL; null is empty.
    static void CopyAssertionText(char16_t (&field)[128], const wchar_t* text);

    // The first folder as it was given, as the callback gets it; its dump path.
    const std::wstring& dumpFolder() const { return m_dumpFolder; }
    const std::wstring& dumpId() const { return m_dumpId; }
    const std::wstring& dumpPath() const { return m_dumpPath; }
    bool hasHandlerThread() const { return m_handlerThread; }

    // The name the handler thread gives itself.
    static constexpr const char* kHandlerThreadName = "crash handler";

private:
    friend class ActiveHandlerGuard;
    struct MemoryCursor {
        const MemoryRange* next;
        const MemoryRange* end;
    };

    // A folder the dump may go to, ready before any fault.
    struct DumpFolder {
        std::wstring folder;  // as the callback gets it, ending with "/"
        std::string native;   // as the file system takes it
        int fd = -1;          // the folder opened at installation; -1: opened at the fault
        int error = 0;        // why the last attempt failed there (errno)
    };

    static void DumpThreadProc(void* self);
    static long OnFault(int signalNumber, FaultRecord* record, CpuContext* context, int threadId);
    void NextDumpName();
    // One attempt in folder `f`: true when the whole dump was written there; otherwise the
    // folder's error is set and no file of ours is left there.
    bool WriteDumpIn(DumpFolder* f, uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                     const MinidumpUserStreamInformation* userStreams, int processId);
    // The standard-error line of a dump that did not go to the first folder. Async-signal-safe.
    void ReportDumpFolders(size_t written) const;

    MinidumpCallbackFn m_callback;
    void* m_callbackContext;
    std::wstring m_dumpFolder;
    std::wstring m_dumpId;
    std::wstring m_dumpPath;
    std::string m_dumpFileName;  // the id and ".dmp", as the file system takes it
    std::vector<DumpFolder> m_dumpFolders;
    // The folder the last dump went to (index into m_dumpFolders), or the first one when none.
    size_t m_usedFolder = 0;
    MiniDumpWriteDumpFn m_dumpWriter = nullptr;
    uint32_t m_dumpType = kMiniDumpNormal;
    UuidCreateFn m_idGenerator = nullptr;
    long m_requestTimeoutMs;
    FaultFilter m_previousFilter = nullptr;
    InvalidParameterHandler m_previousInvalidParameter = nullptr;
    PureCallHandler m_previousPureCall = nullptr;
    bool m_handlerThread = false;
    std::atomic<int> m_handlerThreadId{0};  // kernel id, set when the handler thread starts
    bool m_stop = false;
    SignalSafeLock m_requestLock;
    PipeSemaphore m_startSemaphore;
    PipeSemaphore m_finishSemaphore;
    // The request: written by the requesting thread before it releases the start semaphore,
    // read by the handler thread after it takes it. A sequence number tells a late answer to a
    // request whose wait ran out from the answer to the current one.
    uint32_t m_requestThreadId = 0;
    ExceptionPointers* m_requestExceptionPointers = nullptr;
    AssertionRecord* m_requestAssertion = nullptr;
    std::atomic<uint32_t> m_requestSequence{0};
    std::atomic<uint32_t> m_resultSequence{0};
    bool m_result = false;
    std::vector<MemoryRange> m_extraMemory;
};

// State of the installed handlers, shared by their set-up and their crash path. Changed only
// under g_crashHandlerLock, the first lock in the order, before a handler's request lock.
extern SignalSafeLock g_crashHandlerLock;
// Installed handlers, innermost last; made by the first construction, never shrinks.
extern std::vector<CrashHandler*>* g_crashHandlerStack;
// Handler invocations in progress.
extern unsigned g_crashHandlerDepth;

// Installs the agent's one crash handler on `dumpFolder` (ends with "/"), with MinidumpCallback
// and `context` (not owned, must outlive the process), prepared first (PrepareDumpContext);
// the context's folder and id are then the handler's. The handler is never freed. Not
// signal-safe.
void InstallCrashHandler(const std::wstring& dumpFolder, DumpContext* context);
// The same with folders to fall back on, in order (see CrashHandler).
void InstallCrashHandler(const std::vector<std::wstring>& dumpFolders, DumpContext* context);

// The agent's dump folders, in the order a dump tries them: "vant_col_temp/" in $TMPDIR
// (`tmpDir`, when set and not empty), in /tmp, and in the program's folder `moduleDir` (ends
// with "/"; none when empty); each ends with "/" and is listed once.
std::vector<std::string> DumpFolderCandidates(const char* tmpDir, const std::string& moduleDir);
