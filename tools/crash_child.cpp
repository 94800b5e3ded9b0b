// A program that installs the agent's crash handler and then fails in the way its first
// argument names, for the crash handler's tests:
//
//   crash_child <segv|overflow|invalid|purecall|trap|agent> <dump folder>
//
// segv: a second thread writes to an unmapped address; overflow: the main thread runs out of
// stack; invalid: an invalid-parameter report;
// purecall: a pure virtual call from a constructor; trap: a breakpoint instruction; agent: as
// segv, through InstallCrashHandler with the agent's own callback, which posts the dump when a
// crash-report address and key follow (release "1.0.3.3", device id "child-device"). "invalid-nodump" and
// "purecall-nodump" take the dump writer away first. Except for "agent", the
// callback prints one line "callback succeeded=<0|1> id=<dump id> assertion=<type or 0>"
// to standard output.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/crtreport.h"
#include "platform/multibyte.h"
#include "trevassel/crash/crashhandler.h"
#include "trevassel/crash/dumpcontext.h"

namespace {

bool PrintingCallback(const wchar_t*, const wchar_t* dumpId, void*, ExceptionPointers*, AssertionRecord* assertion,
                      bool succeeded) {
    printf("callback succeeded=%d id=%s assertion=%u\n", succeeded ? 1 : 0, WideToUtf8(dumpId).c_str(),
           assertion != nullptr ? assertion->type : 0u);
    fflush(stdout);
    return succeeded;
}

// Not null, so a null-pointer check of the sanitizer builds does not catch the store first;
// nothing is ever mapped there.
int* volatile g_nowhere = reinterpret_cast<int*>(16);

__attribute__((noinline)) void WriteThroughNull() { *g_nowhere = 42; }

// Each frame keeps a buffer the compiler cannot drop, until the stack runs out long before the
// limit.
volatile int g_depthLimit = 1 << 30;

__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return depth < g_depthLimit ? Recurse(depth + 1) + frame[0] : 0;
}

__attribute__((noinline)) void FaultOnSecondThread() {
    std::thread worker([] { WriteThroughNull(); });
    worker.join();
}

}  // namespace

// Outside the anonymous namespace, so the compiler cannot prove which override runs and
// calls through the vtable slot, which holds the pure-call entry while the base is constructed.
struct PureCallBase {
    PureCallBase() { Start(); }
    virtual ~PureCallBase() = default;
    __attribute__((noinline)) void Start() { Run(); }
    virtual void Run() = 0;
};
struct PureCallDerived : PureCallBase {
    void Run() override {}
};

int main(int argc, char** argv) {
    const bool withUpload = argc == 5 && std::string(argv[1]) == "agent";
    if (argc != 3 && !withUpload) {
        fprintf(stderr,
                "usage: crash_child <segv|overflow|invalid|purecall|trap|agent> <dump folder>\n"
                "       crash_child agent <dump folder> <crash-report url> <key>\n");
        return 2;
    }
    std::string mode = argv[1];
    const std::wstring folder = Utf8ToWide(argv[2]);
    DisableCoreFiles();
    InstallFaultFilter(nullptr);  // as the agent does first
    if (mode == "agent") {
        DumpContext* context = nullptr;
        if (withUpload) {
            context = CreateDumpContext(argv[4], argv[3], "1.0.3.3", "child-device");
            context->m_beforeUpload = nullptr;  // keep the address given here, not the strategy's
        }
        InstallCrashHandler(folder, context);
        FaultOnSecondThread();
        return 1;
    }
    // "-nodump": the dump writer is missing, so every dump fails.
    const bool noDump = mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-nodump") == 0;
    if (noDump) mode.resize(mode.size() - 7);
    CrashRuntime runtime;
    if (noDump) runtime.dumpWriter = nullptr;
    new CrashHandler(folder, PrintingCallback, nullptr, runtime);
    if (mode == "segv") {
        FaultOnSecondThread();
    } else if (mode == "invalid") {
        InvalidParameter(L"buffer != nullptr", L"CopyName", L"name.cpp", 42);
    } else if (mode == "purecall") {
        PureCallDerived d;
    } else if (mode == "overflow") {
        return Recurse(0);
    } else if (mode == "trap") {
        asm volatile("int3");
    } else {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 1;  // not reached when the fault ended the process
}
