// Posting crash dumps to the crash-report (minidump) endpoint: the agent's own dumps through
// MinidumpCallback and its DumpContext, and client crash reports (dumphandler.h) through
// ReportCrash. The multipart form is built by BuildCrashForm (pure) and sent by
// UploadCrashFiles, one libcurl handle and one form per call.
//
// MinidumpCallback runs on the crash handler's thread after a fault, while the faulting thread
// may hold any lock of the C library (the heap's, stdio's, the name service's): it allocates
// nothing and takes no lock, and leaves the post itself to a fresh process (crashupload.h).
// Everything it needs is prepared before any fault (PrepareDumpContext) and kept current
// without a lock (the strategy centre's published DumpTarget). It, RefreshDumpContext and
// DumpUploadResult live in platform/crashpath/dumpcontext.cpp, under that folder's rule; the
// rest (dumpcontext.cpp here) runs in ordinary code and is not signal-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "trevassel/crash/crashtypes.h"

constexpr uint32_t kDumpContextMagic = 0x7abcdef;
// Both files of an upload must be smaller than this (20 MiB).
constexpr int64_t kCrashFileLimit = 20971520;
// Total time-out of one crash upload, in seconds.
constexpr int kCrashUploadTimeoutSeconds = 30;

// Text fields of the form, sent in ascending byte order of their names.
using CrashFields = std::map<std::string, std::string>;

struct DumpTarget;

// The agent's crash-report record: made once by main when crash reports are enabled, prepared
// and handed to the crash handler by InstallCrashHandler, never freed. Not written after that:
// the crash path reads it without a lock.
struct DumpContext {
    uint32_t m_magic = 0;
    std::string m_key;         // crash-report key, sent as "?sentry_key="; see m_target
    std::string m_url;         // crash-report address; empty: nothing is sent; see m_target
    std::string m_dumpFolder;  // folder of the dump, set when the handler is installed
    std::string m_dumpId;      // id of the dump, set when the handler is installed
    int m_timeout = kCrashUploadTimeoutSeconds;
    CrashFields m_fields;
    void (*m_beforeUpload)(void* context) = nullptr;            // before each attempt
    void (*m_afterUpload)(int status, const char* message) = nullptr;  // after each attempt
    // The strategy centre's address and key as the last RefreshDumpContext found them; when
    // set, they are used instead of m_url and m_key. Not owned (the centre keeps it).
    std::atomic<const DumpTarget*> m_target{nullptr};
    // The program started in its upload role to post a crash dump (crashupload.h): the agent's
    // own program file.
    std::string m_uploadProgram = "/proc/self/exe";
    // The CA file the post verifies the server with (the configuration's ca_info_path), copied
    // by PrepareDumpContext: the configuration goes away with the process's static objects.
    std::string m_caInfoPath;
    // Set by KeepDumpContextPastExit: m_target is the context's own and stays.
    std::atomic<bool> m_keptPastExit{false};
};

// A new DumpContext as main makes it: the magic, key and address, a 30 s time-out,
// RefreshDumpContext before each upload, and the fields "sentry[release]" and
// "sentry[tags][_device_id]".
DumpContext* CreateDumpContext(const std::string& key, const std::string& url, const std::string& release,
                               const std::string& deviceId);

// What the callback would otherwise look up after the fault, done before it: the field
// "sentry[tags][user_name]" (the name service reads files through stdio) and a first call of
// the before-upload hook (RefreshDumpContext in the agent). Nothing happens for a null context
// or one without the magic. Called by InstallCrashHandler before the handler exists; not
// signal-safe.
void PrepareDumpContext(DumpContext* context);

// For the ways out of the agent that run the static destructors (main's return, exit): from
// now on the crash path posts to the address and key in force now, from a copy of the
// context's own that is never freed, and no longer looks at the strategy centre, which those
// destructors free. Nothing happens for a null context or one without the magic. Not
// signal-safe.
void KeepDumpContextPastExit(DumpContext* context);

// Outcome of one dump attempt, as handed to DumpContext::m_afterUpload:
// 0 uploaded; 1 "dump failed"; 2 "dump conext  is null"; 3 "sentry url is null";
// 4 ReportCrash failed (its error text).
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

// Points the context at the crash-report address and key in force: the strategy centre's
// published DumpTarget (when it has one). Copies nothing and takes no lock, so it runs on the
// crash path as well: async-signal-safe. Nothing happens for a null context, one without the
// magic, or one kept past exit (KeepDumpContextPastExit).
void RefreshDumpContext(void* context);

// Wide text in the narrow (ANSI, here UTF-8) encoding; empty for null.
std::string NarrowPath(const wchar_t* text);

// Checks the dump and the archive and uploads them to url + "?sentry_key=" + the key
// (percent-encoded). 0 uploaded; 1 upload failed; 2 "File Not Existed" (no dump);
// 3 "File Size is Big!" (dump of 20 MiB or more). An archive that is missing, unreadable or
// 20 MiB or more is left out (archivePath emptied) and the upload goes on without it.
int ReportCrash(const std::string& url, const std::string& dumpPath, std::string& archivePath, const std::string& key,
                const CrashFields& fields, int timeoutSeconds, std::string& error);

// One part of the crash form.
struct CrashFormPart {
    std::string name;
    std::string value;     // a text part's content
    std::string filePath;  // a file part's file; empty for a text part
    std::string fileName;  // a file part's file name: the base name of filePath
};

// The parts in the order they are sent: the text fields in ascending byte order of their
// names, "upload_file_minidump" with the dump, and "db_log" with the archive when there is one.
std::vector<CrashFormPart> BuildCrashForm(const CrashFields& fields, const std::string& dumpPath,
                                          const std::string& archivePath);

// Posts the form to fullUrl. 0 on HTTP 200; 1 with the error text otherwise ("read local file
// <path>error", "curl init error", libcurl's text, or "ret code <status>").
int UploadCrashFiles(const char* fullUrl, const char* dumpPath, const char* archivePath, const CrashFields& fields,
                     int timeoutSeconds, std::string& error);

// The upload address: url + "?sentry_key=" + the key percent-encoded (also when url already has
// a query: the endpoint is given as it is configured).
std::string CrashUploadAddress(const std::string& url, const std::string& key);

// `text` with every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string PercentEncode(const std::string& text);
