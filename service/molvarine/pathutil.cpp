/*
 * Implements the launcher's text and path helpers, most of which serve path building. ResolvePath
 * brings the relative part to forward slashes, turns its upward steps into a count, splits the
 * base into root and folders, and joins what remains. The folder that GetModuleDir returns ends in
 * a separator, which ResolvePath accepts as a base because it skips empty folder names.
 */
#include "service/molvarine/pathutil.h"

#include "platform/multibyte.h"
#include "platform/process.h"

const wchar_t kUnicodeSpaceSet[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x180E, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x200C, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};

namespace {

bool IsCSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// The closing 0 of the set ends the scan before it is compared, so a null character inside a text
// never counts as space.
bool InUnicodeSpaceSet(wchar_t c) {
    for (const wchar_t* p = kUnicodeSpaceSet; *p != 0; ++p) {
        if (*p == c) return true;
    }
    return false;
}

wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

std::wstring StringToWString(const std::string& text, unsigned /*codePage*/) { return Utf8ToWide(text); }

std::string WStringToString(const std::wstring& text, unsigned /*codePage*/) { return WideToUtf8(text); }

void TrimLeftW(std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    text.erase(0, i);
}

void TrimRightW(std::wstring& text) {
    size_t n = text.size();
    while (n > 0 && IsCSpace(text[n - 1])) --n;
    text.erase(n);
}

int TrimUnicodeSpace(const std::wstring& in, std::wstring& out) {
    if (in.empty()) {
        out.clear();
        return 0;
    }
    size_t begin = 0;
    size_t end = in.size();
    while (begin < end && InUnicodeSpaceSet(in[begin])) ++begin;
    if (begin == end) {
        out.clear();
        return 3;
    }
    while (end > begin && InUnicodeSpaceSet(in[end - 1])) --end;
    // For L" ab" the result is 1 and for L" ab " it is 3, the same value as for an all-blank text;
    // only an empty `out` tells the two apart.
    int result = 0;
    if (begin > 0) result |= 1;
    if (end < in.size()) result |= 2;
    out = in.substr(begin, end - begin);
    return result;
}

void SplitWString(const std::wstring& text, const std::wstring& separator, std::vector<std::wstring>& parts) {
    std::wstring part;
    if (separator.empty()) {
        TrimUnicodeSpace(text, part);
        parts.push_back(part);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t hit = text.find(separator, start);
        std::wstring raw = text.substr(start, hit == std::wstring::npos ? std::wstring::npos : hit - start);
        TrimUnicodeSpace(raw, part);
        parts.push_back(part);
        // The test comes after the append, so L"a;;b;" split at L";" gives "a", "", "b" and "",
        // and an empty text gives one empty part.
        if (hit == std::wstring::npos) break;
        start = hit + separator.size();
    }
}

void ReplaceWString(std::wstring& text, const std::wstring& search, const std::wstring& replacement, bool all) {
    if (text.empty() || search.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::wstring::npos) {
        text.replace(pos, search.size(), replacement);
        // Stepping over the inserted text keeps the loop finite when the replacement contains the
        // search text, as in "a" replaced by "aa".
        pos += replacement.size();
        if (!all) break;
    }
}

// A null character does not stop the comparison, so both runs must have `length` readable
// characters.
bool EqualNoCase(const wchar_t* a, const wchar_t* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::wstring GetModulePath() { return Utf8ToWide(CurrentProgramPath()); }

std::wstring DirectoryOf(const std::wstring& path) {
    const wchar_t separator = (!path.empty() && path[0] == L'/') ? L'/' : L'\\';
    size_t last = path.rfind(separator);
    return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

std::wstring GetModuleDir() { return DirectoryOf(GetModulePath()); }

std::wstring ResolvePath(const std::wstring& base, const std::wstring& relative) {
    std::wstring rel = relative;
    // Pairs go first so that a doubled backslash becomes one slash; the single replacement alone
    // would make two.
    ReplaceWString(rel, L"\\\\", L"/", true);
    ReplaceWString(rel, L"\\", L"/", true);
    if (rel.size() >= 2 && EqualNoCase(rel.c_str(), L"./", 2)) rel.erase(0, 2);

    size_t steps = 0;
    // The search moves on by the three characters of a match, as the removal below does, so the
    // count equals the number of pieces removed.
    for (size_t pos = rel.find(L"../"); pos != std::wstring::npos; pos = rel.find(L"../", pos + 3)) ++steps;
    if (steps != 0) ReplaceWString(rel, L"../", L"", true);

    std::wstring root;
    std::wstring rest;
    wchar_t separator = L'\\';
    if (base.size() >= 2 && base[0] == L'\\' && base[1] == L'\\') {
        size_t next = base.find(L'\\', 2);
        if (next == std::wstring::npos) {
            root = base;
        } else {
            root = base.substr(0, next + 1);
            rest = base.substr(next + 1);
        }
    } else if (!base.empty() && base[0] == L'/') {
        separator = L'/';
        root = L"/";
        rest = base.substr(1);
    } else {
        size_t drive = base.find(L":\\");
        if (drive == std::wstring::npos || drive == 0) return std::wstring();
        root = base.substr(0, drive + 2);
        rest = base.substr(drive + 2);
    }

    // Folder names are kept exactly: a name with blanks at its ends is another folder.
    std::vector<std::wstring> folders;
    size_t start = 0;
    // An empty `rest` passes once and adds nothing; after the last piece, `start` lies one past
    // the size and ends the loop.
    while (start <= rest.size()) {
        size_t end = rest.find(separator, start);
        if (end == std::wstring::npos) end = rest.size();
        if (end > start) folders.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    // Sizes are unsigned, so the comparison prevents a wrap, and surplus steps stop at the root.
    // Base "/opt/app/" with "../data/x" has two folders and one step, keeps "opt" and gives
    // "/opt/data/x".
    size_t keep = folders.size() > steps ? folders.size() - steps : 0;

    std::wstring result = root;
    for (size_t i = 0; i < keep; ++i) {
        result += folders[i];
        result += separator;
    }
    // The relative part keeps its forward slashes even under a drive base, so "C:\a\" with "b\c"
    // gives "C:\a\b/c".
    result += rel;
    return result;
}
