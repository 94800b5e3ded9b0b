// The upload process's side of a crash upload: its main, which reads the request and the dump
// the crashed process hands it and posts the dump. The crashed side (RunCrashUpload) is
// platform/crashpath/crashupload.cpp.
#include "trevassel/crash/uploadprocess.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crashpath/crashsupport.h"
#include "platform/crashsetup.h"
#include "trevassel/agentconfig.h"
#include "trevassel/crash/crashpost.h"
#include "trevassel/httptools/libcurl_http.h"

namespace {

// A request larger than this is no request of ours.
constexpr size_t kMaxRequestBytes = 1 << 20;

// The next text of a request at bytes[*at]; false when the bytes end inside it.
bool NextText(const std::string& bytes, size_t* at, std::string* text) {
    if (bytes.size() - *at < 4) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + *at;
    const size_t length = size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16 | size_t{p[3]} << 24;
    *at += 4;
    if (bytes.size() - *at < length) return false;
    text->assign(bytes, *at, length);
    *at += length;
    return true;
}

// A decimal text of digits only, within [low, high].
bool ParseDecimal(const std::string& text, long low, long high, long* value) {
    if (text.empty() || text.size() > 9) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

// One text of a request: its length (4 bytes, little-endian), then its bytes.
void AppendText(std::string* bytes, const std::string& text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) *bytes += static_cast<char>((n >> (8 * i)) & 0xff);
    *bytes += text;
}

}  // namespace

std::string EncodeCrashUploadTail(const std::string& caInfoPath, int timeoutSeconds, const CrashFields& fields) {
    std::string bytes;
    AppendText(&bytes, caInfoPath);
    AppendText(&bytes, std::to_string(timeoutSeconds));
    AppendText(&bytes, std::to_string(fields.size()));
    for (const auto& field : fields) {
        AppendText(&bytes, field.first);
        AppendText(&bytes, field.second);
    }
    return bytes;
}

bool ParseCrashUploadRequest(const std::string& bytes, CrashUploadRequest* request) {
    size_t at = 0;
    std::string timeout, count;
    long seconds = 0, fields = 0;
    if (!NextText(bytes, &at, &request->url) || !NextText(bytes, &at, &request->key) ||
        !NextText(bytes, &at, &request->dumpName) || !NextText(bytes, &at, &request->caInfoPath) ||
        !NextText(bytes, &at, &timeout) || !NextText(bytes, &at, &count) || !ParseDecimal(timeout, 1, 3600, &seconds) ||
        !ParseDecimal(count, 0, static_cast<long>(kMaxRequestBytes / 8), &fields)) {
        return false;
    }
    request->timeoutSeconds = static_cast<int>(seconds);
    request->fields.clear();
    for (long i = 0; i < fields; ++i) {
        std::string name, value;
        if (!NextText(bytes, &at, &name) || !NextText(bytes, &at, &value)) return false;
        request->fields[name] = value;
    }
    // The count says where the request ends: anything after it is no request of ours.
    return at == bytes.size();
}

int CrashUploadMain(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], kCrashUploadRole) != 0) return -1;
    char* end = nullptr;
    const long fd = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || fd < 0 || fd > 1 << 20) return 1;
    // The stop signals are ignored already (from before the exec); the bound is our own.
    BeginHelperProcess(static_cast<int>(fd));
    EndProcessAfter(static_cast<unsigned>(kCrashUploadHandOverMs / 1000 + kCrashUploadGraceSeconds));

    int dumpFd = -1;
    const std::string bytes =
        ReadHelperChannel(static_cast<int>(fd), kMaxRequestBytes, SteadyNowMs() + kCrashUploadHandOverMs, &dumpFd);
    CrashUploadRequest request;
    std::string error;
    int result = 1;
    if (!ParseCrashUploadRequest(bytes, &request)) {
        error = "crash upload: the request could not be read";
    } else if (dumpFd < 0) {
        error = "crash upload: the dump did not come with the request";
    } else {
        EndProcessAfter(static_cast<unsigned>(request.timeoutSeconds + kCrashUploadGraceSeconds));
        Libcurl_Global_Init();
        g_config.ca_info_path = request.caInfoPath;
        result = ReportCrashFile(request.url, dumpFd, request.dumpName, request.key, request.fields,
                                 request.timeoutSeconds, error);
    }
    CloseFileDescriptor(dumpFd);
    WriteAllBy(static_cast<int>(fd), error.data(), error.size(), SteadyNowMs() + kCrashUploadHandOverMs);
    CloseFileDescriptor(static_cast<int>(fd));
    return result;
}
