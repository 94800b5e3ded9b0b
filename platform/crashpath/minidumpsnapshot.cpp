// Reading the running process into a MinidumpSnapshot: /proc/self/maps for regions and
// modules, /proc/self/mem for memory (a read of an unmapped address fails instead of
// faulting), /proc/self/task for the threads, and a real-time signal to each other thread for
// its registers.
//
// This runs while the faulting thread may hold any lock of the C library (the heap's arena
// lock, stdio's list lock, ...), so it only makes system calls and works in memory set aside
// beforehand: files are read with open/read, directories listed with getdents64, numbers
// parsed and formatted by hand, and everything kept goes into a DumpArena.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/crashpath/crashsupport.h"
#include "platform/crashpath/elfmodule.h"
#include "platform/crashpath/minidump.h"

namespace {

// ---- Text without the C library's formatted I/O ----

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A hexadecimal number at text[*at], advancing *at past it; false when there is none.
bool ParseHex(std::string_view text, size_t* at, uint64_t* value) {
    uint64_t v = 0;
    const size_t from = *at;
    for (; *at < text.size() && IsHexDigit(text[*at]); ++*at) {
        const char c = text[*at];
        v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *value = v;
    return *at > from;
}

// A decimal number at text[*at], as ParseHex.
bool ParseDecimal(std::string_view text, size_t* at, uint64_t* value) {
    uint64_t v = 0;
    const size_t from = *at;
    for (; *at < text.size() && text[*at] >= '0' && text[*at] <= '9'; ++*at) v = v * 10 + (text[*at] - '0');
    *value = v;
    return *at > from;
}

void SkipSpaces(std::string_view text, size_t* at) {
    while (*at < text.size() && (text[*at] == ' ' || text[*at] == '\t')) ++*at;
}

void SkipField(std::string_view text, size_t* at) {
    while (*at < text.size() && text[*at] != ' ' && text[*at] != '\t') ++*at;
}

// Appends `text` to out[*used..size), always leaving room for a NUL.
void AppendText(char* out, size_t size, size_t* used, std::string_view text) {
    for (char c : text) {
        if (*used + 1 >= size) break;
        out[(*used)++] = c;
    }
    out[*used] = '\0';
}

void AppendDecimal(char* out, size_t size, size_t* used, uint64_t value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && *used + 1 < size) out[(*used)++] = digits[--n];
    out[*used] = '\0';
}

// ---- Files ----

int OpenForReading(const char* path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads from `fd` into buffer[0..size) until the end or the buffer is full; the count read.
size_t ReadFully(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The whole of a /proc file in the arena (a view of it), empty when it cannot be read. The
// arena's free room is read into and the rest given back, so the file's size need not be
// known.
std::string_view ReadProcFile(const char* path, DumpArena* arena) {
    const int fd = OpenForReading(path);
    if (fd < 0) return {};
    const size_t room = arena->available();
    char* buffer = static_cast<char*>(arena->Allocate(room));
    size_t done = buffer != nullptr ? ReadFully(fd, buffer, room) : 0;
    close(fd);
    if (buffer == nullptr) return {};
    arena->Shrink(buffer, done);
    return std::string_view(buffer, done);
}

// ---- The memory map ----

struct MapEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    bool readable = false;
    uint64_t offset = 0;
    uint64_t inode = 0;
    std::string_view path;
};

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
bool ParseMapLine(std::string_view line, MapEntry* e) {
    size_t at = 0;
    if (!ParseHex(line, &at, &e->start) || at >= line.size() || line[at++] != '-') return false;
    if (!ParseHex(line, &at, &e->end)) return false;
    SkipSpaces(line, &at);
    if (at >= line.size()) return false;
    e->readable = line[at] == 'r';
    SkipField(line, &at);
    SkipSpaces(line, &at);
    if (!ParseHex(line, &at, &e->offset)) return false;
    SkipSpaces(line, &at);
    SkipField(line, &at);  // the device
    SkipSpaces(line, &at);
    if (!ParseDecimal(line, &at, &e->inode)) return false;
    SkipSpaces(line, &at);
    // SkipSpaces stops at the end at the latest (substr would check again, and throw).
    std::string_view path(line.data() + at, line.size() - at);
    while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
    e->path = path;
    return true;
}

// The map as it is now, its text and entries in the arena. False when it cannot be read.
bool ReadMaps(DumpArena* arena, DumpList<MapEntry>* maps) {
    const std::string_view text = ReadProcFile("/proc/self/maps", arena);
    size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    if (!maps->Allocate(arena, lines + 1)) return false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        MapEntry e;
        if (ParseMapLine(std::string_view(text.data() + at, end - at), &e)) *maps->Add() = e;
        at = end + 1;
    }
    return !maps->empty();
}

const MapEntry* FindMapping(const DumpList<MapEntry>& maps, uint64_t address) {
    for (const MapEntry& e : maps) {
        if (address >= e.start && address < e.end) return &e;
    }
    return nullptr;
}

// Our own memory, read through /proc/self/mem into the arena: what could be read from
// `address` on, up to `size` bytes (empty when nothing could).
std::string_view ReadMemory(int memFd, uint64_t address, size_t size, DumpArena* arena) {
    char* out = static_cast<char*>(arena->Allocate(size));
    if (out == nullptr) return {};
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(memFd, out + done, size - done, static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    arena->Shrink(out, done);
    return std::string_view(out, done);
}

// As ReadMemory, into a caller's buffer; true when all `size` bytes were read.
bool ReadMemoryInto(int memFd, uint64_t address, void* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(memFd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done == size;
}

// The saved part of a stack: from just below the stack pointer (the red zone) up to the end of
// its mapping, at most kMaxStackBytes.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 512 * 1024;

struct MapsInUse {
    DumpArena* arena;
    DumpList<MapEntry> maps;
    bool reread = false;
};

// The mapping a stack pointer's stack lies in, or null. The map is read again once when the
// pointer lies in no mapping: a thread started after it was read has its stack in none of
// them, and a neighbouring mapping must not pass for its stack. Only for a thread's registers
// at a fault (`atFault`) may the pointer sit in the guard gap below its stack, where an
// overflow leaves it; the readable mapping right above is its stack then.
const MapEntry* StackMapping(MapsInUse* in, uint64_t sp, bool atFault, uint64_t* start) {
    *start = (sp - kRedZone) & ~uint64_t{15};
    const MapEntry* m = FindMapping(in->maps, *start);
    if (m == nullptr || !m->readable) m = FindMapping(in->maps, sp);
    if (m == nullptr && !in->reread) {
        in->reread = true;
        DumpList<MapEntry> fresh;
        if (ReadMaps(in->arena, &fresh)) in->maps = fresh;
        m = FindMapping(in->maps, *start);
        if (m == nullptr || !m->readable) m = FindMapping(in->maps, sp);
    }
    if (m != nullptr && m->readable) {
        if (*start < m->start) *start = m->start;
        return m;
    }
    if (!atFault) return nullptr;
    for (const MapEntry& e : in->maps) {
        if (e.readable && e.start > sp && e.start - sp <= 64 * 1024) {
            *start = e.start;
            return &e;
        }
    }
    return nullptr;
}

// Saves at most `maxBytes` of the thread's stack, those nearest its stack pointer: the
// innermost frames, which a reader unwinds first.
void SaveStack(int memFd, MapsInUse* maps, bool atFault, uint64_t maxBytes, MinidumpSnapshot::Thread* thread) {
    if (maxBytes == 0) return;
    uint64_t start = 0;
    const MapEntry* m = StackMapping(maps, thread->context.rsp, atFault, &start);
    if (m == nullptr) return;
    uint64_t end = m->end;
    if (end - start > maxBytes) end = start + maxBytes;
    thread->stackStart = start;
    thread->stack = ReadMemory(memFd, start, static_cast<size_t>(end - start), maps->arena);
}

// A module's bytes in our own memory, read through /proc/self/mem: an address nothing is
// mapped at fails the read instead of faulting.
class MemoryModuleWindow final : public ModuleWindow {
public:
    MemoryModuleWindow(int memFd, uint64_t base, uint64_t size) : ModuleWindow(size), m_memFd(memFd), m_base(base) {}

protected:
    bool ReadInside(uint64_t offset, void* out, size_t length) override {
        return ReadMemoryInto(m_memFd, m_base + offset, out, length);
    }

private:
    int m_memFd;
    uint64_t m_base;
};

// Where the module whose first mapping is maps[first] ends: the end of the last of the mappings
// right after it that map the same file.
uint64_t ModuleEnd(const DumpList<MapEntry>& maps, size_t first) {
    const MapEntry& head = maps[first];
    uint64_t end = head.end;
    for (size_t i = first + 1; i < maps.size(); ++i) {
        const MapEntry& e = maps[i];
        if (e.inode != head.inode || e.path != head.path || e.start < end) break;
        end = e.end;
    }
    return end;
}

// ---- System facts: read once, before any fault ----

struct SystemFacts {
    bool known = false;
    uint16_t processorLevel = 0;
    uint16_t processorRevision = 0;
    uint8_t numberOfProcessors = 0;
    uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    char csdVersion[4 * 65 + 4] = {0};
    size_t csdLength = 0;
    uint32_t vendorId[3] = {0, 0, 0};
    uint32_t versionInformation = 0;
    uint32_t featureInformation = 0;
    uint32_t amdExtendedCpuFeatures = 0;
};

// "6.1.0-18-amd64": the leading numbers of the release.
void ParseRelease(std::string_view release, SystemFacts* f) {
    uint64_t parts[3] = {0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (!ParseDecimal(release, &at, &parts[i])) break;
        if (at >= release.size() || release[at] != '.') break;
        ++at;
    }
    f->majorVersion = static_cast<uint32_t>(parts[0]);
    f->minorVersion = static_cast<uint32_t>(parts[1]);
    f->buildNumber = static_cast<uint32_t>(parts[2]);
}

void ReadSystemFacts(SystemFacts* f) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    f->numberOfProcessors = static_cast<uint8_t>(cpus < 1 ? 1 : (cpus > 255 ? 255 : cpus));
    struct utsname u;
    if (uname(&u) == 0) {
        ParseRelease(u.release, f);
        size_t used = 0;
        const size_t size = sizeof(f->csdVersion);
        AppendText(f->csdVersion, size, &used, u.sysname);
        AppendText(f->csdVersion, size, &used, " ");
        AppendText(f->csdVersion, size, &used, u.release);
        AppendText(f->csdVersion, size, &used, " ");
        AppendText(f->csdVersion, size, &used, u.version);
        AppendText(f->csdVersion, size, &used, " ");
        AppendText(f->csdVersion, size, &used, u.machine);
        f->csdLength = used;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        f->vendorId[0] = b;
        f->vendorId[1] = d;
        f->vendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        f->versionInformation = a;
        f->featureInformation = d;
        unsigned family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
        if (family == 0xf) family += (a >> 20) & 0xff;
        if (family == 0x6 || family >= 0xf) model |= ((a >> 16) & 0xf) << 4;
        f->processorLevel = static_cast<uint16_t>(family);
        f->processorRevision = static_cast<uint16_t>((model << 8) | (a & 0xf));
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) f->amdExtendedCpuFeatures = c;
    f->known = true;
}

// Read by the first PrepareMinidumpWriter or capture, under the lock.
SystemFacts g_facts;
SignalSafeLock g_factsLock;
// The memory MiniDumpWriteDump works in, and whether a dump is using it. The arena is never
// destroyed: a fault while the static objects are torn down at exit is still dumped. So it is
// made in static storage, where no destructor runs at exit and nothing is taken from the heap.
alignas(DumpArena) unsigned char g_dumpArenaStorage[sizeof(DumpArena)];
DumpArena& g_dumpArena = *new (g_dumpArenaStorage) DumpArena();
std::atomic<bool> g_dumpInProgress{false};

constexpr size_t kDumpArenaSize = 64 * 1024 * 1024;

// The facts, read now when nobody has read them yet (which only a capture that nobody
// prepared does after a fault).
void CopySystemFacts(MinidumpSnapshot* s) {
    g_factsLock.Lock();
    if (!g_facts.known) ReadSystemFacts(&g_facts);
    const SystemFacts& f = g_facts;
    s->processorLevel = f.processorLevel;
    s->processorRevision = f.processorRevision;
    s->numberOfProcessors = f.numberOfProcessors;
    s->majorVersion = f.majorVersion;
    s->minorVersion = f.minorVersion;
    s->buildNumber = f.buildNumber;
    s->csdVersion = std::string_view(f.csdVersion, f.csdLength);
    memcpy(s->vendorId, f.vendorId, sizeof(s->vendorId));
    s->versionInformation = f.versionInformation;
    s->featureInformation = f.featureInformation;
    s->amdExtendedCpuFeatures = f.amdExtendedCpuFeatures;
    g_factsLock.Unlock();
}

// ---- Threads ----

// The ids in /proc/self/task (ForEachDirectoryEntry: opendir allocates).
bool ListThreads(DumpArena* arena, DumpList<uint32_t>* ids) {
    constexpr size_t kMaxThreads = 16384;
    if (!ids->Allocate(arena, kMaxThreads)) return false;
    auto addThread = [](const char* entry, int, void* list) {
        const std::string_view name(entry);
        size_t parsed = 0;
        uint64_t id = 0;
        if (ParseDecimal(name, &parsed, &id) && parsed == name.size() && id > 0) {
            if (uint32_t* slot = static_cast<DumpList<uint32_t>*>(list)->Add()) *slot = static_cast<uint32_t>(id);
        }
    };
    return ForEachDirectoryEntry("/proc/self/task", addThread, ids);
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
SignalSafeLock g_slotLock;  // one capture at a time uses the slot
std::atomic<bool> g_captureHandlerInstalled{false};

int CaptureSignal() { return SIGRTMIN + 6; }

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
    const long long deadline = SteadyNowMs() + kHoldMs;
    while (g_slot.word.load() == SlotWord(me, kSlotCaptured) && SteadyNowMs() < deadline) PauseBriefly();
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
    size_t used = 0;
    AppendText(path, sizeof(path), &used, "/proc/self/task/");
    AppendDecimal(path, sizeof(path), &used, tid);
    AppendText(path, sizeof(path), &used, "/status");
    const int fd = OpenForReading(path);
    if (fd < 0) return true;
    // The mask lines come long before the end of a status text.
    char status[8192];
    const size_t n = ReadFully(fd, status, sizeof(status));
    close(fd);
    const std::string_view text(status, n);
    const size_t line = text.find("\nSigBlk:");
    if (line == std::string_view::npos) return true;
    size_t at = line + 8;
    SkipSpaces(text, &at);
    uint64_t mask = 0;
    if (!ParseHex(text, &at, &mask)) return true;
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
    const long long deadline = SteadyNowMs() + kAnswerMs;
    for (;;) {
        if (g_slot.word.load() == SlotWord(tid, kSlotCaptured)) break;
        if (SteadyNowMs() > deadline) {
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

// What a dump may still grow by, in bytes.
class SizeBudget {
public:
    explicit SizeBudget(uint64_t left) : m_left(left) {}
    uint64_t left() const { return m_left; }
    bool Take(uint64_t bytes) {
        if (bytes > m_left) return false;
        m_left -= bytes;
        return true;
    }

private:
    uint64_t m_left;
};

// The stack bytes a budget of `bytes` pays for (MinidumpRangeBytes), at most kMaxStackBytes.
uint64_t StackBytesFor(uint64_t bytes) {
    const uint64_t overhead = MinidumpRangeBytes(1) - 1;
    if (bytes <= overhead) return 0;
    return bytes - overhead < kMaxStackBytes ? bytes - overhead : kMaxStackBytes;
}

bool CaptureModules(int memFd, const MapsInUse& maps, const MinidumpCallbackInformation* callback, DumpArena* arena,
                    SizeBudget* budget, MinidumpSnapshot* s) {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    if (!s->modules.Allocate(arena, maps.maps.size())) return false;
    for (size_t i = 0; i < maps.maps.size(); ++i) {
        const MapEntry& e = maps.maps[i];
        const bool named = !e.path.empty() && (e.path[0] == '/' || e.path == "[vdso]");
        if (e.offset != 0 || !e.readable || !named) continue;
        MinidumpSnapshot::Module m;
        m.base = e.start;
        m.path = e.path == "[vdso]" ? std::string_view("linux-vdso.so.1") : e.path;
        MemoryModuleWindow window(memFd, e.start, ModuleEnd(maps.maps, i) - e.start);
        ElfModuleInfo info;
        if (!ReadElfModule(&window, arena, &info)) continue;
        m.size = info.size;
        m.buildId = info.buildId;
        MinidumpCallbackInput in{pid, kIncludeModuleCallback, 0, m.base};
        if (!Include(callback, in)) continue;
        if (!budget->Take(MinidumpModuleBytes(m))) continue;
        if (MinidumpSnapshot::Module* slot = s->modules.Add()) *slot = m;
    }
    return true;
}

void CaptureRequestedMemory(int memFd, const MinidumpCallbackInformation* callback, DumpArena* arena,
                            SizeBudget* budget, MinidumpSnapshot* s) {
    if (callback == nullptr || callback->callbackRoutine == nullptr) return;
    constexpr size_t kMaxRanges = 1024;
    if (!s->memory.Allocate(arena, kMaxRanges)) return;
    for (size_t i = 0; i < kMaxRanges; ++i) {
        MinidumpCallbackInput in{static_cast<uint32_t>(getpid()), kMemoryCallback, 0, 0};
        MinidumpCallbackOutput out{};
        if (!callback->callbackRoutine(callback->callbackParam, &in, &out)) break;
        if (out.memorySize == 0 || MinidumpRangeBytes(out.memorySize) > budget->left()) continue;
        const std::string_view bytes = ReadMemory(memFd, out.memoryBase, out.memorySize, arena);
        if (bytes.empty()) continue;
        budget->Take(MinidumpRangeBytes(bytes.size()));
        if (MinidumpSnapshot::Memory* slot = s->memory.Add()) *slot = {out.memoryBase, bytes};
    }
}

}  // namespace

DumpArena::~DumpArena() {
    if (m_base != nullptr) munmap(m_base, m_capacity);
}

bool DumpArena::Reserve(size_t capacity) {
    if (m_base != nullptr) return true;
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    m_base = static_cast<char*>(p);
    m_capacity = capacity;
    m_used = 0;
    m_newest = 0;
    return true;
}

void* DumpArena::Allocate(size_t size) {
    const size_t at = (m_used + 15) & ~size_t{15};
    if (m_base == nullptr || at > m_capacity || size > m_capacity - at) return nullptr;
    m_used = at + size;
    m_newest = at;
    return m_base + at;
}

void DumpArena::Shrink(void* p, size_t size) {
    const char* c = static_cast<const char*>(p);
    if (m_base == nullptr || c != m_base + m_newest || m_newest + size > m_used) return;
    m_used = m_newest + size;
}

size_t DumpArena::available() const {
    const size_t at = (m_used + 15) & ~size_t{15};
    return m_base != nullptr && at < m_capacity ? m_capacity - at : 0;
}

bool PrepareMinidumpWriter() {
    g_factsLock.Lock();
    if (!g_facts.known) ReadSystemFacts(&g_facts);
    const bool ok = g_dumpArena.Reserve(kDumpArenaSize);
    g_factsLock.Unlock();
    return ok;
}

bool QueryMemoryRegion(uint64_t address, uint64_t* base, uint64_t* size) {
    const int fd = OpenForReading("/proc/self/maps");
    if (fd < 0) return false;
    // Line by line through a buffer on the stack. A line longer than the buffer (a path of
    // more than 8 KiB) is passed over.
    char buffer[8192];
    size_t filled = 0;
    bool end = false, skipping = false, found = false;
    while (!found) {
        if (!end) {
            const ssize_t n = read(fd, buffer + filled, sizeof(buffer) - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                end = true;
            } else {
                filled += static_cast<size_t>(n);
            }
        }
        size_t at = 0;
        while (!found && at < filled) {
            const void* newline = memchr(buffer + at, '\n', filled - at);
            size_t lineEnd;
            if (newline != nullptr) {
                lineEnd = static_cast<size_t>(static_cast<const char*>(newline) - buffer);
            } else if (end) {
                lineEnd = filled;
            } else {
                break;
            }
            MapEntry e;
            if (!skipping && ParseMapLine(std::string_view(buffer + at, lineEnd - at), &e) && address >= e.start &&
                address < e.end) {
                *base = e.start;
                *size = e.end - e.start;
                found = true;
            }
            skipping = false;
            at = lineEnd < filled ? lineEnd + 1 : filled;
        }
        if (end) break;
        if (at == 0 && filled == sizeof(buffer)) {
            skipping = true;
            filled = 0;
            continue;
        }
        memmove(buffer, buffer + at, filled - at);
        filled -= at;
    }
    close(fd);
    return found;
}

bool CaptureMinidumpSnapshot(uint32_t dumpType, const MinidumpExceptionInformation* exception,
                             const MinidumpUserStreamInformation* userStreams,
                             const MinidumpCallbackInformation* callback, uint64_t sizeLimit, DumpArena* arena,
                             MinidumpSnapshot* s) {
    CpuContext self;
    memset(&self, 0, sizeof(self));
    CaptureCpuContext(&self);
    const uint32_t selfId = static_cast<uint32_t>(gettid());

    MapsInUse maps{arena, {}, false};
    if (!ReadMaps(arena, &maps.maps)) return false;
    const int memFd = OpenForReading("/proc/self/mem");
    if (memFd < 0) return false;

    const pid_t pid = getpid();
    s->processId = static_cast<uint32_t>(pid);
    s->timeDateStamp = static_cast<uint32_t>(time(nullptr));
    s->dumpType = dumpType;
    CopySystemFacts(s);
    InstallCaptureHandler();
    if (exception != nullptr) {
        s->hasException = true;
        s->exceptionThreadId = exception->threadId;
        if (exception->exceptionRecord != nullptr) s->exception = *exception->exceptionRecord;
        if (exception->contextRecord != nullptr) s->exceptionContext = *exception->contextRecord;
    }
    if (userStreams != nullptr && s->userStreams.Allocate(arena, userStreams->userStreamCount)) {
        for (uint32_t i = 0; i < userStreams->userStreamCount; ++i) {
            const MinidumpUserStream& u = userStreams->userStreamArray[i];
            *s->userStreams.Add() = {u.type, std::string_view(static_cast<const char*>(u.buffer), u.bufferSize)};
        }
    }

    // Every thread is listed, by id at least, whatever else fits.
    DumpList<uint32_t> ids;
    ListThreads(arena, &ids);
    s->threads.Allocate(arena, ids.size());
    for (uint32_t id : ids) {
        MinidumpCallbackInput in{static_cast<uint32_t>(pid), kIncludeThreadCallback, id, 0};
        if (!Include(callback, in)) continue;
        if (MinidumpSnapshot::Thread* t = s->threads.Add()) t->threadId = id;
    }
    const uint64_t fixed = MinidumpFixedBytes(*s) + s->threads.size() * MinidumpThreadBytes();
    SizeBudget budget(sizeLimit > fixed ? sizeLimit - 1 - fixed : 0);

    // What the fault needs comes first, whatever the other threads would take: the faulting
    // thread with its stack, the modules to read it with, the memory around the instruction.
    MinidumpSnapshot::Thread* faulting = nullptr;
    if (s->hasException && exception->contextRecord != nullptr) {
        for (MinidumpSnapshot::Thread& t : s->threads) {
            if (t.threadId == s->exceptionThreadId) faulting = &t;
        }
    }
    if (faulting != nullptr && budget.Take(MinidumpContextBytes())) {
        faulting->hasContext = true;
        faulting->context = s->exceptionContext;
        SaveStack(memFd, &maps, true, StackBytesFor(budget.left()), faulting);
        budget.Take(MinidumpRangeBytes(faulting->stack.size()));
    }
    if (!CaptureModules(memFd, maps, callback, arena, &budget, s)) s->modules.clear();
    CaptureRequestedMemory(memFd, callback, arena, &budget, s);

    // The other threads share what is left: registers for each first, then an equal share of
    // the rest for each stack (what one leaves goes to those after it), each at most
    // kMaxStackBytes. A thread whose registers no longer fit is listed by id only.
    size_t othersLeft = s->threads.size() - (faulting != nullptr ? 1 : 0);
    g_slotLock.Lock();
    for (MinidumpSnapshot::Thread& t : s->threads) {
        if (&t == faulting) continue;
        const uint64_t contextBytes = MinidumpContextBytes();
        const uint64_t registersForAll = othersLeft * contextBytes;
        const uint64_t share = budget.left() > registersForAll ? (budget.left() - registersForAll) / othersLeft : 0;
        const uint64_t maxStack = StackBytesFor(share);
        --othersLeft;
        if (budget.left() < contextBytes) continue;
        bool atFault = false;
        if (WaitingFaultContext(static_cast<int>(t.threadId), &t.context)) {
            // A thread that faulted too and waits for this dump: shown where it faulted.
            t.hasContext = true;
            atFault = true;
        } else if (t.threadId == selfId) {
            t.hasContext = true;
            t.context = self;
        } else {
            MinidumpSnapshot::Thread* held = &t;
            t.hasContext = CaptureOtherThread(t.threadId, &t.context,
                                              [&] { SaveStack(memFd, &maps, false, maxStack, held); });
        }
        if (t.hasContext) budget.Take(contextBytes);
        if (atFault || t.threadId == selfId) SaveStack(memFd, &maps, atFault, maxStack, &t);
        budget.Take(MinidumpRangeBytes(t.stack.size()));
    }
    g_slotLock.Unlock();
    close(memFd);
    return true;
}

bool MiniDumpWriteDump(int processId, int file, uint32_t dumpType, const MinidumpExceptionInformation* exception,
                       const MinidumpUserStreamInformation* userStreams, const MinidumpCallbackInformation* callback) {
    if (processId != getpid() || file < 0) return false;
    if (!PrepareMinidumpWriter()) return false;
    if (g_dumpInProgress.exchange(true)) return false;
    g_dumpArena.Reset();
    MinidumpSnapshot snapshot;
    bool written = false;
    if (CaptureMinidumpSnapshot(dumpType, exception, userStreams, callback, kMinidumpSizeLimit, &g_dumpArena,
                                &snapshot)) {
        FileMinidumpSink sink(file);
        written = WriteMinidump(snapshot, &sink);
    }
    g_dumpArena.Reset();
    g_dumpInProgress.store(false);
    return written;
}
