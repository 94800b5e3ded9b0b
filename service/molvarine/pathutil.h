// Text conversion, trimming, splitting and path resolution of the launcher. Narrow text is in
// the ANSI code page (UTF-8 on this platform); wide text is wchar_t (UTF-32 here). Paths the
// launcher builds are wide. Every function is pure except the two that ask for the program
// file, and all are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Code page numbers as the launcher passes them; both mean UTF-8 here.
constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_OEMCP = 1;

// The 27 characters TrimUnicodeSpace removes (U+200C is one of them, U+200B is not).
extern const wchar_t kUnicodeSpaceSet[];

// Exactly the text's length is converted; invalid input becomes U+FFFD, and what the code
// page cannot hold becomes "?".
std::wstring StringToWString(const std::string& text, unsigned codePage);
std::string WStringToString(const std::wstring& text, unsigned codePage);

// Remove leading / trailing characters that the C library's isspace accepts in the C locale;
// characters above 255 never count.
void TrimLeftW(std::wstring& text);
void TrimRightW(std::wstring& text);

// out := `in` without leading and trailing characters of kUnicodeSpaceSet. Returns 0 for an
// empty text, 3 when every character was in the set, else bit 0 when something was cut at the
// front and bit 1 when something was cut at the end.
int TrimUnicodeSpace(const std::wstring& in, std::wstring& out);

// Appends the parts of `text` between occurrences of `separator` to `parts`, each through
// TrimUnicodeSpace; empty parts count, and the part after the last separator is always
// appended. An empty separator gives the whole text as one part.
void SplitWString(const std::wstring& text, const std::wstring& separator, std::vector<std::wstring>& parts);

// Replaces the first (or, with `all`, every) occurrence of `search`; the search goes on behind
// the inserted text. An empty text or an empty search text is left alone.
void ReplaceWString(std::wstring& text, const std::wstring& search, const std::wstring& replacement, bool all);

// True when the two runs of `length` characters are equal after tolower (A-Z only count).
bool EqualNoCase(const wchar_t* a, const wchar_t* b, size_t length);

// Full path of the program file.
std::wstring GetModulePath();

// The path up to and including its last separator, "" when it has none. A native path (one
// that starts with "/") is cut at "/", any other at a backslash.
std::wstring DirectoryOf(const std::wstring& path);

// DirectoryOf(GetModulePath()): the program's folder with its trailing separator.
std::wstring GetModuleDir();

// Places `relative` under the folder `base`:
// - in `relative`, "\\\\" and then "\\" become "/", one leading "./" is dropped, and every "../"
//   is removed and counts as one step up;
// - the root of `base` is "\\\\server\\" (network), "X:\\" (drive, not at position 0) or "/"
//   (native); a base without a root gives "";
// - the folders after the root (split at "\\", or at "/" for a native base; empty ones skipped,
//   blanks kept) lose one folder from the end per step up;
// - result: root, each kept folder followed by the base's separator, then `relative`.
std::wstring ResolvePath(const std::wstring& base, const std::wstring& relative);
