// The file work of a client crash report: the newest log files of each log source a client
// application named in its settings, their last lines copied into the request's "log" folder,
// and that folder zipped into the archive sent with the dump. Also the file checks of the dump
// upload (FileExists, FileSizeOf) and the work folders (MakeDirIfMissing).
//
// Everything runs on the dump pool's worker, except FileExists and FileSizeOf, which the agent's
// own crash upload also calls on the crash handler's thread (not signal-safe: they allocate).
// Paths are native ("/"); archive entry names use "\" between folders, as the crash-report
// service expects. Files written here are 0600 and folders 0700; no link is followed when a
// file is opened.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/fileio.h"

typedef void* zipFile;

// Name of the archive in a request's work folder (a zip file despite its name).
extern const char* const kLogArchiveName;
// Added to an archive's name while it is written (see ZipFolder).
extern const char* const kPartialArchiveSuffix;

// True when `name` can stand as one folder or file name: not empty, not "." or "..", and
// without "/", "\", ":" or NUL.
bool IsPlainName(const std::string& name);

// Collects the tail of one log source (one settings element: "filePrefix", "path", "rowNum")
// into workFolder/log/<appName>-<index>-<newest file name>: the last rowNum lines, from the
// newest file first and, when it has fewer, the rest from the second-newest. tailPath receives
// that path. True when at least one log file matched (also when rowNum < 1 writes nothing).
// An element that is not an object, without a text "path", or an appName that is not a plain
// name finds nothing (false, tailPath untouched). budget: see CopyTailLines; the tails of one
// request share one.
bool CollectLogSource(const std::string& workFolder, std::string& tailPath, Json::Value element,
                      const std::string& appName, int index, int64_t* budget = nullptr);

// Appends to `list` the regular files of `folder` whose names begin with `prefix` (byte by byte;
// empty matches all), newest write time first, at most maxCount of them; files with equal write
// times keep the listing order. Prints "Failed to find first file!" when the folder cannot be
// listed.
void ListNewestFiles(const std::string& folder, std::vector<FolderEntry>& list, std::string prefix, int maxCount);

// Copies the last n lines of `source` to `destination` (append 0: truncated, 1: appended), each
// ended by CR LF; copied receives the number of lines written. The lines are those of the file
// as far as it reached when it was opened: what its program appends meanwhile is left out, and
// so is a last line it was still writing then, so at most n lines are written. The file is read
// from its end, in fixed-size blocks, only as far back as those lines go: a line of any length
// takes no more memory than a short one, and a long log costs no more than its tail.
// budget, when given, bounds the bytes taken from the source: lines longer together than
// *budget keep their last *budget bytes (the first of them then starts within a line), and
// *budget is reduced by the bytes taken; a budget already spent copies nothing and makes no
// file. Without one, the lines are copied whole.
// 0, or -1 with "open log fail:" on standard error when a file cannot be opened. n < 1 does
// nothing and returns 0.
int CopyTailLines(const std::string& source, const std::string& destination, int& copied, int n, int append,
                  int64_t* budget = nullptr);

// Number of lines in the file as far as it reached when it was opened (a last line without a
// line end counts); 0 when it cannot be opened. Counted in fixed-size pieces.
int CountLines(const std::string& path);

// Adds every file below `folder` to the archive at `archivePath` (added to when it exists, else
// made) under prefix + "\" + its path relative to the folder. The archive is written whole or
// not at all: it is written as archivePath + kPartialArchiveSuffix (a copy of the archive there,
// when it is added to; a partial one left by an exit in the middle is replaced), flushed to the
// disk and renamed to archivePath only once it is whole, so whatever ends the writing, nothing
// broken ever has the archive's name. It stays below `limit` bytes, and every step of writing it
// is checked. When it cannot be made ("create zip file failed."), would reach the limit, or a
// step of writing or renaming it fails (a full disk), the writing stops there, the partial
// archive is removed (an archive already at archivePath stays as it was), and *broken, when
// given, says why; it is left untouched otherwise. True when the folder was walked into a whole
// archive; false also when the folder cannot be walked (the archive is whole then, with what it
// held).
bool ZipFolder(const std::string& folder, const std::string& archivePath, const std::string& prefix,
               std::string* broken = nullptr, int64_t limit = std::numeric_limits<int64_t>::max());

// What ZipAddFolder and ZipAddFile return when there was nothing to add: a folder that cannot
// be listed, or a source that cannot be read (its entry then stays in the archive, empty).
// Besides it: ZIP_OK when added, or the negative minizip code of the zip call that failed, after
// which the archive is not whole.
constexpr int kZipSkipped = 1;

// Adds a folder's entries (or a single file) to an open archive; see ZipFolder. Sub-folders get
// a folder entry ending in "\". Links and other special files are left out. A source that
// cannot be read does not end the walk; a zip call that fails does.
int ZipAddFolder(zipFile zip, const std::string& folder, const std::string& prefix, int depth = 0);

// Writes one entry; an empty source makes a folder entry (name + "\"). A write that fails ends
// the entry at once, without reading the rest of the source.
int ZipAddFile(zipFile zip, const std::string& entryName, const std::string& source);

// 0 when the folder exists (a real folder of ours) or was made 0700, -1 otherwise.
int MakeDirIfMissing(const std::string& path);

// True when `path` is a regular file that can be opened for reading.
bool FileExists(const char* path);

// Size of the regular file in bytes, or -1 when it cannot be opened.
int64_t FileSizeOf(const char* path);
