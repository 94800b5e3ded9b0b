// The UTF-8 conversions the crash path makes: on bytes and buffers the caller owns, nothing
// allocated (the rest of the conversions, which make strings, are in platform/multibyte.cpp).
#include "platform/crashpath/utf8.h"

uint32_t NextUtf8CodePoint(const char* text, size_t n, size_t* at) {
    const size_t i = *at;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *at = i + 1;
        return c;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
        *at = i + 1;
        return 0xFFFD;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < extra && j < n && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
        ++j;
        ++got;
    }
    *at = j;
    // One replacement for the whole broken sequence, then resync on the next lead byte.
    if (got < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

// The UTF-8 bytes of one wide character into bytes[0..4); their count.
size_t EncodeUtf8(wchar_t wc, char* bytes) {
    const unsigned long cp = static_cast<unsigned long>(static_cast<unsigned int>(wc));
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            bytes[0] = '?';
            return 1;
        }
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x10FFFF) {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }
    bytes[0] = '?';
    return 1;
}

bool WideToUtf8Into(const wchar_t* text, char* out, size_t size, size_t* length) {
    size_t used = 0;
    bool fits = size > 0;
    for (; fits && text != nullptr && *text != L'\0'; ++text) {
        char bytes[4];
        const size_t n = EncodeUtf8(*text, bytes);
        if (used + n + 1 > size) {
            fits = false;
            break;
        }
        for (size_t i = 0; i < n; ++i) out[used++] = bytes[i];
    }
    if (size > 0) out[used] = '\0';
    *length = used;
    return fits;
}
