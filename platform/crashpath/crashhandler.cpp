// The crash handler after a fault: the hooks that take a fault or a runtime report in, the
// hand-over to the handler thread, and that thread's dump and callback. This runs while the
// faulting thread may hold any lock of the C library, under this folder's rule (CMakeLists.txt
// here): nothing allocates, uses stdio or locales, or takes a lock another thread may hold.
// The handler's set-up (construction, dump name, installation) is in
// trevassel/crash/crashhandler.cpp.
#include "platform/crashpath/crashhandler.h"

#include <cerrno>

#include "platform/process.h"

SignalSafeLock g_crashHandlerLock;
std::vector<CrashHandler*>* g_crashHandlerStack = nullptr;
unsigned g_crashHandlerDepth = 0;

namespace {

constexpr long kMaxMemoryAround = 128;

}  // namespace

// Picks the innermost handler that is not running yet and, while it runs, puts back the hooks
// that were in force before it was installed, so a fault inside the handler goes there.
// Async-signal-safe.
class ActiveHandlerGuard {
public:
    ActiveHandlerGuard() {
        g_crashHandlerLock.Lock();
        ++g_crashHandlerDepth;
        const size_t size = g_crashHandlerStack == nullptr ? 0 : g_crashHandlerStack->size();
        m_handler = g_crashHandlerDepth <= size ? (*g_crashHandlerStack)[size - g_crashHandlerDepth] : nullptr;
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

bool CrashHandler::WriteDumpAndNotify(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                                      AssertionRecord* assertion) {
    const bool succeeded = WriteDumpFile(requestingThreadId, exceptionPointers, assertion, CurrentProcessId());
    if (m_callback == nullptr) return succeeded;
    const wchar_t* folder = m_usedFolder < m_dumpFolders.size() ? m_dumpFolders[m_usedFolder].folder.c_str()
                                                                 : m_dumpFolder.c_str();
    return m_callback(folder, m_dumpId.c_str(), m_callbackContext, exceptionPointers, assertion, succeeded);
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

    for (DumpFolder& f : m_dumpFolders) f.error = 0;
    size_t written = m_dumpFolders.size();
    for (size_t i = 0; i < m_dumpFolders.size(); ++i) {
        if (WriteDumpIn(&m_dumpFolders[i], requestingThreadId, exceptionPointers, &userStreams, processId)) {
            written = i;
            break;
        }
        // A dump of this process is there already: this one is not written anywhere else.
        if (m_dumpFolders[i].error == EEXIST) break;
    }
    if (written != 0) ReportDumpFolders(written);
    if (written == m_dumpFolders.size()) return false;
    m_usedFolder = written;
    return true;
}

bool CrashHandler::WriteDumpIn(DumpFolder* f, uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                               const MinidumpUserStreamInformation* userStreams, int processId) {
    // A folder that could not be opened at installation may be there now.
    if (f->fd < 0) f->fd = OpenPrivateFolder(f->native.c_str());
    if (f->fd < 0) {
        f->error = errno;
        return false;
    }
    const int file = CreateNewPrivateFileAt(f->fd, m_dumpFileName.c_str());
    if (file < 0) {
        f->error = errno;
        return false;
    }

    MinidumpExceptionInformation exceptionInfo{requestingThreadId, nullptr, nullptr};
    if (exceptionPointers != nullptr) {
        exceptionInfo.exceptionRecord = exceptionPointers->exceptionRecord;
        exceptionInfo.contextRecord = exceptionPointers->contextRecord;
    }

    MemoryCursor cursor{m_extraMemory.data(), m_extraMemory.data() + m_extraMemory.size()};
    if (cursor.next->base == 0) ++cursor.next;
    const MinidumpCallbackInformation callback{MemoryCallback, &cursor};

    errno = 0;
    bool succeeded = m_dumpWriter(processId, file, m_dumpType, exceptionPointers != nullptr ? &exceptionInfo : nullptr,
                                  userStreams, &callback);
    f->error = errno != 0 ? errno : EIO;
    // Some file systems (a network one, one over quota) refuse the bytes only when the file is
    // closed.
    if (!CloseFileChecked(file) && succeeded) {
        f->error = errno;
        succeeded = false;
    }
    if (succeeded) {
        f->error = 0;
    } else {
        RemoveFileAt(f->fd, m_dumpFileName.c_str());
    }
    return succeeded;
}

namespace {

// A line of text built on the stack, cut at its capacity. Async-signal-safe.
class LineText {
public:
    void Add(const char* text) {
        while (text != nullptr && *text != '\0' && m_size < sizeof(m_text) - 1) m_text[m_size++] = *text++;
    }
    void AddNumber(int value) {
        char digits[16];
        int n = 0;
        unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 16);
        while (n > 0 && m_size < sizeof(m_text) - 1) m_text[m_size++] = digits[--n];
    }
    void Write() {
        m_text[m_size++] = '\n';
        WriteToStandardError(m_text, m_size);
    }

private:
    char m_text[4096];
    size_t m_size = 0;
};

}  // namespace

void CrashHandler::ReportDumpFolders(size_t written) const {
    LineText line;
    if (written < m_dumpFolders.size()) {
        line.Add("crash dump written to ");
        line.Add(m_dumpFolders[written].native.c_str());
        line.Add(m_dumpFileName.c_str());
        line.Add(" (");
    } else {
        line.Add("crash dump not written (");
    }
    bool first = true;
    for (const DumpFolder& f : m_dumpFolders) {
        if (f.error == 0) continue;
        if (!first) line.Add("; ");
        first = false;
        line.Add(f.native.c_str());
        line.Add(": ");
        const char* text = ErrnoText(f.error);
        if (text != nullptr) {
            line.Add(text);
        } else {
            line.Add("error ");
            line.AddNumber(f.error);
        }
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
    // A breakpoint or single step is the debugger's: no dump.
    if (!IsDebugTrapSignal(exceptionPointers->signalNumber) && handler->SignalDumpThread(exceptionPointers, nullptr)) {
        return kFaultExecuteHandler;
    }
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
