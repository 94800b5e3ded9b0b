// Stands in for MultiByteToWideChar / WideCharToMultiByte (ANSI and OEM code pages).
// Both code pages are UTF-8 here and wide text is UTF-32 (wchar_t). The conversions one code
// point at a time and into the caller's buffers, which the crash path uses, are in
// platform/crashpath/utf8.h (included here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/crashpath/utf8.h"

// UTF-8 to wide text. Never throws: every invalid or truncated sequence, overlong form,
// surrogate or value above U+10FFFF becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

// Wide text to UTF-8. Never throws: a value that is no Unicode scalar (a surrogate, or above
// U+10FFFF) becomes "?", the system's default character.
std::string WideToUtf8(const std::wstring& text);
