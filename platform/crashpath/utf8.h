// The UTF-8 side of MultiByteToWideChar / WideCharToMultiByte as the crash path needs it: one
// code point at a time, into buffers the caller owns. The code page is UTF-8 and wide text is
// UTF-32 (wchar_t), as in platform/multibyte.h, whose conversions follow the same rules.
#pragma once

#include <cstddef>
#include <cstdint>

// The code point that starts at text[*at] (of `size` bytes), advancing *at past it, with
// Utf8ToWide's rules (a broken sequence is one U+FFFD). REQUIRES: *at < size.
// Async-signal-safe.
uint32_t NextUtf8CodePoint(const char* text, size_t size, size_t* at);

// The UTF-8 bytes of one wide character into bytes[0..4); their count. A value that is no
// Unicode scalar (a surrogate, or above U+10FFFF) is "?". Async-signal-safe.
size_t EncodeUtf8(wchar_t wc, char* bytes);

// Wide text (NUL-terminated; null is empty) as UTF-8 into out[0..size), NUL-terminated, with
// WideToUtf8's rules; the bytes written (without the NUL) in *length. False, with out holding
// what fitted, when the text does not fit. Async-signal-safe.
bool WideToUtf8Into(const wchar_t* text, char* out, size_t size, size_t* length);
