// Posting crash dumps to the crash-report (minidump) endpoint: client crash reports
// (dumphandler.h) through ReportCrash, and the agent's own dumps through ReportCrashFile in the
// upload process (uploadprocess.h). The multipart form is built by BuildCrashForm (pure) and
// sent with one libcurl handle and one form per call. Ordinary code: not signal-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crashpath/dumpcontext.h"

// Both files of an upload must be smaller than this (20 MiB).
constexpr int64_t kCrashFileLimit = 20971520;

// Wide text in the narrow (ANSI, here UTF-8) encoding; empty for null.
std::string NarrowPath(const wchar_t* text);

// Checks the dump and the archive and uploads them to url + "?sentry_key=" + the key
// (percent-encoded). 0 uploaded; 1 upload failed; 2 "File Not Existed" (no dump);
// 3 "File Size is Big!" (dump of 20 MiB or more). An archive that is missing, unreadable or
// 20 MiB or more is left out (archivePath emptied) and the upload goes on without it.
int ReportCrash(const std::string& url, const std::string& dumpPath, std::string& archivePath, const std::string& key,
                const CrashFields& fields, int timeoutSeconds, std::string& error);

// As ReportCrash without an archive, for a dump handed over as the open descriptor `dumpFd`
// (not owned; read from its start) and named `fileName` in the form: 2 "File Not Existed" when
// it is no regular file.
int ReportCrashFile(const std::string& url, int dumpFd, const std::string& fileName, const std::string& key,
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
