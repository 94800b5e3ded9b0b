#include "trevassel/textutil.h"

#include <climits>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const std::string kBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Value of a Base64 character, or -1 for anything outside the alphabet (also "=").
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void AppendUtf8(char32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string base64_decode(const std::string& encoded) {
    std::string out;
    out.reserve(encoded.size() / 4 * 3 + 2);
    int group[4];
    int n = 0;
    for (unsigned char c : encoded) {
        const int v = Base64Value(c);
        if (v < 0) break;
        group[n++] = v;
        if (n == 4) {
            out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
            out.push_back(static_cast<char>(((group[2] & 0x03) << 6) | group[3]));
            n = 0;
        }
    }
    // An unfinished group of k characters carries k - 1 whole bytes; its spare low bits are
    // ignored whatever they hold.
    if (n >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    if (n >= 3) out.push_back(static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
    return out;
}

std::string WideToAnsi(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const auto cp = static_cast<char32_t>(*p);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back('?');
        } else {
            AppendUtf8(cp, &out);
        }
    }
    return out;
}

std::wstring AnsiToWide(const std::string& text) {
    std::wstring out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.c_str());
    const std::size_t len = std::strlen(text.c_str());
    out.reserve(len);
    std::size_t i = 0;
    while (i < len) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        // Lead byte: number of continuation bytes and the allowed range of the first one
        // (the narrowed ranges reject overlong forms, surrogates and values past U+10FFFF).
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1; cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2; cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3; cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            const unsigned char b = j < len ? s[j] : 0;
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            if (j >= len || b < min || b > max) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // On failure the bytes read so far form one maximal ill-formed subpart; the byte that
        // broke the sequence starts over.
        out.push_back(ok ? static_cast<wchar_t>(cp) : L'\xFFFD');
        i = j;
    }
    return out;
}

namespace {

// The text up to its first NUL byte.
std::string_view UpToNul(std::string_view text) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    return nul == nullptr ? text : text.substr(0, static_cast<const char*>(nul) - text.data());
}

// A set of delimiter bytes as a 256-bit map.
class DelimiterSet {
public:
    explicit DelimiterSet(std::string_view delimiters) {
        for (char d : delimiters) {
            const unsigned char c = static_cast<unsigned char>(d);
            m_bits[c >> 6] |= uint64_t{1} << (c & 63);
            m_highest = c > m_highest ? c : m_highest;
        }
    }
    bool Has(char c) const {
        const unsigned char u = static_cast<unsigned char>(c);
        return (m_bits[u >> 6] >> (u & 63)) & 1;
    }
    // Every delimiter is below 128, so the word-at-a-time scan applies.
    bool AllLow() const { return m_highest < 128; }
    unsigned Limit() const { return m_highest + 1; }

private:
    uint64_t m_bits[4] = {0, 0, 0, 0};
    unsigned m_highest = 0;
};

// Cuts a text into fields as the scan meets delimiters; a field opens at its first byte that
// is not a delimiter and closes at the next delimiter or the end.
class FieldCutter {
public:
    explicit FieldCutter(std::vector<std::string_view>* fields) : m_fields(fields) {}
    void Delimiter(const char* at) {
        if (m_start != nullptr) {
            m_fields->emplace_back(m_start, static_cast<std::size_t>(at - m_start));
            m_start = nullptr;
        }
    }
    void Content(const char* at) {
        if (m_start == nullptr) m_start = at;
    }
    // The `width` bytes from `start`, whose bytes that may be delimiters are the set bits of
    // `candidates` (bit index >> shift is the byte's offset); every other byte is content.
    void Block(const char* start, std::size_t width, uint64_t candidates, unsigned shift, const DelimiterSet& set) {
        const char* next = start;  // first byte not yet classified
        while (candidates != 0) {
            const char* at = start + (__builtin_ctzll(candidates) >> shift);
            candidates &= candidates - 1;
            if (!set.Has(*at)) continue;
            if (at > next) Content(next);
            Delimiter(at);
            next = at + 1;
        }
        if (next < start + width) Content(next);
    }

private:
    std::vector<std::string_view>* m_fields;
    const char* m_start = nullptr;
};

// Bit 7 of each byte of the result is set exactly when that byte of `word` is below `limit`
// (1..128): (b | 0x80) - limit cannot borrow from the next byte.
uint64_t BytesBelow(uint64_t word, unsigned limit) {
    const uint64_t ones = ~uint64_t{0} / 255;
    const uint64_t high = ones * 0x80;
    return ~((word | high) - ones * limit) & ~word & high;
}

}  // namespace

void SplitFields(std::string_view text, std::string_view delimiters, std::vector<std::string_view>* fields) {
    fields->clear();
    text = UpToNul(text);
    delimiters = UpToNul(delimiters);
    if (delimiters.empty()) {
        if (!text.empty()) fields->push_back(text);
        return;
    }
    const DelimiterSet set(delimiters);
    FieldCutter cutter(fields);
    const char* p = text.data();
    const char* const end = p + text.size();
    if (set.AllLow()) {
        // Many bytes at a time: field text is mostly printable, so only the few bytes below the
        // limit are candidates and looked at one by one.
        const unsigned limit = set.Limit();
#if defined(__SSE2__)
        // 64 bytes at a time: one candidate mask per 64 bytes keeps the loop over candidates
        // long, so its end is mispredicted once per 64 bytes rather than once per word.
        const __m128i highest = _mm_set1_epi8(static_cast<char>(limit - 1));
        const auto below = [&highest](const char* at) -> uint64_t {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            // Unsigned byte <= limit - 1: the smaller of the two is the byte itself.
            return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(block, highest), block)));
        };
        while (end - p >= 64) {
            cutter.Block(p, 64, below(p) | below(p + 16) << 16 | below(p + 32) << 32 | below(p + 48) << 48, 0, set);
            p += 64;
        }
#endif
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) word = __builtin_bswap64(word);
            // Bit 7 of each candidate byte: bit index >> 3 is the byte.
            cutter.Block(p, 8, BytesBelow(word, limit), 3, set);
            p += 8;
        }
    }
    for (; p < end; ++p) {
        if (set.Has(*p)) {
            cutter.Delimiter(p);
        } else {
            cutter.Content(p);
        }
    }
    cutter.Delimiter(end);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
    std::vector<std::string_view> views;
    SplitFields(text, delimiters, &views);
    return std::vector<std::string>(views.begin(), views.end());
}

int64_t ParseInt64Saturating(std::string_view text, std::size_t* consumed) {
    std::size_t i = 0;
    const std::size_t len = text.size();
    while (i < len && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    // Accumulate as a negative number: its range is the larger one, so INT64_MIN fits exactly.
    int64_t value = 0;
    bool saturated = false;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    while (i < len && text[i] >= '0' && text[i] <= '9') {
        const int digit = text[i] - '0';
        if (!saturated) {
            if (value < (kMin + digit) / 10) {
                saturated = true;
            } else {
                value = value * 10 - digit;
            }
        }
        ++i;
    }
    if (i == firstDigit) {
        if (consumed != nullptr) *consumed = 0;
        return 0;
    }
    if (consumed != nullptr) *consumed = i;
    if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
    if (negative) return value;
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int ParseIntSaturating(std::string_view text, std::size_t* consumed) {
    const int64_t v = ParseInt64Saturating(text, consumed);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
