// The agent's crash-report record as the crash path reads it, the crash-report address and key
// in force, and the minidump callback that posts a dump with them (MinidumpCallback, through a
// fresh process: crashupload.h). MinidumpCallback, RefreshDumpContext and DumpUploadResult run
// after a fault, while the faulting thread may hold any lock of the C library: they read only
// what the agent's set-up prepared before any fault (trevassel/crash/crashinstall.h) and what
// it publishes since, records that are never changed or freed once published.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "platform/crashpath/crashhandler.h"

constexpr uint32_t kDumpContextMagic = 0x7abcdef;
// Total time-out of one crash upload, in seconds.
constexpr int kCrashUploadTimeoutSeconds = 30;

// Text fields of the crash form, sent in ascending byte order of their names.
using CrashFields = std::map<std::string, std::string>;

struct DumpTarget;

// Keeps `target` for the life of the process, in the list of every target made (so the
// process still holds it, and no leak checker takes it for lost, once nothing else refers to
// it). Async-signal-safe.
void KeepDumpTarget(DumpTarget* target);

// A crash-report address and key (sentry_addr, sentry_key) as the crash path reads them:
// NUL-terminated texts that never change and are never freed, so the crash path may read a
// target at any moment, while the process ends included. The crash path takes each text up
// to its first NUL; the sizes are those of the whole texts the target was made of (Holds).
struct DumpTarget {
    const char* addr;
    const char* key;
    size_t addrSize;
    size_t keySize;
    const DumpTarget* madeBefore;  // the list of every target made (KeepDumpTarget)

    // Whether this target was made of `otherAddr` and `otherKey`, byte for byte.
    bool Holds(const std::string& otherAddr, const std::string& otherKey) const {
        return otherAddr.size() == addrSize && otherKey.size() == keySize &&
               std::memcmp(otherAddr.data(), addr, addrSize) == 0 && std::memcmp(otherKey.data(), key, keySize) == 0;
    }

    // A new target with copies of `addr` and `key`, kept for the life of the process.
    // Allocates: for the set-up and whoever applies a control answer, never for the crash path.
    // Not signal-safe.
    static const DumpTarget* Make(const std::string& addr, const std::string& key) {
        char* text = new char[addr.size() + key.size() + 2];
        std::memcpy(text, addr.c_str(), addr.size() + 1);
        std::memcpy(text + addr.size() + 1, key.c_str(), key.size() + 1);
        DumpTarget* target = new DumpTarget{text, text + addr.size() + 1, addr.size(), key.size(), nullptr};
        KeepDumpTarget(target);
        return target;
    }
};

// Makes `target` (never freed: it must live as long as the process) the crash-report address
// and key in force, for the next RefreshDumpContext. Any thread. Async-signal-safe.
void PublishDumpTarget(const DumpTarget* target);
// The target last published, or null before the first. Async-signal-safe.
const DumpTarget* PublishedDumpTarget();

// The agent's crash-report record: made once by main when crash reports are enabled, prepared
// and handed to the crash handler by InstallCrashHandler, never freed. The crash path reads
// only m_magic, m_timeout, the hooks, m_uploadProgram and what the preparation made
// (m_target, m_requestTail); the texts and fields above them are the set-up's, read when the
// record is prepared.
struct DumpContext {
    uint32_t m_magic = 0;
    std::string m_key;         // crash-report key, sent as "?sentry_key="
    std::string m_url;         // crash-report address; empty: nothing is sent
    std::string m_dumpFolder;  // folder of the dump, set when the handler is installed
    std::string m_dumpId;      // id of the dump, set when the handler is installed
    int m_timeout = kCrashUploadTimeoutSeconds;
    CrashFields m_fields;
    void (*m_beforeUpload)(void* context) = nullptr;                   // before each attempt
    void (*m_afterUpload)(int status, const char* message) = nullptr;  // after each attempt
    // The program started in its upload role to post a crash dump (crashupload.h): the agent's
    // own program file. Not owned; must live as long as the process.
    const char* m_uploadProgram = "/proc/self/exe";
    // The CA file the post verifies the server with (the configuration's ca_info_path).
    std::string m_caInfoPath;

    // Made by the preparation, read by the crash path, never changed or freed after. The
    // address and key in force: m_url and m_key until a target is published, then the one the
    // last RefreshDumpContext found.
    std::atomic<const DumpTarget*> m_target{nullptr};
    // The upload request's texts after the dump's name: the CA file, m_timeout and m_fields
    // (m_requestTailText's bytes, which the crash path reads through this view).
    std::string m_requestTailText;
    const char* m_requestTail = nullptr;
    size_t m_requestTailSize = 0;
};

// Outcome of one dump attempt, as handed to DumpContext::m_afterUpload:
// 0 uploaded; 1 "dump failed"; 2 "dump conext  is null"; 3 "sentry url is null";
// 4 the post failed (its error text).
class DumpUploadResult {
public:
    int status = 0;
    // Replaces the message with a copy of `message` (null: none), cut to
    // kMaxMessage bytes. The copy is kept in the record itself, not on the heap: the result
    // lives on the crash path. Async-signal-safe.
    void SetMessage(const char* message);
    // The message, or "" when there is none. Async-signal-safe.
    const char* message() const { return m_message; }
    // A buffer the message may be written into directly, and its size. Async-signal-safe.
    char* buffer() { return m_message; }
    static constexpr size_t kMaxMessage = 1023;

private:
    char m_message[kMaxMessage + 1] = {0};
};

// Points the context at the crash-report address and key in force: the target last published
// (PublishDumpTarget), when there is one. Copies nothing and takes no lock, so it runs on the
// crash path as well: async-signal-safe. Nothing happens for a null context or one without the
// magic.
void RefreshDumpContext(void* context);

// The agent's callback: posts the dump described by the DumpContext (prepared before any
// fault) through a fresh process, handing it the dump's descriptor (CrashHandler::
// DumpBeingReported; outside a handler's callback the file dumpFolder + dumpId + ".dmp" is
// opened), and returns `succeeded` unchanged. Async-signal-safe: it runs after a fault, while
// the faulting thread may hold any lock.
bool MinidumpCallback(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                      ExceptionPointers* exceptionPointers, AssertionRecord* assertion, bool succeeded);
