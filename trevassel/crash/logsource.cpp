#include "trevassel/crash/logsource.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>

#include <minizip/zip.h>

#include "platform/paths.h"

const char* const kLogArchiveName = "log.rar";
const char* const kPartialArchiveSuffix = ".part";

namespace {

constexpr size_t kZipBufferBytes = 102400;
// Our own log folder holds a few levels at most; a deeper tree is not walked.
constexpr int kMaxZipDepth = 16;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Log files are read in pieces of this size, so the memory a tail takes does not grow with the
// length of its lines (a log may hold one line of gigabytes).
constexpr size_t kTailChunkBytes = 65536;

// How much of a log file a tail covers: its lines within the first `bytes` bytes.
struct LogExtent {
    int64_t lines = 0;
    int64_t bytes = 0;
};

// Counts the lines in the first `limit` bytes of `file` (a last line without its line end
// counts; nothing gives 0). The count stops at `limit` even when the file has grown since: its
// program may go on appending for as long as it is read. A growing file can be caught in the
// middle of a line (the size of a file grows page by page while a write is copied in): when
// there are bytes past `limit` and the part before it does not end a line, that unfinished line
// is left out.
LogExtent CountLinesOf(std::FILE* file, int64_t limit, char* buffer) {
    LogExtent extent;
    int64_t afterLastLineEnd = 0;
    char last = '\n';
    while (extent.bytes < limit) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kTailChunkBytes, limit - extent.bytes));
        const size_t got = std::fread(buffer, 1, want, file);
        if (got == 0) break;  // cut short since it was opened, or a read error
        extent.lines += std::count(buffer, buffer + got, '\n');
        const void* lf = memrchr(buffer, '\n', got);
        if (lf != nullptr) afterLastLineEnd = extent.bytes + (static_cast<const char*>(lf) - buffer) + 1;
        extent.bytes += static_cast<int64_t>(got);
        last = buffer[got - 1];
    }
    if (last == '\n') return extent;
    if (extent.bytes == limit && std::fread(buffer, 1, 1, file) == 1) {
        extent.bytes = afterLastLineEnd;
    } else {
        ++extent.lines;
    }
    return extent;
}

// Reads `length` bytes at `offset`; false when they cannot all be read (the file was cut short
// since it was opened, or a read error).
bool ReadAt(std::FILE* file, int64_t offset, char* buffer, size_t length) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(buffer, 1, length, file) == length;
}

// Looking back from byte `to` (not included) no further than byte `from`: the position just
// after the k-th line end met (k >= 1). -1 when there are fewer, or the file cannot be read.
int64_t AfterLineEndBack(std::FILE* file, int64_t from, int64_t to, int64_t k, char* buffer) {
    int64_t pos = to;
    while (pos > from) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kTailChunkBytes, pos - from));
        pos -= static_cast<int64_t>(want);
        if (!ReadAt(file, pos, buffer, want)) return -1;
        for (size_t length = want; length > 0;) {
            const void* lf = memrchr(buffer, '\n', length);
            if (lf == nullptr) break;
            length = static_cast<size_t>(static_cast<const char*>(lf) - buffer);
            if (--k == 0) return pos + static_cast<int64_t>(length) + 1;
        }
    }
    return -1;
}

// A part of a log file: its bytes [begin, end).
struct TailRange {
    int64_t begin = 0;
    int64_t end = 0;
};

// The part of a log file that holds its last n lines (n >= 1) as far as it reached when it was
// opened (`size`), no more than `maxBytes` of them. The file is read from its end, only as far
// back as those lines go: a tail costs what it holds, not what the log holds. A last line
// without its line end counts, except when the file has grown past `size`: its program may be
// writing that line (a file grows page by page while a write is copied in), so it is left out,
// looking back no further than maxBytes for the line end before it. Lines longer together than
// maxBytes keep their last maxBytes bytes.
TailRange FindTail(std::FILE* file, int64_t size, int64_t n, int64_t maxBytes, char* buffer) {
    TailRange range;
    if (size <= 0 || maxBytes <= 0 || !ReadAt(file, size - 1, buffer, 1)) return range;
    range.end = size;
    if (buffer[0] != '\n' && ReadAt(file, size, buffer, 1)) {
        const int64_t lineEnd = AfterLineEndBack(file, std::max<int64_t>(0, size - maxBytes), size, 1, buffer);
        if (lineEnd < 0) return TailRange();
        range.end = lineEnd;
    }
    const int64_t floor = std::max<int64_t>(0, range.end - maxBytes);
    char last = '\n';
    if (!ReadAt(file, range.end - 1, &last, 1)) return TailRange();
    // The last line's own line end does not start a line.
    const int64_t top = last == '\n' ? range.end - 1 : range.end;
    const int64_t begin = AfterLineEndBack(file, floor, top, n, buffer);
    range.begin = begin < 0 ? floor : begin;
    return range;
}

// Writes the `length` bytes of `in` from its current position to `out` as lines, each ended by
// CR LF: LF becomes CR LF, CR LF stays as it is, a last line without its end gets one. Bytes are
// kept as they are, NUL included. Returns the number of lines written.
int64_t CopyLines(std::FILE* in, std::FILE* out, int64_t length, char* buffer) {
    int64_t written = 0;
    int64_t remaining = length;
    char previous = '\n';  // the byte written last; LF at the start of a line
    while (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kTailChunkBytes, remaining));
        const size_t got = std::fread(buffer, 1, want, in);
        if (got == 0) break;
        remaining -= static_cast<int64_t>(got);
        const char* at = buffer;
        const char* const stop = buffer + got;
        while (at < stop) {
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(stop - at)));
            const char* const textEnd = lf != nullptr ? lf : stop;
            if (textEnd > at) {
                std::fwrite(at, 1, static_cast<size_t>(textEnd - at), out);
                previous = textEnd[-1];
            }
            if (lf == nullptr) break;
            // The CR of a CR LF may have been written with the piece before.
            if (previous == '\r') {
                std::fputc('\n', out);
            } else {
                std::fwrite("\r\n", 1, 2, out);
            }
            previous = '\n';
            ++written;
            at = lf + 1;
        }
    }
    if (previous != '\n') {
        std::fwrite("\r\n", 1, 2, out);
        ++written;
    }
    return written;
}

bool NewerThan(const FolderEntry& a, const FolderEntry& b) {
    return a.writeSeconds != b.writeSeconds ? a.writeSeconds > b.writeSeconds
                                            : a.writeNanoseconds > b.writeNanoseconds;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Every open, write, seek and close of an archive goes through here: minizip's own stdio calls,
// with the size the archive may reach checked before each write. The first failure is kept,
// and every write after it fails as well, so an archive that broke off is never taken for whole.
struct ArchiveIo {
    zlib_filefunc64_def plain;  // minizip's stdio calls; they do not use their opaque
    int64_t limit = std::numeric_limits<int64_t>::max();
    bool failed = false;
    bool overLimit = false;  // the first failure was a write that would have reached the limit
    int error = 0;           // else the errno of the first call that failed, when it set one

    void Fail(int errnoValue) {
        if (!failed) error = errnoValue;
        failed = true;
    }
};

// minizip opens the archive through us, so it is made 0600 and never through a link.
voidpf ZCALLBACK OpenArchive(voidpf opaque, const void* filename, int mode) {
    const bool existing = (mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0;
    std::FILE* file = OpenArchiveFile(static_cast<const char*>(filename), existing);
    if (file == nullptr) static_cast<ArchiveIo*>(opaque)->Fail(errno);
    return file;
}

uLong ZCALLBACK WriteArchive(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    ArchiveIo* io = static_cast<ArchiveIo*>(opaque);
    if (io->failed) return 0;
    // The position, not the bytes written so far: minizip goes back to fill in each entry's
    // header, and an archive that is added to starts where its old directory was.
    const int64_t at = static_cast<int64_t>(io->plain.ztell64_file(io->plain.opaque, stream));
    if (at < 0) {
        io->Fail(errno);
        return 0;
    }
    if (at >= io->limit || static_cast<int64_t>(size) >= io->limit - at) {
        io->overLimit = true;
        io->Fail(0);
        return 0;
    }
    errno = 0;
    const uLong written = io->plain.zwrite_file(io->plain.opaque, stream, buf, size);
    if (written != size) io->Fail(errno);
    return written;
}

// A seek writes out what the stream holds, so a full disk may show here first.
long ZCALLBACK SeekArchive(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    ArchiveIo* io = static_cast<ArchiveIo*>(opaque);
    const long rc = io->plain.zseek64_file(io->plain.opaque, stream, offset, origin);
    if (rc != 0) io->Fail(errno);
    return rc;
}

int ZCALLBACK CloseArchive(voidpf opaque, voidpf stream) {
    ArchiveIo* io = static_cast<ArchiveIo*>(opaque);
    // On the disk before it is renamed into place.
    if (!io->failed && !FlushFileToDisk(static_cast<std::FILE*>(stream))) io->Fail(errno);
    const int rc = io->plain.zclose_file(io->plain.opaque, stream);
    if (rc != 0) io->Fail(errno);
    return rc;
}

// Copies the archive at `from` into the new file `to`, so that adding to the copy leaves the
// archive as it was until the copy is whole. False with the errno in io.
bool CopyArchive(const std::string& from, const std::string& to, ArchiveIo& io) {
    FilePtr in(OpenRegularFile(from));
    if (!in) {
        io.Fail(errno);
        return false;
    }
    FilePtr out(OpenArchiveFile(to, false));
    if (!out) {
        io.Fail(errno);
        return false;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kZipBufferBytes]);
    if (!buffer) {
        io.Fail(ENOMEM);
        return false;
    }
    size_t n;
    while ((n = std::fread(buffer.get(), 1, kZipBufferBytes, in.get())) > 0) {
        errno = 0;
        if (std::fwrite(buffer.get(), 1, n, out.get()) != n) break;
    }
    if (std::ferror(in.get()) || std::ferror(out.get())) {
        io.Fail(errno);
        return false;
    }
    errno = 0;
    if (std::fclose(out.release()) != 0) {
        io.Fail(errno);
        return false;
    }
    return true;
}

// Why an archive could not be written whole, for the line that says it is not sent.
std::string BrokenArchiveReason(const ArchiveIo& io, int rc, const std::string& exception) {
    if (io.overLimit) return "it would reach " + std::to_string(io.limit) + " bytes";
    if (!exception.empty()) return "writing it failed: " + exception;
    if (io.error != 0) return std::string("writing it failed: ") + std::strerror(io.error);
    return "writing it failed (zip error " + std::to_string(rc) + ")";
}

}  // namespace

bool IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

bool CollectLogSource(const std::string& workFolder, std::string& tailPath, Json::Value element,
                      const std::string& appName, int index, int64_t* budget) {
    if (!element.isObject() || !IsPlainName(appName)) return false;
    const Json::Value& prefixValue = element["filePrefix"];
    const Json::Value& pathValue = element["path"];
    const Json::Value& rowValue = element["rowNum"];
    const std::string prefix = prefixValue.isString() ? prefixValue.asString() : std::string();
    const std::string path = pathValue.isString() ? pathValue.asString() : std::string();
    // isInt also takes a real number without a fraction inside the 32-bit range.
    const int rowNum = rowValue.isInt() ? rowValue.asInt() : 0;
    // Without a folder there is nothing to search (an empty path would mean the root).
    if (path.empty() || path.find('\0') != std::string::npos) return false;

    std::vector<FolderEntry> files;
    ListNewestFiles(path, files, prefix, 2);
    if (files.empty()) return false;

    tailPath = workFolder + "/log/" + appName + "-" + std::to_string(index) + "-" + files[0].name;
    int copied = 0;
    CopyTailLines(JoinPath(path, files[0].name), tailPath, copied, rowNum, 0, budget);
    if (copied < rowNum && files.size() == 2) {
        int more = 0;
        CopyTailLines(JoinPath(path, files[1].name), tailPath, more, rowNum - copied, 1, budget);
    }
    return true;
}

void ListNewestFiles(const std::string& folder, std::vector<FolderEntry>& list, std::string prefix, int maxCount) {
    std::vector<FolderEntry> entries;
    if (!ListFolder(folder, &entries)) {
        std::cout << "Failed to find first file!\n";
        return;
    }
    for (FolderEntry& entry : entries) {
        // Only regular files are log files: a FIFO or device would block or never end.
        if (entry.kind != FolderEntry::kRegular) continue;
        if (entry.name.compare(0, prefix.size(), prefix) != 0) continue;
        FolderEntry candidate = std::move(entry);
        for (FolderEntry& held : list) {
            if (NewerThan(candidate, held)) std::swap(candidate, held);
        }
        if (static_cast<int>(list.size()) < maxCount) list.push_back(std::move(candidate));
    }
}

int CountLines(const std::string& path) {
    int64_t size = 0;
    FilePtr file(OpenRegularFile(path, &size));
    if (!file) return 0;
    char buffer[kTailChunkBytes];
    const int64_t lines = CountLinesOf(file.get(), size, buffer).lines;
    return static_cast<int>(std::min<int64_t>(lines, std::numeric_limits<int>::max()));
}

int CopyTailLines(const std::string& source, const std::string& destination, int& copied, int n, int append,
                  int64_t* budget) {
    if (n < 1 || (budget != nullptr && *budget <= 0)) return 0;
    // One open for finding the lines and copying them, both up to where the file ended when it
    // was opened: what its program appends meanwhile is left out.
    int64_t size = 0;
    FilePtr in(OpenRegularFile(source, &size));
    if (!in) {
        std::cerr << "open log fail:\n" << source;
        return -1;
    }
    char buffer[kTailChunkBytes];
    const int64_t maxBytes = budget != nullptr ? *budget : std::numeric_limits<int64_t>::max();
    const TailRange range = FindTail(in.get(), size, n, maxBytes, buffer);
    FilePtr out(OpenPrivateFile(destination, append != 0));
    if (!out) {
        std::cerr << "open log fail:\n" << destination;
        return -1;
    }
    if (budget != nullptr) *budget -= range.end - range.begin;
    if (fseeko(in.get(), static_cast<off_t>(range.begin), SEEK_SET) != 0) return 0;
    copied = static_cast<int>(CopyLines(in.get(), out.get(), range.end - range.begin, buffer));
    return 0;
}

bool ZipFolder(const std::string& folder, const std::string& archivePath, const std::string& prefix,
               std::string* broken, int64_t limit) {
    ArchiveIo io;
    fill_fopen64_filefunc(&io.plain);
    io.limit = limit;
    zlib_filefunc64_def calls = io.plain;
    calls.zopen64_file = OpenArchive;
    calls.zwrite_file = WriteArchive;
    calls.zseek64_file = SeekArchive;
    calls.zclose_file = CloseArchive;
    calls.opaque = &io;
    // Written under a name of its own and renamed when whole: an archive cut short by an exit (a
    // stop that ends in the middle, a kill, a power cut) never has the name that is posted. A
    // partial one such an exit left is replaced here.
    const std::string partial = archivePath + kPartialArchiveSuffix;
    std::remove(partial.c_str());
    int append = APPEND_STATUS_CREATE;
    zipFile zip = nullptr;
    if (PathExists(archivePath)) {
        append = APPEND_STATUS_ADDINZIP;
        if (CopyArchive(archivePath, partial, io)) zip = zipOpen2_64(partial.c_str(), append, nullptr, &calls);
    } else {
        zip = zipOpen2_64(partial.c_str(), append, nullptr, &calls);
    }
    if (zip == nullptr) {
        std::cout << "create zip file failed." << std::endl;
        std::remove(partial.c_str());
        if (broken != nullptr) {
            *broken = io.error != 0 ? std::string("it cannot be made: ") + std::strerror(io.error) : "it cannot be made";
        }
        return false;
    }
    int rc = ZIP_OK;
    std::string exception;
    try {
        rc = ZipAddFolder(zip, folder, prefix);
    } catch (const std::exception& e) {
        // Memory that ran out: the archive is closed all the same, and given up.
        exception = e.what();
        rc = ZIP_INTERNALERROR;
    }
    const int closed = zipClose(zip, nullptr);
    if (rc >= 0 && closed == ZIP_OK && !io.failed) {
        // rename replaces a link at the archive's name itself; it never writes through it.
        if (std::rename(partial.c_str(), archivePath.c_str()) == 0) return rc == ZIP_OK;
        const int error = errno;
        std::remove(partial.c_str());
        if (broken != nullptr) *broken = std::string("it cannot be put in place: ") + std::strerror(error);
        return false;
    }
    // Not whole: what was written stops here and nothing of it is kept. An archive an earlier
    // request left under the name stays as it was.
    std::remove(partial.c_str());
    if (broken != nullptr) *broken = BrokenArchiveReason(io, rc < 0 ? rc : closed, exception);
    return false;
}

int ZipAddFolder(zipFile zip, const std::string& folder, const std::string& prefix, int depth) {
    if (zip == nullptr) return ZIP_PARAMERROR;
    if (folder.empty() || depth > kMaxZipDepth) return kZipSkipped;
    auto entryName = [&](const std::string& name) { return prefix.empty() ? name : prefix + "\\" + name; };
    if (!IsRealFolder(folder)) {
        // A single file: its own name under the prefix.
        std::string trimmed = folder;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const size_t slash = trimmed.rfind('/');
        const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        if (!PathExists(trimmed)) return kZipSkipped;
        const int rc = ZipAddFile(zip, entryName(name), trimmed);
        return rc < 0 ? rc : ZIP_OK;
    }
    std::vector<FolderEntry> entries;
    if (!ListFolder(folder, &entries)) return kZipSkipped;
    for (const FolderEntry& entry : entries) {
        const std::string name = entryName(entry.name);
        const std::string path = JoinPath(folder, entry.name);
        int rc = ZIP_OK;
        if (entry.kind == FolderEntry::kDirectory) {
            rc = ZipAddFile(zip, name, "");
            if (rc >= 0) rc = ZipAddFolder(zip, path, name, depth + 1);
        } else if (entry.kind == FolderEntry::kRegular) {
            rc = ZipAddFile(zip, name, path);
        }
        // A source that cannot be read leaves its entry empty and the walk goes on; an archive
        // that cannot be written ends it.
        if (rc < 0) return rc;
    }
    return ZIP_OK;
}

int ZipAddFile(zipFile zip, const std::string& entryName, const std::string& source) {
    if (zip == nullptr || entryName.empty()) return ZIP_PARAMERROR;
    const std::string name = source.empty() ? entryName + "\\" : entryName;
    zip_fileinfo info;
    std::memset(&info, 0, sizeof info);
    int64_t size = 0;
    FilePtr in;
    if (!source.empty()) in.reset(OpenRegularFile(source, &size));
    // Entries past 4 GiB need the 64-bit extension; smaller ones stay in the plain format.
    const int zip64 = size >= 0xffffffffLL ? 1 : 0;
    int rc = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, zip64);
    if (rc != ZIP_OK) return rc;
    if (source.empty()) return zipCloseFileInZip(zip);
    if (!in) {
        std::cout << "Open source file failed." << std::endl;
        rc = zipCloseFileInZip(zip);
        return rc != ZIP_OK ? rc : kZipSkipped;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kZipBufferBytes]);
    if (!buffer) {
        std::cout << "new buffer failed." << std::endl;
        rc = zipCloseFileInZip(zip);
        return rc != ZIP_OK ? rc : kZipSkipped;
    }
    for (;;) {
        const size_t n = std::fread(buffer.get(), 1, kZipBufferBytes, in.get());
        // A write that fails ends the entry here: the rest of the source is not read, and the
        // entry is left to zipClose.
        if (n > 0 && (rc = zipWriteInFileInZip(zip, buffer.get(), static_cast<unsigned>(n))) != ZIP_OK) return rc;
        if (n < kZipBufferBytes) break;  // end of file or a read error
    }
    return zipCloseFileInZip(zip);
}

int MakeDirIfMissing(const std::string& path) { return EnsurePrivateFolder(path) ? 0 : -1; }

bool FileExists(const char* path) {
    if (path == nullptr) return false;
    FilePtr file(OpenRegularFile(path));
    return file != nullptr;
}

int64_t FileSizeOf(const char* path) {
    if (path == nullptr) return -1;
    int64_t size = -1;
    FilePtr file(OpenRegularFile(path, &size));
    return file ? size : -1;
}
