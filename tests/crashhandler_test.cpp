#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/crashpath/crashhandler.h"
#include "platform/crashpath/faultfilter.h"
#include "platform/multibyte.h"
#include "platform/process.h"
#include "support/elfimage.h"
#include "support/minidumpreader.h"
#include "support/testutil.h"
#include "trevassel/crash/crashinstall.h"

namespace {

namespace fs = std::filesystem;
using testutil::MinidumpReader;

constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigSegv = 11;

std::vector<std::string> DumpFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

// 36 characters: lower-case hexadecimal digits in groups of 8-4-4-4-12.
bool IsDumpId(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::u16string Text(const char16_t (&field)[128]) { return std::u16string(field); }

// An ASCII path as a dump's module list holds it.
std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// ---- Pure pieces ----

std::wstring DumpId(const Guid& guid) {
    wchar_t id[CrashHandler::kDumpIdLength + 1];
    CrashHandler::FormatDumpId(guid, id);
    return id;
}

TEST(CrashHandlerParts, DumpIdFormat) {
    EXPECT_EQ(DumpId(Guid{}), L"00000000-0000-0000-0000-000000000000");
    const Guid guid{0x1234abcd, 0x9abc, 0x4ef0, {0xa1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xff}};
    EXPECT_EQ(DumpId(guid), L"1234abcd-9abc-4ef0-a102-0304050607ff");

    Guid random{};
    ASSERT_EQ(UuidCreate(&random), 0);
    const std::string id = WideToUtf8(DumpId(random));
    EXPECT_TRUE(IsDumpId(id)) << id;
    EXPECT_EQ(id[14], '4') << "version 4";
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "RFC 4122 variant";
}

TEST(CrashHandlerParts, MemoryAroundInstructionPointer) {
    struct Case {
        uint64_t ip, regionBase, regionSize, base;
        uint32_t length;
    } cases[] = {
        {0x10000 + 100, 0x10000, 0x1000, 0x10000, 228},           // near the region start
        {0x10800, 0x10000, 0x1000, 0x10800 - 128, 256},          // well inside
        {0x11000 - 10, 0x10000, 0x1000, 0x11000 - 138, 138},     // near the region end
        {40, 0, 0x1000, 0, 168},                                 // no wrap below address 0
    };
    for (const Case& c : cases) {
        MemoryRange r = CrashHandler::MemoryAround(c.ip, c.regionBase, c.regionSize);
        EXPECT_EQ(r.base, c.base) << std::hex << c.ip;
        EXPECT_EQ(r.length, c.length) << std::hex << c.ip;
    }
}

TEST(CrashHandlerParts, MemoryCallbackAnswers) {
    const MemoryRange ranges[1] = {{0x5000, 200}};
    struct Cursor {
        const MemoryRange* next;
        const MemoryRange* end;
    } cursor{ranges, ranges + 1};
    struct Case {
        uint32_t type;
        bool answer;
    } cases[] = {{kModuleCallback, true},        {kThreadCallback, true}, {kThreadExCallback, false},
                 {kIncludeThreadCallback, true}, {kIncludeModuleCallback, true}, {9, false}};
    for (const Case& c : cases) {
        MinidumpCallbackInput in{1, c.type, 0, 0};
        MinidumpCallbackOutput out{};
        EXPECT_EQ(CrashHandler::MemoryCallback(&cursor, &in, &out), c.answer) << c.type;
    }
    MinidumpCallbackInput cancel{1, kCancelCallback, 0, 0};
    MinidumpCallbackOutput cancelOut{0, 0, true, true};
    EXPECT_TRUE(CrashHandler::MemoryCallback(&cursor, &cancel, &cancelOut));
    EXPECT_FALSE(cancelOut.cancel);
    EXPECT_FALSE(cancelOut.checkCancel);

    MinidumpCallbackInput memory{1, kMemoryCallback, 0, 0};
    MinidumpCallbackOutput out{};
    EXPECT_TRUE(CrashHandler::MemoryCallback(&cursor, &memory, &out));
    EXPECT_EQ(out.memoryBase, 0x5000u);
    EXPECT_EQ(out.memorySize, 200u);
    EXPECT_FALSE(CrashHandler::MemoryCallback(&cursor, &memory, &out));
}

TEST(CrashHandlerParts, AssertionTextsFitTheirFields) {
    struct Case {
        const wchar_t* text;
        std::u16string expected;
    } cases[] = {
        {nullptr, u""},
        {L"index < size", u"index < size"},
        {L"\u00e9\U0001F600", u"\u00e9\U0001F600"},  // a pair for the character beyond the BMP
    };
    for (const Case& c : cases) {
        char16_t field[128];
        memset(field, 0xff, sizeof(field));
        CrashHandler::CopyAssertionText(field, c.text);
        EXPECT_EQ(Text(field), c.expected);
    }
    // Long texts keep 127 units and the NUL; a pair that would not fit whole is left out.
    char16_t field[128];
    CrashHandler::CopyAssertionText(field, std::wstring(300, L'x').c_str());
    EXPECT_EQ(Text(field), std::u16string(127, u'x'));
    CrashHandler::CopyAssertionText(field, (std::wstring(126, L'y') + L"\U0001F600z").c_str());
    EXPECT_EQ(Text(field), std::u16string(126, u'y'));
}

// The README's list, each folder once and with its separator.
TEST(CrashHandlerParts, DumpFolderCandidatesFollowTheListOnce) {
    struct Case {
        const char* tmpDir;
        std::string moduleDir;
        std::vector<std::string> folders;
    } cases[] = {
        {"/t", "/opt/agent/", {"/t/vant_col_temp/", "/tmp/vant_col_temp/", "/opt/agent/vant_col_temp/"}},
        {"/t/", "/opt/agent/", {"/t/vant_col_temp/", "/tmp/vant_col_temp/", "/opt/agent/vant_col_temp/"}},
        {nullptr, "/opt/agent/", {"/tmp/vant_col_temp/", "/opt/agent/vant_col_temp/"}},
        {"", "/opt/agent/", {"/tmp/vant_col_temp/", "/opt/agent/vant_col_temp/"}},
        {"/tmp", "/tmp/", {"/tmp/vant_col_temp/"}},
        {"/t", "", {"/t/vant_col_temp/", "/tmp/vant_col_temp/"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DumpFolderCandidates(c.tmpDir, c.moduleDir), c.folders) << (c.tmpDir ? c.tmpDir : "(unset)");
    }
}

// ---- A handler in this process ----

struct Call {
    std::wstring folder, id;
    bool succeeded = false;
    bool hadAssertion = false;
    int thread = 0;
    FaultFilter filterInForce = nullptr;
};

std::mutex g_callsMutex;
std::vector<Call> g_calls;
std::vector<bool> g_answers;  // what the callback answers, call by call; then `succeeded`
std::atomic<bool> g_holdCallback{false};

bool RecordingCallback(const wchar_t* folder, const wchar_t* id, void*, ExceptionPointers*, AssertionRecord* assertion,
                       bool succeeded) {
    while (g_holdCallback) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back({folder, id, succeeded, assertion != nullptr, CurrentThreadId(), CurrentFaultFilter()});
    size_t n = g_calls.size();
    return n <= g_answers.size() ? g_answers[n - 1] : succeeded;
}

std::atomic<int> g_previousFilterCalls{0};
long PreviousFilter(int, FaultRecord*, CpuContext*, int) {
    ++g_previousFilterCalls;
    return kFaultContinueSearch;
}

class InProcessHandler : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        std::lock_guard<std::mutex> lock(g_callsMutex);
        g_calls.clear();
        g_answers.clear();
        g_previousFilterCalls = 0;
    }
    std::wstring Folder() const { return Utf8ToWide(m_dir.path() + "/"); }

    // A fault of this thread as the signal handler would describe it.
    void MakeFault(int signal) {
        memset(&m_record, 0, sizeof(m_record));
        m_record.exceptionCode = static_cast<uint32_t>(signal);
        memset(&m_context, 0, sizeof(m_context));
        CaptureCpuContext(&m_context);
        m_pointers = {signal, &m_record, &m_context, CurrentThreadId()};
    }

    testutil::TempDir m_dir{"crashhandler_"};
    FaultRecord m_record{};
    CpuContext m_context{};
    ExceptionPointers m_pointers{};
};

TEST_F(InProcessHandler, DumpsOnTheHandlerThreadThenTellsTheCallback) {
    auto* handler = new CrashHandler(Folder().c_str(), RecordingCallback, nullptr);
    ASSERT_TRUE(handler->hasHandlerThread());
    EXPECT_EQ(handler->dumpPath(), Folder() + handler->dumpId() + L".dmp");
    MakeFault(kSigSegv);

    EXPECT_TRUE(handler->SignalDumpThread(&m_pointers, nullptr));
    const std::string path = WideToUtf8(handler->dumpPath());
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(g_calls[0].succeeded);
    EXPECT_EQ(g_calls[0].folder, Folder());
    EXPECT_EQ(g_calls[0].id, handler->dumpId());
    EXPECT_FALSE(g_calls[0].hadAssertion);
    EXPECT_NE(g_calls[0].thread, CurrentThreadId());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    MinidumpReader dump;
    ASSERT_TRUE(dump.Parse(testutil::ReadFile(path)));
    auto info = dump.At<HandlerInfo>(dump.StreamRva(kHandlerInfoStream));
    EXPECT_EQ(info.validity, 3u);
    EXPECT_EQ(info.dumpThreadId, static_cast<uint32_t>(g_calls[0].thread));
    EXPECT_EQ(info.requestingThreadId, static_cast<uint32_t>(CurrentThreadId()));
    EXPECT_FALSE(dump.Has(kAssertionStream));
    auto ex = dump.At<MinidumpExceptionStream>(dump.StreamRva(kExceptionStream));
    EXPECT_EQ(ex.threadId, static_cast<uint32_t>(CurrentThreadId()));
    EXPECT_EQ(ex.exceptionRecord.exceptionCode, 11u);
    // The code around the instruction pointer is saved, up to 128 bytes on either side.
    EXPECT_EQ(dump.ReadMemory(m_context.rip - 16, 32), std::string(reinterpret_cast<const char*>(m_context.rip - 16), 32));

    // One dump name per process: a second request finds the file and fails.
    EXPECT_FALSE(handler->SignalDumpThread(&m_pointers, nullptr));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_FALSE(g_calls[1].succeeded);
    EXPECT_EQ(DumpFiles(m_dir.path()).size(), 1u);
}

TEST_F(InProcessHandler, MissingFacilitiesStillReachTheCallback) {
    CrashRuntime runtime;
    runtime.dumpWriter = nullptr;
    runtime.idGenerator = nullptr;
    // A folder without the trailing separator gets one.
    auto* handler = new CrashHandler(Utf8ToWide(m_dir.path()).c_str(), RecordingCallback, nullptr, runtime);
    EXPECT_EQ(std::wstring(handler->dumpId()), L"00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(handler->dumpPath(), Folder() + L"00000000-0000-0000-0000-000000000000.dmp");
    MakeFault(kSigSegv);
    EXPECT_FALSE(handler->SignalDumpThread(&m_pointers, nullptr));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_FALSE(g_calls[0].succeeded);
    EXPECT_TRUE(DumpFiles(m_dir.path()).empty());
}

TEST_F(InProcessHandler, UnhandledExceptionAnswersAndChainsToThePreviousFilter) {
    InstallFaultFilter(PreviousFilter);
    g_answers = {true, false};
    auto* handler = new CrashHandler(Folder().c_str(), RecordingCallback, nullptr);
    (void)handler;
    const FaultFilter ours = CurrentFaultFilter();
    ASSERT_NE(ours, PreviousFilter);

    // A breakpoint is dumped like any fault; while the handler runs, the previous filter is
    // the one in force.
    MakeFault(kSigTrap);
    EXPECT_EQ(CrashHandler::OnUnhandledException(&m_pointers), kFaultExecuteHandler);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(g_calls[0].succeeded);
    EXPECT_EQ(g_calls[0].filterInForce, PreviousFilter);
    EXPECT_EQ(CurrentFaultFilter(), ours);
    EXPECT_EQ(g_previousFilterCalls, 0);
    EXPECT_EQ(DumpFiles(m_dir.path()).size(), 1u);

    // A callback that answers false hands the fault on.
    MakeFault(kSigSegv);
    EXPECT_EQ(CrashHandler::OnUnhandledException(&m_pointers), kFaultContinueSearch);
    EXPECT_EQ(g_previousFilterCalls, 1);
    EXPECT_EQ(CurrentFaultFilter(), ours);
}

TEST_F(InProcessHandler, BoundedWaitNeverTakesALateAnswerForTheNextRequest) {
    CrashRuntime runtime;
    runtime.requestTimeoutMs = 2000;
    g_answers = {false, true};
    auto* handler = new CrashHandler(Folder().c_str(), RecordingCallback, nullptr, runtime);
    MakeFault(kSigSegv);

    // The handler thread is stuck in the callback: the requester gives up as for a failed dump.
    g_holdCallback = true;
    EXPECT_FALSE(handler->SignalDumpThread(&m_pointers, nullptr));
    g_holdCallback = false;
    ASSERT_TRUE(testutil::WaitFor([] {
        std::lock_guard<std::mutex> lock(g_callsMutex);
        return g_calls.size() == 1;
    }));
    // The late answer (false) to the first request waits in the pipe; the second request must
    // get its own (true).
    EXPECT_TRUE(handler->SignalDumpThread(&m_pointers, nullptr));
    EXPECT_EQ(g_calls.size(), 2u);
}

// The dump writer of the fallback test: its first g_refusedWrites calls write a part of a dump
// and fail as a full disk does; later ones are the real writer.
std::atomic<int> g_refusedWrites{0};
bool WriterOnAFillingDisk(int processId, int file, uint32_t dumpType, const MinidumpExceptionInformation* exception,
                          const MinidumpUserStreamInformation* userStreams, const MinidumpCallbackInformation* callback) {
    if (g_refusedWrites.fetch_sub(1) > 0) {
        const char partial[] = "MDMP and then no more room";
        if (write(file, partial, sizeof(partial)) < 0) return false;
        errno = ENOSPC;
        return false;
    }
    return MiniDumpWriteDump(processId, file, dumpType, exception, userStreams, callback);
}

// A dump that one folder cannot take goes to the next, leaving nothing where it failed; the
// callback gets the folder it is in, and one line on standard error says where it went and
// why, or why it went nowhere. A folder that is not ours to use is refused when the handler is
// made, with a line of its own, and left as it was.
TEST_F(InProcessHandler, DumpThatAFolderCannotTakeGoesToTheNext) {
    enum class First { kFolder, kRemoved, kLink, kOpenToOthers };
    struct Case {
        const char* name;
        First first;           // what the first folder is
        int refusedWrites;     // writes that fail as on a full disk
        int writtenIn;         // index of the folder that holds the dump; -1: none
        const char* lines;     // what standard error shows, folders as A/ and B/
    } cases[] = {
        {"first folder fine", First::kFolder, 0, 0, ""},
        {"first folder full", First::kFolder, 1, 1, "crash dump written to B/ID.dmp (A/: No space left on device)\n"},
        {"first folder removed", First::kRemoved, 0, 1,
         "crash dump written to B/ID.dmp (A/: No such file or directory)\n"},
        {"first folder a link", First::kLink, 0, 1,
         "crash dump folder refused: A is a symbolic link; not used for crash dumps\n"
         "crash dump written to B/ID.dmp (A/: Too many levels of symbolic links)\n"},
        {"first folder open to others", First::kOpenToOthers, 0, 1,
         "crash dump folder refused: A has mode 0755, not 0700; not used for crash dumps\n"
         "crash dump written to B/ID.dmp (A/: Operation not permitted)\n"},
        {"every folder full", First::kFolder, 2, -1,
         "crash dump not written (A/: No space left on device; B/: No space left on device)\n"},
    };
    const fs::perms openToOthers = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = m_dir.path() + "/" + std::to_string(&c - cases);
        const std::string a = root + "/a/", b = root + "/b/", elsewhere = root + "/elsewhere";
        ASSERT_TRUE(fs::create_directories(b) && fs::create_directories(elsewhere));
        fs::permissions(b, fs::perms::owner_all);
        fs::permissions(elsewhere, openToOthers);
        testutil::WriteFile(elsewhere + "/keep", "the user's own file");
        if (c.first == First::kLink) {
            fs::create_directory_symlink(elsewhere, root + "/a");
        } else {
            ASSERT_TRUE(fs::create_directories(a));
            fs::permissions(a, c.first == First::kOpenToOthers ? openToOthers : fs::perms::owner_all);
        }
        CrashRuntime runtime;
        runtime.dumpWriter = WriterOnAFillingDisk;
        g_refusedWrites = c.refusedWrites;
        const std::wstring wideA = Utf8ToWide(a), wideB = Utf8ToWide(b);
        const wchar_t* folders[] = {wideA.c_str(), wideB.c_str()};
        testing::internal::CaptureStderr();
        auto* handler = new CrashHandler(folders, 2, RecordingCallback, nullptr, runtime);
        if (c.first == First::kRemoved) {
            EXPECT_TRUE(fs::remove(a));
        }
        {
            std::lock_guard<std::mutex> lock(g_callsMutex);
            g_calls.clear();
        }
        MakeFault(kSigSegv);

        const bool dumped = handler->SignalDumpThread(&m_pointers, nullptr);
        std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dumped, c.writtenIn >= 0);
        const std::string id = WideToUtf8(handler->dumpId());
        const std::pair<std::string, std::string> names[] = {{a, "A/"}, {root + "/a", "A"}, {b, "B/"}, {id, "ID"}};
        for (const auto& [from, to] : names) {
            for (size_t at = lines.find(from); at != std::string::npos; at = lines.find(from, at)) {
                lines.replace(at, from.size(), to);
            }
        }
        EXPECT_EQ(lines, c.lines);

        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].succeeded, c.writtenIn >= 0);
        EXPECT_EQ(g_calls[0].folder, Utf8ToWide(c.writtenIn == 1 ? b : a));
        const std::vector<std::string> inA = DumpFiles(a), inB = DumpFiles(b);
        if (c.first != First::kLink) {
            EXPECT_EQ(inA.size(), c.writtenIn == 0 ? 1u : 0u) << "no partial file is left";
        }
        EXPECT_EQ(inB.size(), c.writtenIn == 1 ? 1u : 0u) << "no partial file is left";
        // What is not ours to use is left as it was.
        EXPECT_EQ(DumpFiles(elsewhere), std::vector<std::string>{"keep"});
        EXPECT_EQ(fs::status(elsewhere).permissions(), openToOthers);
        if (c.first == First::kOpenToOthers) {
            EXPECT_EQ(fs::status(a).permissions(), openToOthers);
        }
        if (c.writtenIn < 0) continue;
        MinidumpReader dump;
        EXPECT_TRUE(dump.Parse(testutil::ReadFile((c.writtenIn == 1 ? b : a) + id + ".dmp"))) << "a complete dump";
    }
}

// ---- A crashing child process ----

struct ChildRun {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> files;
};

// `folder` is made 0700 first, as the agent makes its dump folders: the handler uses no other.
ChildRun RunCrashChild(const std::string& mode, const std::string& folder, const std::string& file = "") {
    ChildRun run;
    fs::permissions(folder, fs::perms::owner_all);
    const std::string outputPath = folder + ".out";
    std::vector<std::string> argv = {TRV_TOOLS_DIR "/crash_child", mode, folder + "/"};
    if (!file.empty()) argv.push_back(file);
    int pid = 0;
    EXPECT_EQ(SpawnProcessWithOutput(argv, outputPath, &pid), 0);
    EXPECT_EQ(WaitProcessExit(pid, 120000, &run.exitCode), 0) << mode;
    run.output = testutil::ReadFile(outputPath);
    run.files = DumpFiles(folder);
    return run;
}

// The kernel ids the child printed ("threads <id> [<id>]") for the threads it faults on.
std::vector<uint32_t> PrintedThreads(const std::string& output) {
    std::vector<uint32_t> ids;
    const size_t at = output.find("threads ");
    if (at == std::string::npos) return ids;
    std::istringstream line(output.substr(at + 8, output.find('\n', at) - at - 8));
    for (uint32_t id; line >> id;) ids.push_back(id);
    return ids;
}

int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The one dump a child left: a complete minidump whose exception stream names a thread that is
// listed with its registers and its stack. Empty reader fields when it is not.
void ExpectOneCompleteDump(const ChildRun& run, const std::string& folder, MinidumpReader* dump) {
    ASSERT_EQ(run.files.size(), 1u) << run.output;
    const std::string name = run.files[0];
    EXPECT_TRUE(name.size() == 40 && IsDumpId(name.substr(0, 36)) && name.substr(36) == ".dmp") << name;
    ASSERT_TRUE(dump->Parse(testutil::ReadFile(folder + "/" + name))) << name << " is not a complete minidump";
    auto info = dump->At<HandlerInfo>(dump->StreamRva(kHandlerInfoStream));
    EXPECT_EQ(info.validity, 3u);
    EXPECT_NE(info.dumpThreadId, info.requestingThreadId);
    EXPECT_EQ(dump->Exception().threadId, info.requestingThreadId);
    const MinidumpThread faulting = dump->FaultingThread();
    EXPECT_EQ(faulting.threadId, info.requestingThreadId) << "the requesting thread is listed";
    EXPECT_GT(faulting.stack.memory.dataSize, 0u) << "with its stack";
    EXPECT_NE(dump->At<CpuContext>(faulting.threadContext.rva).contextFlags, 0u) << "and its registers";
}

TEST(CrashHandlerChild, EachRoadWritesWhatItShould) {
    struct Case {
        const char* mode;
        int exitCode;
        bool dump;
        const char* callbackLine;  // prefix, or null when no callback runs
        uint32_t exceptionCode;    // as written in the dump
        uint32_t assertionType;    // 0: no assertion stream
    } cases[] = {
        {"segv", 128 + kSigSegv, true, "callback succeeded=1 id=", 11, 0},
        {"overflow", 128 + kSigSegv, true, "callback succeeded=1 id=", 11, 0},  // on the alternate stack
        // A thread of a library that blocks every other signal, and a second thread's overflow.
        {"zmq-io", 128 + kSigSegv, true, "callback succeeded=1 id=", 11, 0},
        {"overflow-worker", 128 + kSigSegv, true, "callback succeeded=1 id=", 11, 0},
        // The runtime reports carry SIGABRT in the dump, their own code as the fourth parameter.
        {"invalid", 0, true, "callback succeeded=1 id=", kSigAbrt, kAssertionInvalidParameter},
        {"purecall", 0, true, "callback succeeded=1 id=", kSigAbrt, kAssertionPureCall},
        {"trap", 128 + kSigTrap, true, "callback succeeded=1 id=", kSigTrap, 0},  // an int3 reached in code
        // A failed dump with no earlier hook: the runtime's own end, past every handler.
        {"invalid-nodump", 128 + kSigAbrt, false, "callback succeeded=0 id=", 0, kAssertionInvalidParameter},
        {"purecall-nodump", 128 + kSigAbrt, false, "callback succeeded=0 id=", 0, kAssertionPureCall},
        {"agent", 128 + kSigSegv, true, nullptr, 11, 0},  // InstallCrashHandler with the agent's callback
        // After the static objects were destroyed at exit the dump writer still has its memory.
        {"exit-fault", 128 + kSigSegv, true, "callback succeeded=1 id=", 11, 0},
    };
    testutil::TempDir root("crashchild_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string folder = root / c.mode;
        ASSERT_TRUE(fs::create_directory(folder));
        ChildRun run = RunCrashChild(c.mode, folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        if (c.callbackLine != nullptr) {
            EXPECT_EQ(run.output.find(c.callbackLine), run.output.find("callback")) << run.output;
            EXPECT_EQ(CountOf(run.output, "callback"), 1) << run.output;
            EXPECT_NE(run.output.find("assertion=" + std::to_string(c.assertionType)), std::string::npos);
        } else {
            EXPECT_EQ(run.output.find("callback"), std::string::npos) << run.output;
        }
        if (!c.dump) {
            EXPECT_TRUE(run.files.empty());
            continue;
        }
        MinidumpReader dump;
        ExpectOneCompleteDump(run, folder, &dump);
        if (HasFatalFailure()) return;
        if (c.callbackLine != nullptr) {
            EXPECT_NE(run.output.find("id=" + run.files[0].substr(0, 36) + " "), std::string::npos) << run.output;
        }
        const auto ex = dump.Exception();
        EXPECT_EQ(ex.exceptionRecord.exceptionCode, c.exceptionCode);
        const std::vector<uint32_t> printed = PrintedThreads(run.output);
        if (!printed.empty()) {
            EXPECT_EQ(ex.threadId, printed[0]) << "the thread that faulted";
        }

        EXPECT_EQ(dump.Has(kAssertionStream), c.assertionType != 0);
        if (c.assertionType == 0) continue;
        const std::string raw = dump.Stream(kAssertionStream);
        ASSERT_EQ(raw.size(), sizeof(AssertionRecord));
        AssertionRecord assertion;
        memcpy(&assertion, raw.data(), sizeof(assertion));
        EXPECT_EQ(assertion.type, c.assertionType);
        EXPECT_EQ(ex.exceptionRecord.numberParameters, 4u);
        EXPECT_EQ(ex.exceptionRecord.exceptionInformation[3],
                  c.assertionType == kAssertionInvalidParameter ? kExceptionInvalidParameter : kExceptionNoncontinuable);
        if (c.assertionType == kAssertionInvalidParameter) {
            EXPECT_EQ(Text(assertion.expression), u"buffer != nullptr");
            EXPECT_EQ(Text(assertion.function), u"CopyName");
            EXPECT_EQ(Text(assertion.file), u"name.cpp");
            EXPECT_EQ(assertion.line, 42u);
            EXPECT_EQ(ex.exceptionRecord.exceptionInformation[2], 42u);
        } else {
            EXPECT_EQ(Text(assertion.expression), u"");
            EXPECT_EQ(Text(assertion.file), u"");
            EXPECT_EQ(assertion.line, 0u);
        }
    }
}

// A second thread faults while the first one's fault is being dumped: it waits for that dump
// instead of ending the process under it. Several runs, as the second fault's moment varies.
TEST(CrashHandlerChild, FaultDuringADumpWaitsForIt) {
    testutil::TempDir root("crashtwo_");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const std::string folder = root / std::to_string(i);
        ASSERT_TRUE(fs::create_directory(folder));
        ChildRun run = RunCrashChild("two-threads", folder);
        EXPECT_EQ(run.exitCode, 128 + kSigSegv) << run.output;
        EXPECT_EQ(CountOf(run.output, "callback succeeded=1"), 1) << run.output;
        MinidumpReader dump;
        ExpectOneCompleteDump(run, folder, &dump);
        if (HasFatalFailure()) return;
        const std::vector<uint32_t> printed = PrintedThreads(run.output);
        ASSERT_EQ(printed.size(), 2u) << run.output;
        EXPECT_EQ(dump.Exception().threadId, printed[0]) << "the first fault is the one dumped";
        bool secondListed = false;
        for (const MinidumpThread& t : dump.Threads()) {
            if (t.threadId == printed[1]) secondListed = dump.At<CpuContext>(t.threadContext.rva).contextFlags != 0;
        }
        EXPECT_TRUE(secondListed) << "the waiting thread is listed with its registers";
    }
}

// A single fault on a worker thread, again and again: every dump is complete, also when the
// worker faults holding the C library's stdio lock, which the dump must not wait for.
TEST(CrashHandlerChild, RepeatedWorkerFaultsNeverLeaveAnEmptyDump) {
    testutil::TempDir root("crashrepeat_");
    for (int i = 0; i < 20; ++i) {
        const char* mode = i % 4 == 3 ? "segv-stdio" : "segv";
        SCOPED_TRACE(std::string(mode) + " run " + std::to_string(i));
        const std::string folder = root / std::to_string(i);
        ASSERT_TRUE(fs::create_directory(folder));
        ChildRun run = RunCrashChild(mode, folder);
        EXPECT_EQ(run.exitCode, 128 + kSigSegv) << run.output;
        EXPECT_EQ(CountOf(run.output, "callback succeeded=1"), 1) << run.output;
        MinidumpReader dump;
        ExpectOneCompleteDump(run, folder, &dump);
        if (HasFatalFailure()) return;
    }
}

// Any file mapped at its start is read as a module, whatever its bytes claim. A crafted build-id
// note whose size wraps the padding arithmetic once faulted inside the dump writer; now the
// file is listed without an id, and the dump stays whole with every other module.
TEST(CrashHandlerChild, HostileModuleNotesStillGiveACompleteDump) {
    const std::string id("\x5a\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    struct Case {
        const char* name;
        std::string notes;
        std::string listedId;
    } cases[] = {
        {"hostile", testutil::ElfNoteWithSizes(4, 0xFFFFFFFF, NT_GNU_BUILD_ID, testutil::GnuName(), id), ""},
        {"sane", testutil::BuildIdNote(id), id},
    };
    testutil::TempDir root("crashmodule_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = root / (std::string(c.name) + ".so");
        testutil::WriteFile(image, testutil::ElfImage::WithNotes(c.notes).Bytes());
        const std::string folder = root / c.name;
        ASSERT_TRUE(fs::create_directory(folder));
        ChildRun run = RunCrashChild("segv-mapped", folder, image);
        EXPECT_EQ(run.exitCode, 128 + kSigSegv) << run.output;
        EXPECT_EQ(CountOf(run.output, "callback succeeded=1"), 1) << run.output;
        MinidumpReader dump;
        ExpectOneCompleteDump(run, folder, &dump);
        if (HasFatalFailure()) return;
        std::map<std::u16string, std::string> ids;  // module path: its build id
        for (const MinidumpModule& m : dump.Modules()) {
            const std::string cv = dump.Data(m.cvRecord);
            ids[dump.String(m.moduleNameRva)] = cv.size() > 4 ? cv.substr(4) : "";
        }
        ASSERT_EQ(ids.count(Utf16(image)), 1u) << "the mapped file is listed";
        EXPECT_EQ(ids[Utf16(image)], c.listedId);
        const std::string program = fs::canonical(TRV_TOOLS_DIR "/crash_child").string();
        ASSERT_EQ(ids.count(Utf16(program)), 1u) << "and the program";
        EXPECT_EQ(ids[Utf16(program)].size(), 20u) << "with its build id";
        size_t withIds = 0;
        for (const auto& entry : ids) withIds += entry.second.empty() ? 0 : 1;
        EXPECT_GE(withIds, 5u) << "and the libraries with theirs";
    }
}

// The faulting thread, started after 150 others deep in their calls, is saved with its stack
// first; the others share what the upload's limit leaves and are all listed.
TEST(CrashHandlerChild, FaultBehindManyThreadsKeepsItsStackBelowTheUploadLimit) {
    static_assert(kMinidumpSizeLimit == 20971520, "the crash upload sends no file of 20 MiB or more");
    testutil::TempDir root("crashmany_");
    const std::string folder = root / "dumps";
    ASSERT_TRUE(fs::create_directory(folder));
    ChildRun run = RunCrashChild("many-threads", folder);
    EXPECT_EQ(run.exitCode, 128 + kSigSegv) << run.output;
    EXPECT_EQ(CountOf(run.output, "callback succeeded=1"), 1) << run.output;
    MinidumpReader dump;
    ExpectOneCompleteDump(run, folder, &dump);
    if (HasFatalFailure()) return;
    EXPECT_LT(fs::file_size(folder + "/" + run.files[0]), kMinidumpSizeLimit);
    const std::vector<uint32_t> printed = PrintedThreads(run.output);
    ASSERT_EQ(printed.size(), 1u) << run.output;
    EXPECT_EQ(dump.Exception().threadId, printed[0]);
    // Its whole depth (480 frames of 1 KiB), from below the stack pointer at the fault.
    const MinidumpThread faulting = dump.FaultingThread();
    const uint64_t rsp = dump.At<CpuContext>(faulting.threadContext.rva).rsp;
    EXPECT_LE(faulting.stack.startOfMemoryRange, rsp);
    EXPECT_GE(faulting.stack.memory.dataSize, 480u * 1024) << "the faulting thread's stack is cut short";
    // Every thread is listed: the 150, the faulting one, the main thread and the handler's.
    EXPECT_GE(dump.Threads().size(), 153u);
}

// lldb, as a user would run it, opens the dump of each road within its time limit, stops on
// the faulting thread with the right signal and unwinds into the code that failed.
struct LldbCase {
    const char* mode;
    const char* stopReason;
    std::vector<std::string> frames;  // each appears in some thread's backtrace
};

void PrintTo(const LldbCase& c, std::ostream* out) { *out << c.mode; }

class CrashHandlerLldb : public ::testing::TestWithParam<LldbCase> {};

TEST_P(CrashHandlerLldb, OpensTheDumpWithinItsTimeLimit) {
    const LldbCase& c = GetParam();
    testutil::TempDir root("crashlldb_");
    const std::string folder = root / "dumps";
    ASSERT_TRUE(fs::create_directory(folder));
    ChildRun run = RunCrashChild(c.mode, folder);
    MinidumpReader dump;
    ExpectOneCompleteDump(run, folder, &dump);
    if (HasFatalFailure()) return;
    const uint32_t faulting = dump.Exception().threadId;

    std::string out;
    ASSERT_TRUE(testutil::OpenWithLldb(folder + "/" + run.files[0], {"thread list", "bt all"}, root / "lldb.out", &out))
        << "lldb did not finish within " << testutil::kLldbLimitMs << " ms\n" << out;
    // The selected thread is the faulting one, stopped by the signal.
    const size_t selected = out.find("* thread #");
    ASSERT_NE(selected, std::string::npos) << out;
    const std::string line = out.substr(selected, out.find('\n', selected) - selected);
    EXPECT_NE(line.find("tid = " + std::to_string(faulting)), std::string::npos) << out;
    EXPECT_NE(line.find(std::string("stop reason = ") + c.stopReason), std::string::npos) << out;
    // Its stack unwinds into the code that failed (lldb matched the module by its build id).
    for (const std::string& frame : c.frames) EXPECT_NE(out.find(frame), std::string::npos) << frame << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, CrashHandlerLldb,
    ::testing::Values(
        // The main thread, asked for its registers while it waited in join, unwinds as well.
        LldbCase{"segv", "signal SIGSEGV", {"WriteThroughNull", "FaultOnSecondThread"}},
        LldbCase{"zmq-io", "signal SIGSEGV", {"WriteThroughNull", "libzmq"}},
        LldbCase{"overflow-worker", "signal SIGSEGV", {"Recurse"}},
        LldbCase{"two-threads", "signal SIGSEGV", {"WriteThroughNull"}},
        LldbCase{"invalid", "signal SIGABRT", {"CrashHandler::OnInvalidParameter", "main"}},
        LldbCase{"purecall", "signal SIGABRT", {"CrashHandler::OnPureCall", "__cxa_pure_virtual"}}),
    [](const ::testing::TestParamInfo<LldbCase>& info) {
        std::string name;
        for (const char* p = info.param.mode; *p != '\0'; ++p) name += *p == '-' ? '_' : *p;
        return name;
    });

}  // namespace
