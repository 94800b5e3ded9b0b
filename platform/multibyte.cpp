/*
 * Converts whole strings by looping over the single code point helpers; each wchar_t holds one
 * complete code point, so no surrogate pairs arise.
 */
#include "platform/multibyte.h"

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) out += static_cast<wchar_t>(NextUtf8CodePoint(text.data(), text.size(), &i));
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    char bytes[4];
    for (wchar_t wc : text) out.append(bytes, EncodeUtf8(wc, bytes));
    return out;
}
