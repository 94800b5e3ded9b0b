// Stands in for MultiByteToWideChar / WideCharToMultiByte (ANSI and OEM code pages).
// Both code pages are UTF-8 here and wide text is UTF-32 (wchar_t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-8 to wide text. Never throws: every invalid or truncated sequence, overlong form,
// surrogate or value above U+10FFFF becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

// Wide text to UTF-8. Never throws: a value that is no Unicode scalar (a surrogate, or above
// U+10FFFF) becomes "?", the system's default character.
std::string WideToUtf8(const std::wstring& text);

// The code point that starts at text[*at] (of `size` bytes), advancing *at past it, with
// Utf8ToWide's rules (a broken sequence is one U+FFFD). REQUIRES: *at < size.
// Async-signal-safe.
uint32_t NextUtf8CodePoint(const char* text, size_t size, size_t* at);

// Wide text (NUL-terminated; null is empty) as UTF-8 into out[0..size), NUL-terminated, with
// WideToUtf8's rules; the bytes written (without the NUL) in *length. False, with out holding
// what fitted, when the text does not fit. Async-signal-safe.
bool WideToUtf8Into(const wchar_t* text, char* out, size_t size, size_t* length);
