// The crash handler: its set-up, the hooks that take a fault or a runtime report in, the
// hand-over to the handler thread, and that thread's dump and callback. All of it may run while
// a faulting thread holds any lock of the C library, so all of it keeps the crash path's rule
// (scripts/crashpath-symbols.sh): system calls and memory set aside beforehand only, the set-up
// included (it starts the handler thread through StartRawThread, the one call that may
// allocate, before any fault can be caught).
#include "platform/crashpath/crashhandler.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/crashpath/utf8.h"

SignalSafeLock g_crashHandlerLock;
CrashHandler* g_crashHandlerStack[kMaxCrashHandlers] = {};
size_t g_crashHandlerStackSize = 0;
unsigned g_crashHandlerDepth = 0;

namespace {

constexpr long kMaxMemoryAround = 128;

// Raised at the start of each construction.
std::atomic<unsigned> g_crashHandlerCount{0};

// The handler thread writes the dump (its buffers for the memory map, a thread's status and
// program headers live on this stack) and runs the callback, which starts the upload process.
constexpr size_t kHandlerThreadStack = 512 * 1024;

// The dump file the handler thread's callback is told about (CrashHandler::DumpBeingReported).
__attribute__((tls_model("initial-exec"))) thread_local int t_dumpBeingReported = -1;

// A line of text built on the stack, cut at its capacity. Async-signal-safe.
class LineText {
public:
    void Add(const char* text) { Add(text, static_cast<size_t>(-1)); }
    // At most the first `count` bytes of `text`.
    void Add(const char* text, size_t count) {
        for (size_t i = 0; text != nullptr && i < count && text[i] != '\0' && m_size < sizeof(m_text) - 1; ++i) {
            m_text[m_size++] = text[i];
        }
    }
    void AddNumber(unsigned value, unsigned base = 10, int minDigits = 1) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while ((value != 0 || n < minDigits) && n < 16);
        while (n > 0 && m_size < sizeof(m_text) - 1) m_text[m_size++] = digits[--n];
    }
    // The text of errno value `error`, or its number.
    void AddError(int error) {
        const char* text = ErrnoText(error);
        if (text != nullptr) {
            Add(text);
        } else {
            Add("error ");
            AddNumber(error < 0 ? 0u : static_cast<unsigned>(error));
        }
    }
    void Write() {
        m_text[m_size++] = '\n';
        WriteToStandardError(m_text, m_size);
    }

private:
    char m_text[4096];
    size_t m_size = 0;
};

// Copies the wide text `text` into out[0..size) with a "/" at its end (none for an empty
// text); false (and out empty) when it does not fit.
bool CopyFolderPath(const wchar_t* text, wchar_t* out, size_t size) {
    size_t n = 0;
    for (; text != nullptr && text[n] != L'\0'; ++n) {
        if (n + 2 >= size) {
            out[0] = L'\0';
            return false;
        }
        out[n] = text[n];
    }
    if (n > 0 && out[n - 1] != L'/') out[n++] = L'/';
    out[n] = L'\0';
    return true;
}

// Appends the wide text `text` to out[0..size) at *at, cut at the capacity.
void AppendWide(wchar_t* out, size_t size, size_t* at, const wchar_t* text) {
    while (text != nullptr && *text != L'\0' && *at + 1 < size) out[(*at)++] = *text++;
    out[*at] = L'\0';
}

}  // namespace

// Picks the innermost handler that is not running yet and, while it runs, puts back the hooks
// that were in force before it was installed, so a fault inside the handler goes there.
// Async-signal-safe.
class ActiveHandlerGuard {
public:
    ActiveHandlerGuard() {
        g_crashHandlerLock.Lock();
        ++g_crashHandlerDepth;
        const size_t size = g_crashHandlerStackSize;
        m_handler = g_crashHandlerDepth <= size ? g_crashHandlerStack[size - g_crashHandlerDepth] : nullptr;
        if (m_handler != nullptr) {
            SetFaultFilter(m_handler->m_previousFilter);
            SetInvalidParameterHandler(m_handler->m_previousInvalidParameter);
            SetPurecallHandler(m_handler->m_previousPureCall);
        }
    }
    ~ActiveHandlerGuard() {
        SetFaultFilter(CrashHandler::OnFault);
        SetInvalidParameterHandler(CrashHandler::OnInvalidParameter);
        SetPurecallHandler(CrashHandler::OnPureCall);
        --g_crashHandlerDepth;
        g_crashHandlerLock.Unlock();
    }
    ActiveHandlerGuard(const ActiveHandlerGuard&) = delete;
    ActiveHandlerGuard& operator=(const ActiveHandlerGuard&) = delete;

    CrashHandler* handler() const { return m_handler; }

private:
    CrashHandler* m_handler;
};

CrashHandler::CrashHandler(const wchar_t* dumpFolder, MinidumpCallbackFn callback, void* context,
                           const CrashRuntime& runtime)
    : CrashHandler(&dumpFolder, 1, callback, context, runtime) {}

CrashHandler::CrashHandler(const wchar_t* const* dumpFolders, size_t folderCount, MinidumpCallbackFn callback,
                           void* context, const CrashRuntime& runtime)
    : m_callback(callback), m_callbackContext(context), m_requestTimeoutMs(runtime.requestTimeoutMs) {
    // The global lock is constant-initialised: the first handler has nothing to set up for it.
    g_crashHandlerCount.fetch_add(1);

    // First, while the lowest numbers are still free: at the fault these are what the dump and
    // its upload get when the process has no other descriptor left.
    ReserveDescriptors(m_reserved, kReservedDescriptors);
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

    for (size_t i = 0; i < folderCount && m_folderCount < kMaxDumpFolders; ++i) AddDumpFolder(dumpFolders[i]);
    NextDumpName();

    g_crashHandlerLock.Lock();
    if (g_crashHandlerStackSize < kMaxCrashHandlers) {
        g_crashHandlerStack[g_crashHandlerStackSize++] = this;
        m_previousFilter = InstallFaultFilter(OnFault);
        m_previousInvalidParameter = SetInvalidParameterHandler(OnInvalidParameter);
        m_previousPureCall = SetPurecallHandler(OnPureCall);
    }
    g_crashHandlerLock.Unlock();
}

void CrashHandler::AddDumpFolder(const wchar_t* path) {
    DumpFolder& f = m_dumpFolders[m_folderCount++];
    size_t length = 0;
    if (!CopyFolderPath(path, f.folder, kMaxFolderBytes) ||
        !WideToUtf8Into(f.folder, f.native, kMaxFolderBytes, &length)) {
        f.folder[0] = L'\0';
        f.native[0] = '\0';
        f.error = ENAMETOOLONG;
        f.refused = true;
        return;
    }
    FolderRefusal refusal;
    f.fd = OpenPrivateFolder(f.native, &refusal);
    if (f.fd >= 0 || refusal.kind == FolderRefusal::kNone) return;
    f.error = errno;
    f.refused = true;
    LineText line;
    line.Add("crash dump folder refused: ");
    // As it was opened: without the "/" that would have the link followed.
    line.Add(f.native, length > 1 ? length - 1 : length);
    switch (refusal.kind) {
        case FolderRefusal::kLink:
            line.Add(" is a symbolic link");
            break;
        case FolderRefusal::kNotFolder:
            line.Add(" is not a folder");
            break;
        case FolderRefusal::kOtherOwner:
            line.Add(" belongs to another user");
            break;
        default:
            line.Add(" has mode 0");
            line.AddNumber(refusal.mode, 8, 3);
            line.Add(", not 0700");
            break;
    }
    line.Add("; not used for crash dumps");
    line.Write();
}

void CrashHandler::FormatDumpId(const Guid& g, wchar_t (&id)[kDumpIdLength + 1]) {
    // Data1, Data2, Data3 and the eight bytes of Data4: 8-4-4-4-12 lower-case digits.
    const uint8_t bytes[16] = {static_cast<uint8_t>(g.data1 >> 24), static_cast<uint8_t>(g.data1 >> 16),
                               static_cast<uint8_t>(g.data1 >> 8),  static_cast<uint8_t>(g.data1),
                               static_cast<uint8_t>(g.data2 >> 8),  static_cast<uint8_t>(g.data2),
                               static_cast<uint8_t>(g.data3 >> 8),  static_cast<uint8_t>(g.data3),
                               g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                               g.data4[4], g.data4[5], g.data4[6], g.data4[7]};
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id[at++] = L'-';
        id[at++] = L"0123456789abcdef"[bytes[i] >> 4];
        id[at++] = L"0123456789abcdef"[bytes[i] & 15];
    }
    id[at] = L'\0';
}

void CrashHandler::NextDumpName() {
    Guid guid{};
    if (m_idGenerator != nullptr) m_idGenerator(&guid);
    FormatDumpId(guid, m_dumpId);
    size_t at = 0;
    AppendWide(m_dumpPath, sizeof(m_dumpPath) / sizeof(m_dumpPath[0]), &at, dumpFolder());
    AppendWide(m_dumpPath, sizeof(m_dumpPath) / sizeof(m_dumpPath[0]), &at, m_dumpId);
    AppendWide(m_dumpPath, sizeof(m_dumpPath) / sizeof(m_dumpPath[0]), &at, L".dmp");
    for (at = 0; m_dumpId[at] != L'\0'; ++at) m_dumpFileName[at] = static_cast<char>(m_dumpId[at]);
    memcpy(m_dumpFileName + at, ".dmp", 5);
}

bool CrashHandler::SignalDumpThread(ExceptionPointers* exceptionPointers, AssertionRecord* assertion) {
    // The handler thread cannot dump its own fault: it would wait for itself.
    if (FaultThreadId() == m_handlerThreadId.load(std::memory_order_acquire)) return false;
    m_requestLock.Lock();
    bool result = false;
    if (m_handlerThread) {
        m_requestThreadId = static_cast<uint32_t>(FaultThreadId());
        m_requestExceptionPointers = exceptionPointers;
        m_requestAssertion = assertion;
        const uint32_t sequence = m_requestSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
        m_startSemaphore.Release();
        // At most one stale answer can be waiting: the one to a request whose wait ran out.
        for (int i = 0; i < 2; ++i) {
            if (!m_finishSemaphore.Wait(m_requestTimeoutMs)) break;
            if (m_resultSequence.load(std::memory_order_acquire) == sequence) {
                result = m_result;
                m_requestThreadId = 0;
                m_requestExceptionPointers = nullptr;
                m_requestAssertion = nullptr;
                break;
            }
        }
        // When the wait ran out the request stays as it is: the handler thread may still be
        // reading it, and every road that gets here ends the process.
    }
    m_requestLock.Unlock();
    return result;
}

void CrashHandler::DumpThreadProc(void* raw) {
    CrashHandler* self = static_cast<CrashHandler*>(raw);
    self->m_handlerThreadId.store(FaultThreadId(), std::memory_order_release);
    MarkFaultServiceThread();
    for (;;) {
        if (!self->m_startSemaphore.Wait(-1)) continue;
        if (self->m_stop) return;
        const uint32_t sequence = self->m_requestSequence.load(std::memory_order_acquire);
        self->m_result = self->WriteDumpAndNotify(self->m_requestThreadId, self->m_requestExceptionPointers,
                                                  self->m_requestAssertion);
        self->m_resultSequence.store(sequence, std::memory_order_release);
        self->m_finishSemaphore.Release();
    }
}

int CrashHandler::DumpBeingReported() { return t_dumpBeingReported; }

bool CrashHandler::WriteDumpAndNotify(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                                      AssertionRecord* assertion) {
    // The dump and its upload may need every descriptor set aside: a leak that exhausted the
    // process's descriptors is a common cause of the very fault being reported.
    ReleaseDescriptors(m_reserved, kReservedDescriptors);
    const bool succeeded = WriteDumpFile(requestingThreadId, exceptionPointers, assertion, getpid());
    bool answer = succeeded;
    if (m_callback != nullptr) {
        const wchar_t* folder = m_usedFolder < m_folderCount ? m_dumpFolders[m_usedFolder].folder : L"";
        t_dumpBeingReported = succeeded ? m_dumpFile : -1;
        answer = m_callback(folder, m_dumpId, m_callbackContext, exceptionPointers, assertion, succeeded);
        t_dumpBeingReported = -1;
    }
    CloseFileDescriptor(m_dumpFile);
    m_dumpFile = -1;
    return answer;
}

MemoryRange CrashHandler::MemoryAround(uint64_t ip, uint64_t regionBase, uint64_t regionSize) {
    const uint64_t low = ip >= kMaxMemoryAround ? ip - kMaxMemoryAround : 0;
    const uint64_t high = ip + kMaxMemoryAround;
    const uint64_t base = regionBase > low ? regionBase : low;
    const uint64_t regionEnd = regionBase + regionSize;
    const uint64_t end = regionEnd < high ? regionEnd : high;
    return {base, static_cast<uint32_t>(end > base ? end - base : 0)};
}

bool CrashHandler::WriteDumpFile(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                                 AssertionRecord* assertion, int processId) {
    m_usedFolder = 0;
    CloseFileDescriptor(m_dumpFile);
    m_dumpFile = -1;
    if (m_dumpWriter == nullptr) return false;

    HandlerInfo handlerInfo{3, static_cast<uint32_t>(FaultThreadId()), requestingThreadId};
    const MinidumpUserStream streams[2] = {{kHandlerInfoStream, sizeof(HandlerInfo), &handlerInfo},
                                           {kAssertionStream, sizeof(AssertionRecord), assertion}};
    const MinidumpUserStreamInformation userStreams{assertion != nullptr ? 2u : 1u, streams};

    if (exceptionPointers != nullptr && exceptionPointers->contextRecord != nullptr) {
        const uint64_t ip = exceptionPointers->contextRecord->rip;
        uint64_t regionBase = 0, regionSize = 0;
        if (QueryMemoryRegion(ip, &regionBase, &regionSize)) {
            m_extraMemory[0] = MemoryAround(ip, regionBase, regionSize);
        }
    }

    // A refused folder keeps the error it was refused with; the others start afresh.
    for (size_t i = 0; i < m_folderCount; ++i) {
        if (!m_dumpFolders[i].refused) m_dumpFolders[i].error = 0;
    }
    size_t written = m_folderCount;
    for (size_t i = 0; i < m_folderCount; ++i) {
        if (m_dumpFolders[i].refused) continue;
        const int file = WriteDumpIn(&m_dumpFolders[i], requestingThreadId, exceptionPointers, &userStreams, processId);
        if (file >= 0) {
            written = i;
            m_dumpFile = file;
            break;
        }
        // A dump of this process is there already: this one is not written anywhere else.
        if (m_dumpFolders[i].error == EEXIST) break;
    }
    if (written != 0) ReportDumpFolders(written);
    if (written == m_folderCount) return false;
    m_usedFolder = written;
    return true;
}

int CrashHandler::WriteDumpIn(DumpFolder* f, uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                              const MinidumpUserStreamInformation* userStreams, int processId) {
    // A folder that could not be opened at installation may be there now; it is held to the
    // same rule.
    if (f->fd < 0) {
        FolderRefusal refusal;
        f->fd = OpenPrivateFolder(f->native, &refusal);
        f->refused = refusal.kind != FolderRefusal::kNone;
    }
    if (f->fd < 0) {
        f->error = errno;
        return -1;
    }
    const int file = CreateNewPrivateFileAt(f->fd, m_dumpFileName);
    if (file < 0) {
        f->error = errno;
        return -1;
    }

    MinidumpExceptionInformation exceptionInfo{requestingThreadId, nullptr, nullptr};
    if (exceptionPointers != nullptr) {
        exceptionInfo.exceptionRecord = exceptionPointers->exceptionRecord;
        exceptionInfo.contextRecord = exceptionPointers->contextRecord;
    }

    MemoryCursor cursor{m_extraMemory, m_extraMemory + 1};
    if (cursor.next->base == 0) ++cursor.next;
    const MinidumpCallbackInformation callback{MemoryCallback, &cursor};

    errno = 0;
    bool succeeded = m_dumpWriter(processId, file, m_dumpType, exceptionPointers != nullptr ? &exceptionInfo : nullptr,
                                  userStreams, &callback);
    f->error = errno != 0 ? errno : EIO;
    // The copy the upload reads, taken before the writer's descriptor is closed: some file
    // systems (a network one, one over quota) refuse the bytes only then, and the close must
    // tell it. Without a spare descriptor the file is opened again in its folder.
    int reader = succeeded ? DuplicateDescriptor(file) : -1;
    if (!CloseFileChecked(file) && succeeded) {
        f->error = errno;
        succeeded = false;
    }
    if (succeeded && reader < 0) reader = OpenFileAtForReading(f->fd, m_dumpFileName);
    if (succeeded) {
        f->error = 0;
        return reader;
    }
    CloseFileDescriptor(reader);
    RemoveFileAt(f->fd, m_dumpFileName);
    return -1;
}

void CrashHandler::ReportDumpFolders(size_t written) const {
    LineText line;
    if (written < m_folderCount) {
        line.Add("crash dump written to ");
        line.Add(m_dumpFolders[written].native);
        line.Add(m_dumpFileName);
        line.Add(" (");
    } else {
        line.Add("crash dump not written (");
    }
    bool first = true;
    for (size_t i = 0; i < m_folderCount; ++i) {
        const DumpFolder& f = m_dumpFolders[i];
        if (f.error == 0) continue;
        if (!first) line.Add("; ");
        first = false;
        line.Add(f.native);
        line.Add(": ");
        line.AddError(f.error);
    }
    if (first) line.Add("no dump folder");
    line.Add(")");
    line.Write();
}

bool CrashHandler::MemoryCallback(void* param, const MinidumpCallbackInput* input, MinidumpCallbackOutput* output) {
    switch (input->callbackType) {
        case kModuleCallback:
        case kThreadCallback:
        case kIncludeThreadCallback:
        case kIncludeModuleCallback:
            return true;
        case kMemoryCallback: {
            MemoryCursor* cursor = static_cast<MemoryCursor*>(param);
            if (cursor->next == cursor->end) return false;
            output->memoryBase = cursor->next->base;
            output->memorySize = cursor->next->length;
            ++cursor->next;
            return true;
        }
        case kCancelCallback:
            output->cancel = false;
            output->checkCancel = false;
            return true;
        default:
            return false;
    }
}

void CrashHandler::CopyAssertionText(char16_t (&field)[128], const wchar_t* text) {
    size_t at = 0;
    for (; text != nullptr && *text != L'\0'; ++text) {
        uint32_t cp = static_cast<uint32_t>(*text);
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
        if (cp >= 0x10000) {
            if (at + 2 > 127) break;  // never half a pair
            cp -= 0x10000;
            field[at++] = static_cast<char16_t>(0xd800 + (cp >> 10));
            field[at++] = static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            if (at + 1 > 127) break;
            field[at++] = static_cast<char16_t>(cp);
        }
    }
    for (; at < 128; ++at) field[at] = u'\0';
}

long CrashHandler::OnFault(int signalNumber, FaultRecord* record, CpuContext* context, int threadId) {
    ExceptionPointers pointers{signalNumber, record, context, threadId};
    return OnUnhandledException(&pointers);
}

long CrashHandler::OnUnhandledException(ExceptionPointers* exceptionPointers) {
    ActiveHandlerGuard guard;
    CrashHandler* handler = guard.handler();
    if (handler == nullptr) return kFaultContinueSearch;
    // A breakpoint (SIGTRAP) is dumped as any fault: under a debugger it never gets here.
    if (handler->SignalDumpThread(exceptionPointers, nullptr)) return kFaultExecuteHandler;
    if (handler->m_previousFilter != nullptr) {
        return handler->m_previousFilter(exceptionPointers->signalNumber, exceptionPointers->exceptionRecord,
                                         exceptionPointers->contextRecord, exceptionPointers->threadId);
    }
    return kFaultContinueSearch;
}

namespace {

// The fault record of a runtime report: the expression, the file and the line as parameters.
FaultRecord AssertionFault(uint32_t code, const AssertionRecord& assertion) {
    FaultRecord record{};
    record.exceptionCode = code;
    record.numberParameters = 3;
    record.exceptionInformation[0] = reinterpret_cast<uintptr_t>(assertion.expression);
    record.exceptionInformation[1] = reinterpret_cast<uintptr_t>(assertion.file);
    record.exceptionInformation[2] = assertion.line;
    return record;
}

}  // namespace

void CrashHandler::OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                      unsigned int line, uintptr_t reserved) {
    // The report ends the process as a fault does: it waits for a fault being served first.
    CpuContext context{};
    CaptureCpuContext(&context);
    EnterFaultService(&context);
    ActiveHandlerGuard guard;
    CrashHandler* handler = guard.handler();

    AssertionRecord assertion{};
    CopyAssertionText(assertion.expression, expression);
    CopyAssertionText(assertion.function, function);
    CopyAssertionText(assertion.file, file);
    assertion.line = line;
    assertion.type = kAssertionInvalidParameter;

    FaultRecord record = AssertionFault(kExceptionInvalidParameter, assertion);
    ExceptionPointers pointers{0, &record, &context, FaultThreadId()};

    if (handler == nullptr || !handler->SignalDumpThread(&pointers, &assertion)) {
        if (handler != nullptr && handler->m_previousInvalidParameter != nullptr) {
            handler->m_previousInvalidParameter(expression, function, file, line, reserved);
        } else {
            InvalidParameterNoInfo();
        }
    }
    // Same exit code as a clean end, but no at-exit teardown while other threads still run.
    ExitProcessNow(0);
}

void CrashHandler::OnPureCall() {
    CpuContext context{};
    CaptureCpuContext(&context);
    EnterFaultService(&context);
    ActiveHandlerGuard guard;
    CrashHandler* handler = guard.handler();

    AssertionRecord assertion{};
    assertion.type = kAssertionPureCall;

    FaultRecord record = AssertionFault(kExceptionNoncontinuable, assertion);
    ExceptionPointers pointers{0, &record, &context, FaultThreadId()};

    if (handler != nullptr && handler->SignalDumpThread(&pointers, &assertion)) ExitProcessNow(0);
    if (handler != nullptr && handler->m_previousPureCall != nullptr) {
        handler->m_previousPureCall();
        ExitProcessNow(0);
    }
    // The runtime ends the process its own way once the guard has put the hooks back.
}
