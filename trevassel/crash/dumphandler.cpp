#include "trevassel/crash/dumphandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <json/json.h>

#include "baselib/log/log4chelper.h"
#include "platform/fileio.h"
#include "trevassel/crash/crashpost.h"
#include "trevassel/agentmain.h"
#include "trevassel/crash/logsource.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/threadpool.h"
#include "trevassel/zmqhandler.h"

namespace {

// Time allowed for a job's file work (dump copy, tails, zip) besides its upload.
constexpr int kFileWorkSeconds = 10;
// The bytes of the client's logs that the tails of one request may take together: four fifths
// of the archive limit, so their archive stays below it however little they compress, and a
// log of any size costs no more than this to copy and to zip.
constexpr int64_t kTailBudgetBytes = kCrashFileLimit / 5 * 4;

std::string TextMember(const Json::Value& request, const char* name) {
    const Json::Value& value = request[name];
    return value.isString() ? value.asString() : std::string();
}

bool IsHttpAddress(const std::string& url) {
    auto startsNoCase = [&url](const std::string& prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        }
        return true;
    };
    return startsNoCase("http://") || startsNoCase("https://");
}

// Moves the client's dump into the work folder; the moved path is formed whether or not the
// file could be moved. False when the request should end here (no folder in "filepath").
bool MoveClientDump(const Json::Value& request, const std::string& workFolder, std::string& movedPath) {
    const Json::Value& type = request["type"];
    const Json::Value& filepath = request["filepath"];
    if (!type.isString() || type.asString() != "EXE" || !filepath.isString()) return true;
    const std::string source = filepath.asString();
    const size_t slash = source.rfind('/');
    if (slash == std::string::npos) {
        std::cout << "crash request: filepath has no folder, request dropped" << std::endl;
        return false;
    }
    const std::string name = source.substr(slash + 1);
    // The dump must not take the place of the log folder or the archive beside it, nor take a
    // name of a cut move's copy, which the next request served in the folder removes.
    const std::string archive = kLogArchiveName;
    if (!IsPlainName(name) || name == "log" || name == archive || name == archive + kPartialArchiveSuffix ||
        name.rfind(kMoveCopyPrefix, 0) == 0 || source.find('\0') != std::string::npos) {
        std::cout << "crash request: filepath does not name a file, no dump moved" << std::endl;
        return true;
    }
    movedPath = workFolder + "/" + name;
    if (!PathExists(source)) return true;
    std::string error;
    if (!MoveFileNoFollow(source, movedPath, &error)) {
        std::cout << "crash request: dump not moved: " << error << std::endl;
    }
    return true;
}

// A dump move that an exit cut short (a kill, a power cut) left its copy in the work folder; the
// next request served there removes it, so such copies do not pile up.
void RemoveCutDumpCopies(const std::string& workFolder) {
    std::vector<FolderEntry> entries;
    if (!ListFolder(workFolder, &entries)) return;
    for (const FolderEntry& entry : entries) {
        if (entry.kind == FolderEntry::kRegular && entry.name.rfind(kMoveCopyPrefix, 0) == 0) {
            std::remove((workFolder + "/" + entry.name).c_str());
        }
    }
}

// Runs one step of a request. Every step is best effort: an exception (memory that ran out
// included) ends only that step, and the steps after it still run. True when it ran through.
bool RunStep(const char* what, const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        std::cout << "crash request: " << what << " failed: " << e.what() << std::endl;
        return false;
    }
}

void CollectTails(const std::string& appName, const std::string& workFolder) {
    int64_t budget = kTailBudgetBytes;
    std::string text;
    if (!GetAppLogConfig(appName, &text) || text.empty()) return;
    Json::Value settings;
    if (!ParseJsonText(text, &settings)) {
        std::cout << "log json :" << settings.toStyledString() << " error " << std::endl;
        return;
    }
    if (!settings.isArray()) {
        std::cout << "log json : the settings of " << appName << " are not a list" << std::endl;
        return;
    }
    // One log source that fails leaves the others to be collected.
    for (Json::ArrayIndex i = 0; i < settings.size(); ++i) {
        RunStep("log source", [&] {
            std::string tailPath;
            CollectLogSource(workFolder, tailPath, settings[i], appName, static_cast<int>(i), &budget);
        });
    }
    if (budget <= 0) {
        std::cout << "crash request: the log tails took the " << kTailBudgetBytes
                  << " bytes they may, the older lines are left out" << std::endl;
    }
}

CrashFields FormFields(const Json::Value& request) {
    CrashFields fields;
    const Json::Value& params = request["params"];
    if (!params.isObject()) return fields;
    for (const std::string& name : params.getMemberNames()) {
        const Json::Value& value = params[name];
        // An array or object has no text form: that member is left out.
        if (value.isArray() || value.isObject()) continue;
        fields[name] = value.isNull() ? std::string() : value.asString();
    }
    return fields;
}

// The requests queued by QueueCrashRequest whose jobs have not finished, by queue number.
struct PendingRequest {
    std::string maskedText;
    std::string workFolder;  // once its job has made it
};

struct RequestBook {
    std::mutex mutex;
    std::map<uint64_t, PendingRequest> pending;
    uint64_t lastNumber = 0;
    bool abandoned = false;  // no queued job starts any more
};

// Never destroyed: the dump pool's worker is never joined and may still use it at exit.
RequestBook& Book() {
    static RequestBook* book = new RequestBook();
    return *book;
}

// The queue number of the request the calling thread serves; 0 outside a queued job.
thread_local uint64_t t_servedRequest = 0;

// The work folder of the request being served, for the line that would name it at exit.
void NoteWorkFolder(const std::string& workFolder) {
    if (t_servedRequest == 0) return;
    RequestBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    auto it = book.pending.find(t_servedRequest);
    if (it != book.pending.end()) it->second.workFolder = workFolder;
}

// Runs the job of request `number` unless the agent abandoned the queue first; the request
// leaves the book once it has run (an abandoned one stays, to be named at exit).
void RunQueuedRequest(uint64_t number, DumpHandler* handler, const Json::Value& request) {
    RequestBook& book = Book();
    {
        std::lock_guard<std::mutex> lock(book.mutex);
        if (book.abandoned) return;
    }
    struct Served {
        explicit Served(uint64_t n) { t_servedRequest = n; }
        ~Served() {
            RequestBook& b = Book();
            std::lock_guard<std::mutex> lock(b.mutex);
            b.pending.erase(t_servedRequest);
            t_servedRequest = 0;
        }
    } served(number);
    handler->HandleRequest(request);
}

}  // namespace

bool IsCompleteCrashRequest(const std::string& text, uint32_t blockSize) {
    if (text.empty() || text.size() >= blockSize) return false;
    Json::Value value;
    return ParseJsonText(text, &value) && value.isObject();
}

int ClearMailboxUnlessComplete(const std::string& name, uint32_t blockSize) {
    std::string text;
    if (ReadSharedMemory(name, &text) != 0) return -1;
    if (IsCompleteCrashRequest(text, blockSize)) return 1;
    // Also zeroes the bytes behind an empty text. A client that has written more since the read
    // keeps its request: the loop reads it.
    const int cleared = ClearSharedMemoryIfEqual(name, text);
    return cleared < 0 ? -1 : 0;
}

void QueueCrashRequest(ThreadPool* pool, DumpHandler* handler, const Json::Value& request, const std::string& maskedText) {
    RequestBook& book = Book();
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(book.mutex);
        number = ++book.lastNumber;
        book.pending[number].maskedText = maskedText;
    }
    try {
        DumpJob job = [number, handler, request] { RunQueuedRequest(number, handler, request); };
        pool->enqueue(job);
    } catch (...) {
        std::lock_guard<std::mutex> lock(book.mutex);
        book.pending.erase(number);
        throw;
    }
}

void AbandonCrashRequests() {
    RequestBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    book.abandoned = true;
}

std::size_t LogUnfinishedCrashRequests() {
    std::vector<std::string> lines;
    {
        RequestBook& book = Book();
        std::lock_guard<std::mutex> lock(book.mutex);
        book.abandoned = true;
        for (const auto& entry : book.pending) {
            const PendingRequest& request = entry.second;
            lines.push_back(request.workFolder.empty()
                                ? "crash request abandoned at exit, not served: " + request.maskedText
                                : "crash report abandoned at exit, not sent; its dump stays in " + request.workFolder);
        }
    }
    for (const std::string& line : lines) Log4CHelper::warn(line);
    return lines.size();
}

void DumpHandler::HandleRequest(Json::Value request) {
    const std::string folder = CurrentFolder();
    if (folder.empty()) {
        // Without it the work folder would be made at the root.
        std::cout << "crash request: the current folder cannot be read, request dropped" << std::endl;
        return;
    }
    ServeCrashRequest(request, folder, kCrashUploadTimeoutSeconds);
}

bool MakeWorkDir(const std::string& baseFolder, const std::string& appName, const std::string& time,
                 std::string& workFolder) {
    std::string path = baseFolder + "/dump";
    if (MakeDirIfMissing(path) != 0) return false;
    path += "/" + appName;
    if (MakeDirIfMissing(path) != 0) return false;
    path += "/" + time;
    if (MakeDirIfMissing(path) != 0) return false;
    workFolder = path;
    return MakeDirIfMissing(path + "/log") == 0;
}

void ServeCrashRequest(const Json::Value& request, const std::string& baseFolder, int uploadTimeoutSeconds) {
    try {
        if (!request.isObject() || !request["appname"].isString()) return;
        const std::string appName = request["appname"].asString();
        const std::string time = TextMember(request, "time");
        if (!IsPlainName(appName)) {
            std::cout << "crash request: appname is not a plain name, request dropped" << std::endl;
            return;
        }
        if (!IsPlainName(time)) {
            std::cout << "crash request: time is not a plain name, request dropped" << std::endl;
            return;
        }
        std::string workFolder;
        if (!MakeWorkDir(baseFolder, appName, time, workFolder)) {
            std::cout << "crash request: cannot make the work folder below " << baseFolder << "/dump" << std::endl;
            return;
        }
        NoteWorkFolder(workFolder);
        RemoveCutDumpCopies(workFolder);

        std::string movedPath;
        if (!MoveClientDump(request, workFolder, movedPath)) return;

        RunStep("log tails", [&] { CollectTails(appName, workFolder); });

        // An archive that could not be written whole is removed and not sent; the dump still is.
        // It stops at the size the crash-report service takes, so a huge log costs no more.
        std::string archivePath = workFolder + "/" + kLogArchiveName;
        std::string broken;
        if (!RunStep("log archive", [&] { ZipFolder(workFolder + "/log/", archivePath, time, &broken, kCrashFileLimit); })) {
            archivePath.clear();
        } else if (!broken.empty()) {
            std::cout << "crash request: log archive not sent: " << broken << std::endl;
            archivePath.clear();
        }

        const CrashFields fields = FormFields(request);
        const std::string key = TextMember(request, "sentrykey");
        const std::string url = TextMember(request, "sentryurl");
        if (url.empty()) return;
        if (!IsHttpAddress(url)) {
            std::cout << "crash request: sentryurl is neither http nor https, nothing sent" << std::endl;
            return;
        }
        std::string error;
        ReportCrash(url, movedPath, archivePath, key, fields, uploadTimeoutSeconds, error);
    } catch (const std::exception& e) {
        std::cout << "crash request failed: " << e.what() << std::endl;
    }
}

bool FinishDumpJobs(ThreadPool* pool, int uploadTimeoutSeconds, const std::function<bool()>& giveUp) {
    if (pool == nullptr) return true;
    const size_t waiting = pool->queueSize();
    std::future<void> done;
    try {
        // One worker runs the jobs in order: when this one has run, all before it have.
        done = pool->enqueue([] {});
    } catch (const std::exception&) {
        return false;
    }
    const auto limit = std::chrono::seconds(static_cast<long long>(uploadTimeoutSeconds + kFileWorkSeconds) *
                                            static_cast<long long>(waiting + 1));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto slice = giveUp ? std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)) : left;
        if (done.wait_for(slice) == std::future_status::ready) return true;
        if (std::chrono::steady_clock::now() >= deadline || (giveUp && giveUp())) return false;
    }
}
