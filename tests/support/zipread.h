// Reads a zip archive back for tests: entry name -> content of every entry, read with minizip.
#pragma once

#include <map>
#include <string>

#include <minizip/unzip.h>

namespace testzip {

// Empty when the archive cannot be opened; stops at the first entry it cannot read.
inline std::map<std::string, std::string> ReadZip(const std::string& path) {
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        std::string content;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buffer[8192];
            int n;
            while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) content.append(buffer, n);
            unzCloseCurrentFile(zip);
        }
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

}  // namespace testzip
