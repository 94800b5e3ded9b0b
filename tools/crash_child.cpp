// A program that installs the agent's crash handler and then fails in the way its first
// argument names, for the crash handler's tests:
//
//   crash_child <mode> <dump folder>
//
// segv: a second thread writes to an unmapped address; overflow: the main thread runs out of
// stack; overflow-worker: a second thread runs out of stack; zmq-io: ZeroMQ's I/O thread
// faults (in the free function of a message it has sent); two-threads: two threads write to an
// unmapped address, the second while the first one's dump is being written; segv-stdio: a second thread faults while it holds the
// C library's stdio list lock (inside fflush of every stream); invalid: an invalid-parameter report; purecall: a pure
// virtual call from a constructor; trap: a breakpoint instruction (dumped as a fault); exit-fault: the program
// returns from main and its main thread faults at the very end of exit, after the static
// objects were destroyed; agent: as segv, through
// InstallCrashHandler with the agent's own callback, on the dump folder or on several folders
// given as one argument separated by ":" (tried in that order), which posts the dump when a
// crash-report address and key follow (release "1.0.3.3", device id "child-device"), through
// this program started again in its upload role. "invalid-nodump" and
// "purecall-nodump" take the dump writer away first. "segv-mapped <file>" maps the file first,
// as a module's image would be (a hostile one, say), then does as segv. "many-threads": 150
// threads wait deep in their calls, each with about 480 KiB of stack in use, then one more
// thread, as deep, faults. Except for "agent", the callback prints
// one line "callback succeeded=<0|1> id=<dump id> assertion=<type or 0>" to standard output;
// the modes that fault on threads of their own first print "threads <id> [<id>]" with their
// kernel ids.
#include <dirent.h>
#include <zmq.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crashpath/crashhandler.h"
#include "platform/crashpath/crtreport.h"
#include "platform/multibyte.h"
#include "platform/process.h"
#include "trevassel/crash/crashinstall.h"
#include "trevassel/crash/uploadprocess.h"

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

// Not seen by the thread sanitizer either: two threads that fault on the same address would
// otherwise be reported as a data race before the store faults.
__attribute__((noinline, no_sanitize("thread"))) void WriteThroughNull() { *g_nowhere = 42; }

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

// True once a ".dmp" file is in `folder`.
bool DumpFileExists(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) found = true;
    }
    closedir(dir);
    return found;
}

void PrintThreads(int first, int second = 0) {
    if (second != 0) {
        printf("threads %d %d\n", first, second);
    } else {
        printf("threads %d\n", first);
    }
    fflush(stdout);
}

// The second thread runs out of stack; the main thread waits for it.
void OverflowOnSecondThread() {
    std::thread worker([] {
        PrintThreads(CurrentThreadId());
        Recurse(0);
    });
    worker.join();
}

// Two threads meet; one writes to an unmapped address at once, the other as soon as the dump of
// that fault has begun (its file exists), so the second fault comes while the first is dumped.
void FaultOnTwoThreadsAtOnce(const std::string& folder) {
    std::atomic<int> ready{0};
    std::atomic<int> ids[2] = {{0}, {0}};
    auto body = [&](int i) {
        ids[i] = CurrentThreadId();
        ++ready;
        while (ready.load() < 3) {
        }
        if (i == 1) {
            while (!DumpFileExists(folder)) {
            }
        }
        WriteThroughNull();
    };
    std::thread a(body, 0), b(body, 1);
    while (ready.load() < 2) std::this_thread::yield();
    PrintThreads(ids[0], ids[1]);
    ++ready;
    a.join();
    b.join();
}

// A stream whose writes fault. fflush(NULL) writes it out while it holds stdio's lock on the
// list of streams, which fopen and fclose take as well.
ssize_t WriteThroughNullCookie(void*, const char*, size_t) {
    WriteThroughNull();
    return -1;
}

void FaultHoldingStdioLock() {
    cookie_io_functions_t io{};
    io.write = WriteThroughNullCookie;
    FILE* stream = fopencookie(nullptr, "w", io);
    fputs("pending", stream);
    std::thread worker([] {
        PrintThreads(CurrentThreadId());
        fflush(nullptr);
    });
    worker.join();
}

// ZeroMQ calls a message's free function once the message has gone out, on its I/O thread.
void FreeThroughNull(void*, void*) { WriteThroughNull(); }

void FaultOnZmqIoThread() {
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    void* push = zmq_socket(context, ZMQ_PUSH);
    char endpoint[256];
    size_t size = sizeof(endpoint);
    if (zmq_bind(pull, "tcp://127.0.0.1:*") != 0 || zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0 ||
        zmq_connect(push, endpoint) != 0) {
        fprintf(stderr, "zmq set-up failed: %s\n", zmq_strerror(zmq_errno()));
        return;
    }
    static char payload[64] = "a frame whose free function faults";
    zmq_msg_t message;
    zmq_msg_init_data(&message, payload, sizeof(payload), FreeThroughNull, nullptr);
    zmq_msg_send(&message, push, 0);
    char received[64];
    zmq_recv(pull, received, sizeof(received), 0);
    zmq_recv(pull, received, sizeof(received), 0);  // waits for the end
}

// Set by the "exit-fault" mode: the last step of exit faults.
bool g_faultAtExit = false;

// Runs after the static destructors (the program's finalizers follow every at-exit function).
__attribute__((destructor)) void FaultAfterStaticDestructors() {
    if (g_faultAtExit) WriteThroughNull();
}

// fopen's "m" mode makes the C library map the whole file (at offset 0, readable) at the first
// read; the mapping lasts as long as the stream.
void MapFile(const char* path) {
    FILE* stream = fopen(path, "rm");
    if (stream == nullptr || fgetc(stream) == EOF) {
        fprintf(stderr, "cannot map %s\n", path);
        exit(2);
    }
}

// Each frame keeps a buffer the compiler cannot drop; `then` runs in the deepest one.
template <typename Fn>
__attribute__((noinline)) void DeepThen(int frames, const Fn& then) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(frames);
    if (frames > 0) {
        DeepThen(frames - 1, then);
    } else {
        then();
    }
    (void)frame[0];
}

void FaultBehindManyDeepThreads() {
    constexpr int kThreads = 150;
    constexpr int kFrames = 480;
    static std::mutex mutex;
    static std::condition_variable released;
    static std::atomic<bool> release{false};  // never set: the fault ends the program
    static std::atomic<int> deep{0};
    for (int i = 0; i < kThreads; ++i) {
        std::thread([] {
            DeepThen(kFrames, [] {
                ++deep;
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [] { return release.load(); });
            });
        }).detach();
    }
    while (deep.load() < kThreads) std::this_thread::yield();
    // Started last, so the last of the process's threads.
    std::thread worker([] {
        PrintThreads(CurrentThreadId());
        DeepThen(kFrames, [] { WriteThroughNull(); });
    });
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
    // Posts the dump of the "agent" mode, as the agent's own program does.
    if (const int uploaded = CrashUploadMain(argc, argv); uploaded >= 0) return uploaded;
    const bool withUpload = argc == 5 && std::string(argv[1]) == "agent";
    const bool withFile = argc == 4 && std::string(argv[1]) == "segv-mapped";
    if (argc != 3 && !withUpload && !withFile) {
        fprintf(stderr,
                "usage: crash_child <segv|overflow|overflow-worker|two-threads|segv-stdio|zmq-io|many-threads|invalid|"
                "purecall|trap|exit-fault|agent> <dump folder>\n"
                "       crash_child agent <dump folder>[:<dump folder>...] <crash-report url> <key>\n"
                "       crash_child segv-mapped <dump folder> <file>\n");
        return 2;
    }
    std::string mode = argv[1];
    const std::wstring folder = Utf8ToWide(argv[2]);
    DisableCoreFiles();
    InstallFaultFilter(nullptr);  // as the agent does first
    if (mode == "agent") {
        std::vector<std::wstring> folders;
        for (std::string list = argv[2];;) {
            const size_t colon = list.find(':');
            folders.push_back(Utf8ToWide(list.substr(0, colon)));
            if (colon == std::string::npos) break;
            list.erase(0, colon + 1);
        }
        DumpContext* context = nullptr;
        if (withUpload) {
            context = CreateDumpContext(argv[4], argv[3], "1.0.3.3", "child-device");
            context->m_beforeUpload = nullptr;  // keep the address given here, not the strategy's
        }
        InstallCrashHandler(folders, context);
        FaultOnSecondThread();
        return 1;
    }
    // "-nodump": the dump writer is missing, so every dump fails.
    const bool noDump = mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-nodump") == 0;
    if (noDump) mode.resize(mode.size() - 7);
    CrashRuntime runtime;
    // A dump of this small program takes well under a second; a dump that cannot finish ends
    // the program after this wait instead of the agent's minute.
    runtime.requestTimeoutMs = 20000;
    if (noDump) runtime.dumpWriter = nullptr;
    new CrashHandler(folder.c_str(), PrintingCallback, nullptr, runtime);
    if (mode == "segv") {
        FaultOnSecondThread();
    } else if (mode == "segv-mapped") {
        MapFile(argv[3]);
        FaultOnSecondThread();
    } else if (mode == "many-threads") {
        FaultBehindManyDeepThreads();
    } else if (mode == "invalid") {
        InvalidParameter(L"buffer != nullptr", L"CopyName", L"name.cpp", 42);
    } else if (mode == "purecall") {
        PureCallDerived d;
    } else if (mode == "overflow") {
        return Recurse(0);
    } else if (mode == "overflow-worker") {
        OverflowOnSecondThread();
    } else if (mode == "segv-stdio") {
        FaultHoldingStdioLock();
    } else if (mode == "two-threads") {
        FaultOnTwoThreadsAtOnce(argv[2]);
    } else if (mode == "zmq-io") {
        FaultOnZmqIoThread();
    } else if (mode == "trap") {
        asm volatile("int3");
    } else if (mode == "exit-fault") {
        g_faultAtExit = true;
        return 0;
    } else {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 1;  // not reached when the fault ended the process
}
