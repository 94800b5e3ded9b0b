// The posting of crash dumps: the form and the libcurl post that client crash reports and the
// agent's own upload process use.
#include "trevassel/crash/crashpost.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include <curl/curl.h>

#include "platform/fileio.h"
#include "platform/multibyte.h"
#include "trevassel/agentconfig.h"
#include "trevassel/crash/logsource.h"
#include "trevassel/httptools/libcurl_http.h"

namespace {

size_t ReadPart(char* buffer, size_t size, size_t count, void* file) {
    std::FILE* in = static_cast<std::FILE*>(file);
    const size_t n = std::fread(buffer, 1, size * count, in);
    // To libcurl a 0 means the end of the data, so a read error has to be told apart from it;
    // otherwise a file cut short would pass as complete. After a partial read the bytes are
    // delivered first and the error shows on the next call.
    if (n == 0 && std::ferror(in)) return CURL_READFUNC_ABORT;
    return n;
}

// Lets libcurl rewind the file when it has to send the body a second time.
int SeekPart(void* file, curl_off_t offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(file), static_cast<long>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                                             : CURL_SEEKFUNC_FAIL;
}

void FreePart(void* file) { std::fclose(static_cast<std::FILE*>(file)); }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Adds one file part fed from `file` (null: the part's file, which is opened here: no link
// followed, never a FIFO), so what is sent is exactly the file that was checked. The part takes
// the stream over. False when the file cannot be opened or the part made.
bool AddFilePart(curl_mime* mime, const CrashFormPart& part, std::FILE* file, int64_t size) {
    // Opening the file here replaces the `size` passed in with that of the opened file; the
    // caller's figure counts only for a stream it supplied.
    if (file == nullptr) file = OpenRegularFile(part.filePath, &size);
    if (file == nullptr) return false;
    curl_mimepart* mimePart = curl_mime_addpart(mime);
    if (mimePart == nullptr) {
        std::fclose(file);
        return false;
    }
    // From here the form owns the file: FreePart closes it with the form.
    if (curl_mime_data_cb(mimePart, static_cast<curl_off_t>(size), ReadPart, SeekPart, FreePart, file) != CURLE_OK) {
        std::fclose(file);
        return false;
    }
    // No fclose on failure here: the form already owns the stream and closes it when it is freed,
    // so closing it now would do so twice.
    return curl_mime_name(mimePart, part.name.c_str()) == CURLE_OK &&
           curl_mime_filename(mimePart, part.fileName.c_str()) == CURLE_OK &&
           curl_mime_type(mimePart, "application/octet-stream") == CURLE_OK;
}

}  // namespace

std::string NarrowPath(const wchar_t* text) {
    if (text == nullptr) return std::string();
    return WideToUtf8(text);
}

// Works byte by byte: '/' is 0x2F, whose halves 2 and 15 pick '2' and 'F', giving "%2F". The
// unsigned type keeps bytes from 0x80 up within the 16 digits, so a two-byte UTF-8 letter becomes
// two escapes.
std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Appends its own '?', so `url` is expected to come without a query.
std::string CrashUploadAddress(const std::string& url, const std::string& key) {
    return url + "?sentry_key=" + PercentEncode(key);
}

// Text fields come first, then the dump, then the archive if there is one. A field has neither
// path nor file name, and that is how PostCrashForm tells it from a file. Only the last path
// component is sent as file name: "/tmp/a/x.dmp" becomes "x.dmp".
std::vector<CrashFormPart> BuildCrashForm(const CrashFields& fields, const std::string& dumpPath,
                                          const std::string& archivePath) {
    auto baseName = [](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    std::vector<CrashFormPart> parts;
    for (const auto& field : fields) parts.push_back({field.first, field.second, "", ""});
    parts.push_back({"upload_file_minidump", "", dumpPath, baseName(dumpPath)});
    if (!archivePath.empty()) parts.push_back({"db_log", "", archivePath, baseName(archivePath)});
    return parts;
}

// Returns 2 when the dump is absent and 3 when its size cannot be read or reaches the limit;
// otherwise the result is that of the upload, 0 for success and 1 for failure.
int ReportCrash(const std::string& url, const std::string& dumpPath, std::string& archivePath, const std::string& key,
                const CrashFields& fields, int timeoutSeconds, std::string& error) {
    if (!FileExists(dumpPath.c_str())) {
        error = "File Not Existed";
        return 2;
    }
    const int64_t dumpSize = FileSizeOf(dumpPath.c_str());
    if (dumpSize < 0 || dumpSize >= kCrashFileLimit) {
        error = "File Size is Big!";
        return 3;
    }
    const int64_t archiveSize = archivePath.empty() ? -1 : FileSizeOf(archivePath.c_str());
    // The archive is optional: one that is absent, unreadable or too large is left out and the
    // dump still goes. Clearing the caller's string also shows the caller that it was not sent.
    if (archiveSize < 0 || archiveSize >= kCrashFileLimit) archivePath.clear();
    const std::string fullUrl = CrashUploadAddress(url, key);
    return UploadCrashFiles(fullUrl.c_str(), dumpPath.c_str(), archivePath.c_str(), fields, timeoutSeconds, error);
}

namespace {

// Posts `parts` to `url`; the dump's part is read from `dump` (taken over; null: from its file).
int PostCrashForm(const std::string& url, const std::vector<CrashFormPart>& parts, std::FILE* dump, int64_t dumpSize,
                  int timeoutSeconds, std::string& error) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        // The stream is owned here from the call on, so the early exits close it as well.
        if (dump != nullptr) std::fclose(dump);
        error = "curl init error";
        return 1;
    }
    curl_mime* form = curl_mime_init(curl);
    for (const CrashFormPart& part : parts) {
        if (part.filePath.empty() && part.fileName.empty()) {
            curl_mimepart* text = form != nullptr ? curl_mime_addpart(form) : nullptr;
            if (text == nullptr || curl_mime_name(text, part.name.c_str()) != CURLE_OK ||
                curl_mime_data(text, part.value.data(), part.value.size()) != CURLE_OK) {
                // A text field that cannot be added is only reported; the dump is posted without
                // it.
                std::cout << " http form set key value error " << std::endl;
            }
            continue;
        }
        if (part.name == "db_log") std::cout << "add crash log file" << std::endl;
        // The dump's part takes the stream given for it over.
        std::FILE* given = nullptr;
        // The swap leaves `dump` null, so the closes further down cannot close the same stream
        // again. When no stream was given, `given` stays null and AddFilePart opens the path.
        if (part.name == "upload_file_minidump") std::swap(given, dump);
        // Without a form the test below stops before AddFilePart, which would otherwise have taken
        // the stream over.
        if (form == nullptr && given != nullptr) std::fclose(given);
        if (form == nullptr || !AddFilePart(form, part, given, dumpSize)) {
            // Still set only if another file part failed before the dump's turn came.
            if (dump != nullptr) std::fclose(dump);
            error = "read local file " + part.filePath + "error";
            curl_mime_free(form);
            curl_easy_cleanup(curl);
            return 1;
        }
    }

    std::string response;
    const bool https = StartsWithNoCase(url, "https://");
    // Each step runs only if those before it succeeded, so rc keeps the first failure and nothing
    // is sent with an option missing.
    CURLcode rc = ApplyCurlSafetyOptions(curl, https, g_config.ca_info_path);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    // Time-outs without signals: this runs beside other threads.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteToString);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK) rc = curl_easy_perform(curl);

    int result = 1;
    if (rc != CURLE_OK) {
        error = curl_easy_strerror(rc);
    } else {
        long code = -1;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // rc only tells that the transfer ran. Any status but 200 is a failure, so 204 gives the
        // error "ret code 204".
        if (code == 200) {
            result = 0;
        } else {
            error = "ret code " + std::to_string(code);
        }
    }
    // The handle goes first because it still refers to the form. Freeing the form then closes the
    // file streams through FreePart.
    curl_easy_cleanup(curl);
    curl_mime_free(form);
    if (dump != nullptr) std::fclose(dump);
    return result;
}

}  // namespace

int UploadCrashFiles(const char* fullUrl, const char* dumpPath, const char* archivePath, const CrashFields& fields,
                     int timeoutSeconds, std::string& error) {
    const std::vector<CrashFormPart> parts =
        BuildCrashForm(fields, dumpPath != nullptr ? dumpPath : "", archivePath != nullptr ? archivePath : "");
    // With no stream given, the dump is opened by its path while the form is built.
    return PostCrashForm(fullUrl != nullptr ? fullUrl : "", parts, nullptr, 0, timeoutSeconds, error);
}

// Checks and sends one and the same open stream, so a change of what the path names cannot swap
// the file in between. `fileName` only supplies the name sent and the error text; no archive goes
// along.
int ReportCrashFile(const std::string& url, int dumpFd, const std::string& fileName, const std::string& key,
                    const CrashFields& fields, int timeoutSeconds, std::string& error) {
    int64_t size = 0;
    std::FILE* dump = ReopenRegularFile(dumpFd, &size);
    if (dump == nullptr) {
        error = "File Not Existed";
        return 2;
    }
    if (size >= kCrashFileLimit) {
        // PostCrashForm has not taken the stream over yet, so it is closed here.
        std::fclose(dump);
        error = "File Size is Big!";
        return 3;
    }
    return PostCrashForm(CrashUploadAddress(url, key), BuildCrashForm(fields, fileName, ""), dump, size, timeoutSeconds,
                         error);
}
