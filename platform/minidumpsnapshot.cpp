// Reading the running process into a MinidumpSnapshot: /proc/self/maps for regions and
// modules, /proc/self/mem for memory (a read of an unmapped address fails instead of
// faulting), /proc/self/task for the threads, and a real-time signal to each other thread for
// its registers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/minidump.h"

namespace {

struct MapEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    bool readable = false;
    uint64_t offset = 0;
    uint64_t inode = 0;
    std::string path;
};

// The whole of a small /proc file, read without stdio: a thread stopped inside fopen or fclose
// holds stdio's list lock, and the dump must not wait for it.
std::string ReadProcFile(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool ReadMaps(std::vector<MapEntry>* maps) {
    maps->clear();
    const std::string text = ReadProcFile("/proc/self/maps");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        MapEntry e;
        char perms[8] = {0};
        unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
        int pathAt = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &stop, perms, &offset, &inode, &pathAt) < 5) {
            continue;
        }
        e.start = start;
        e.end = stop;
        e.readable = perms[0] == 'r';
        e.offset = offset;
        e.inode = inode;
        if (pathAt > 0) {
            e.path = line.substr(static_cast<size_t>(pathAt));
            while (!e.path.empty() && e.path.back() == ' ') e.path.pop_back();
        }
        maps->push_back(std::move(e));
    }
    return !maps->empty();
}

const MapEntry* FindMapping(const std::vector<MapEntry>& maps, uint64_t address) {
    for (const MapEntry& e : maps) {
        if (address >= e.start && address < e.end) return &e;
    }
    return nullptr;
}

// Our own memory, read through /proc/self/mem. Returns what could be read from `address` on,
// up to `size` bytes.
std::string ReadMemory(int memFd, uint64_t address, size_t size) {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(memFd, &out[done], size - done, static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// The saved part of a stack: from just below the stack pointer (the red zone) up to the end of
// its mapping, at most kMaxStackBytes.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 512 * 1024;

// The mapping a stack pointer's stack lies in, or null. `maps` is read again once (through
// *reread) when the pointer lies in no mapping: a thread started after it was read has its
// stack in none of them, and a neighbouring mapping must not pass for its stack. Only for a
// thread's registers at a fault (`atFault`) may the pointer sit in the guard gap below its
// stack, where an overflow leaves it; the readable mapping right above is its stack then.
const MapEntry* StackMapping(std::vector<MapEntry>* maps, bool* reread, uint64_t sp, bool atFault,
                             uint64_t* start) {
    *start = (sp - kRedZone) & ~uint64_t{15};
    const MapEntry* m = FindMapping(*maps, *start);
    if (m == nullptr || !m->readable) m = FindMapping(*maps, sp);
    if (m == nullptr && !*reread) {
        *reread = true;
        std::vector<MapEntry> fresh;
        if (ReadMaps(&fresh)) *maps = std::move(fresh);
        m = FindMapping(*maps, *start);
        if (m == nullptr || !m->readable) m = FindMapping(*maps, sp);
    }
    if (m != nullptr && m->readable) {
        if (*start < m->start) *start = m->start;
        return m;
    }
    if (!atFault) return nullptr;
    for (const MapEntry& e : *maps) {
        if (e.readable && e.start > sp && e.start - sp <= 64 * 1024) {
            *start = e.start;
            return &e;
        }
    }
    return nullptr;
}

void SaveStack(int memFd, std::vector<MapEntry>* maps, bool* reread, bool atFault, MinidumpSnapshot::Thread* thread) {
    uint64_t start = 0;
    const MapEntry* m = StackMapping(maps, reread, thread->context.rsp, atFault, &start);
    if (m == nullptr) return;
    uint64_t end = m->end;
    if (end - start > kMaxStackBytes) end = start + kMaxStackBytes;
    thread->stackStart = start;
    thread->stack = ReadMemory(memFd, start, static_cast<size_t>(end - start));
}

// Size and build id of the ELF image mapped at `base`; false when no ELF image starts there.
bool ReadElfModule(int memFd, uint64_t base, MinidumpSnapshot::Module* module) {
    std::string raw = ReadMemory(memFd, base, sizeof(Elf64_Ehdr));
    if (raw.size() != sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr eh;
    memcpy(&eh, raw.data(), sizeof(eh));
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) {
        return false;
    }
    std::string ph = ReadMemory(memFd, base + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr));
    if (ph.size() != eh.e_phnum * sizeof(Elf64_Phdr)) return false;
    std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
    memcpy(phdrs.data(), ph.data(), ph.size());

    uint64_t low = UINT64_MAX, high = 0;
    for (const Elf64_Phdr& p : phdrs) {
        if (p.p_type != PT_LOAD) continue;
        low = std::min<uint64_t>(low, p.p_vaddr & ~uint64_t{0xfff});
        high = std::max<uint64_t>(high, p.p_vaddr + p.p_memsz);
    }
    if (low == UINT64_MAX) return false;
    const uint64_t bias = base - low;
    module->size = static_cast<uint32_t>(std::min<uint64_t>(high - low, UINT32_MAX));

    for (const Elf64_Phdr& p : phdrs) {
        if (p.p_type != PT_NOTE || p.p_memsz > 64 * 1024) continue;
        std::string notes = ReadMemory(memFd, bias + p.p_vaddr, static_cast<size_t>(p.p_memsz));
        size_t at = 0;
        while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
            Elf64_Nhdr nh;
            memcpy(&nh, notes.data() + at, sizeof(nh));
            size_t nameAt = at + sizeof(nh);
            size_t descAt = nameAt + ((nh.n_namesz + 3) & ~3u);
            size_t next = descAt + ((nh.n_descsz + 3) & ~3u);
            if (next > notes.size()) break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && memcmp(notes.data() + nameAt, "GNU", 4) == 0) {
                module->buildId = notes.substr(descAt, nh.n_descsz);
                return true;
            }
            at = next;
        }
    }
    return true;
}

void ReadSystemFacts(MinidumpSnapshot* s) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    s->numberOfProcessors = static_cast<uint8_t>(cpus < 1 ? 1 : (cpus > 255 ? 255 : cpus));
    struct utsname u;
    if (uname(&u) == 0) {
        unsigned major = 0, minor = 0, build = 0;
        sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
        s->majorVersion = major;
        s->minorVersion = minor;
        s->buildNumber = build;
        s->csdVersion = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        s->vendorId[0] = b;
        s->vendorId[1] = d;
        s->vendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        s->versionInformation = a;
        s->featureInformation = d;
        unsigned family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
        if (family == 0xf) family += (a >> 20) & 0xff;
        if (family == 0x6 || family >= 0xf) model |= ((a >> 16) & 0xf) << 4;
        s->processorLevel = static_cast<uint16_t>(family);
        s->processorRevision = static_cast<uint16_t>((model << 8) | (a & 0xf));
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) s->amdExtendedCpuFeatures = c;
}

std::vector<uint32_t> ListThreads() {
    std::vector<uint32_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* e = readdir(dir)) {
        char* endp = nullptr;
        unsigned long id = strtoul(e->d_name, &endp, 10);
        if (e->d_name[0] != '.' && endp != nullptr && *endp == '\0' && id > 0) ids.push_back(static_cast<uint32_t>(id));
    }
    closedir(dir);
    return ids;
}

// ---- Registers of the other threads ----
//
// A thread cannot read another thread's registers, so each thread is asked in turn: a
// real-time signal sent to it alone runs a handler there that copies its registers into the
// slot and then holds the thread still (at most kHoldMs) while its stack is read. A thread that
// blocks the signal (as library worker threads often do) or does not answer within kAnswerMs
// is listed by id only.

constexpr long kAnswerMs = 250;
constexpr long kHoldMs = 2000;

enum : uint64_t { kSlotIdle, kSlotAsked, kSlotWriting, kSlotCaptured, kSlotReleased };

// The slot's state word holds the asked thread's id with the state, so that a thread whose
// answer came too late can never take a request meant for the next thread.
constexpr uint64_t SlotWord(uint32_t tid, uint64_t state) { return (uint64_t{tid} << 8) | state; }

struct CaptureSlot {
    std::atomic<uint64_t> word{kSlotIdle};
    CpuContext context;
};
CaptureSlot g_slot;
std::mutex g_slotMutex;  // one capture at a time uses the slot
std::atomic<bool> g_captureHandlerInstalled{false};

int CaptureSignal() { return SIGRTMIN + 6; }

long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PauseBriefly() {
    timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
}

void OnCaptureSignal(int, siginfo_t* info, void* ucontext) {
    // Only our own request, only for the thread it names.
    if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != getpid()) return;
    const uint32_t me = static_cast<uint32_t>(gettid());
    uint64_t expected = SlotWord(me, kSlotAsked);
    if (!g_slot.word.compare_exchange_strong(expected, SlotWord(me, kSlotWriting))) return;
    memset(&g_slot.context, 0, sizeof(g_slot.context));
    CpuContextFromSignal(ucontext, &g_slot.context);
    g_slot.word.store(SlotWord(me, kSlotCaptured));
    const long long deadline = NowMs() + kHoldMs;
    while (g_slot.word.load() == SlotWord(me, kSlotCaptured) && NowMs() < deadline) PauseBriefly();
}

void InstallCaptureHandler() {
    if (g_captureHandlerInstalled.exchange(true)) return;
    struct sigaction sa{};
    sa.sa_sigaction = OnCaptureSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(CaptureSignal(), &sa, nullptr);
}

// True when the thread blocks `sig` (the SigBlk line of its status).
bool ThreadBlocks(uint32_t tid, int sig) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%u/status", tid);
    const std::string status = ReadProcFile(path);
    const size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) return true;
    const unsigned long long mask = strtoull(status.c_str() + at + 8, nullptr, 16);
    return ((mask >> (sig - 1)) & 1) != 0;
}

// Asks thread `tid` for its registers; while it holds still, `whileHeld` runs. False when the
// thread could not be asked or did not answer.
template <typename Fn>
bool CaptureOtherThread(uint32_t tid, CpuContext* context, Fn whileHeld) {
    const int sig = CaptureSignal();
    if (ThreadBlocks(tid, sig)) return false;
    g_slot.word.store(SlotWord(tid, kSlotAsked));
    if (syscall(SYS_tgkill, getpid(), tid, sig) != 0) {
        g_slot.word.store(kSlotIdle);
        return false;
    }
    const long long deadline = NowMs() + kAnswerMs;
    for (;;) {
        if (g_slot.word.load() == SlotWord(tid, kSlotCaptured)) break;
        if (NowMs() > deadline) {
            uint64_t expected = SlotWord(tid, kSlotAsked);
            // Once the thread has started writing it finishes quickly: wait for it then.
            if (g_slot.word.compare_exchange_strong(expected, kSlotIdle)) return false;
        }
        PauseBriefly();
    }
    *context = g_slot.context;
    whileHeld();
    g_slot.word.store(SlotWord(tid, kSlotReleased));
    return true;
}

bool Include(const MinidumpCallbackInformation* callback, MinidumpCallbackInput input) {
    if (callback == nullptr || callback->callbackRoutine == nullptr) return true;
    MinidumpCallbackOutput output{};
    return callback->callbackRoutine(callback->callbackParam, &input, &output);
}

}  // namespace

bool QueryMemoryRegion(uint64_t address, uint64_t* base, uint64_t* size) {
    std::vector<MapEntry> maps;
    if (!ReadMaps(&maps)) return false;
    const MapEntry* m = FindMapping(maps, address);
    if (m == nullptr) return false;
    *base = m->start;
    *size = m->end - m->start;
    return true;
}

bool CaptureMinidumpSnapshot(uint32_t dumpType, const MinidumpExceptionInformation* exception,
                             const MinidumpUserStreamInformation* userStreams,
                             const MinidumpCallbackInformation* callback, MinidumpSnapshot* s) {
    CpuContext self;
    memset(&self, 0, sizeof(self));
    CaptureCpuContext(&self);
    const uint32_t selfId = static_cast<uint32_t>(gettid());

    std::vector<MapEntry> maps;
    if (!ReadMaps(&maps)) return false;
    int memFd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memFd < 0) return false;

    s->processId = static_cast<uint32_t>(getpid());
    s->timeDateStamp = static_cast<uint32_t>(time(nullptr));
    s->dumpType = dumpType;
    ReadSystemFacts(s);

    const pid_t pid = getpid();
    InstallCaptureHandler();
    if (exception != nullptr) {
        s->hasException = true;
        s->exceptionThreadId = exception->threadId;
        if (exception->exceptionRecord != nullptr) s->exception = *exception->exceptionRecord;
        if (exception->contextRecord != nullptr) s->exceptionContext = *exception->contextRecord;
    }
    std::lock_guard<std::mutex> slotLock(g_slotMutex);
    bool mapsReread = false;
    for (uint32_t id : ListThreads()) {
        MinidumpCallbackInput in{static_cast<uint32_t>(pid), kIncludeThreadCallback, id, 0};
        if (!Include(callback, in)) continue;
        MinidumpSnapshot::Thread t;
        t.threadId = id;
        bool atFault = false;
        if (s->hasException && id == s->exceptionThreadId && exception->contextRecord != nullptr) {
            t.hasContext = true;
            t.context = s->exceptionContext;
            atFault = true;
        } else if (WaitingFaultContext(static_cast<int>(id), &t.context)) {
            // A thread that faulted too and waits for this dump: shown where it faulted.
            t.hasContext = true;
            atFault = true;
        } else if (id == selfId) {
            t.hasContext = true;
            t.context = self;
        } else {
            t.hasContext = CaptureOtherThread(id, &t.context, [&] { SaveStack(memFd, &maps, &mapsReread, false, &t); });
            if (t.hasContext) {
                s->threads.push_back(std::move(t));
                continue;
            }
        }
        if (t.hasContext) SaveStack(memFd, &maps, &mapsReread, atFault, &t);
        s->threads.push_back(std::move(t));
    }

    for (size_t i = 0; i < maps.size(); ++i) {
        const MapEntry& e = maps[i];
        const bool named = !e.path.empty() && (e.path[0] == '/' || e.path == "[vdso]");
        if (e.offset != 0 || !e.readable || !named) continue;
        MinidumpSnapshot::Module m;
        m.base = e.start;
        m.path = e.path == "[vdso]" ? "linux-vdso.so.1" : e.path;
        if (!ReadElfModule(memFd, e.start, &m)) continue;
        MinidumpCallbackInput in{static_cast<uint32_t>(pid), kIncludeModuleCallback, 0, m.base};
        if (Include(callback, in)) s->modules.push_back(std::move(m));
    }

    if (callback != nullptr && callback->callbackRoutine != nullptr) {
        for (int i = 0; i < 1024; ++i) {
            MinidumpCallbackInput in{static_cast<uint32_t>(pid), kMemoryCallback, 0, 0};
            MinidumpCallbackOutput out{};
            if (!callback->callbackRoutine(callback->callbackParam, &in, &out)) break;
            if (out.memorySize == 0) continue;
            MinidumpSnapshot::Memory mem;
            mem.base = out.memoryBase;
            mem.bytes = ReadMemory(memFd, out.memoryBase, out.memorySize);
            if (!mem.bytes.empty()) s->memory.push_back(std::move(mem));
        }
    }

    if (userStreams != nullptr) {
        for (uint32_t i = 0; i < userStreams->userStreamCount; ++i) {
            const MinidumpUserStream& u = userStreams->userStreamArray[i];
            s->userStreams.push_back({u.type, std::string(static_cast<const char*>(u.buffer), u.bufferSize)});
        }
    }
    close(memFd);
    return true;
}

bool MiniDumpWriteDump(int processId, int file, uint32_t dumpType, const MinidumpExceptionInformation* exception,
                       const MinidumpUserStreamInformation* userStreams, const MinidumpCallbackInformation* callback) {
    if (processId != getpid() || file < 0) return false;
    MinidumpSnapshot snapshot;
    if (!CaptureMinidumpSnapshot(dumpType, exception, userStreams, callback, &snapshot)) return false;
    FileMinidumpSink sink(file);
    return WriteMinidump(snapshot, &sink);
}
