// Text helpers of the agent: Base64 decoding of the command-line configuration, conversions
// between the agent's narrow text and wide text, field splitting and decimal parsing of
// outside text. None of them throws on bad input; a failure gives an empty (or zero) result.
//
// The narrow "ANSI" text of the agent is UTF-8 here and wchar_t holds UTF-32 code points.
// All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The standard Base64 alphabet (RFC 4648, section 4); a character's position is its value.
extern const std::string kBase64Chars;

// Decodes Base64. Decoding stops at the first "=" or at the first byte outside the alphabet
// (blanks, line breaks and bytes >= 0x80 included); everything from there on is ignored.
// An unfinished last group of k characters gives k - 1 bytes; padding is optional.
std::string base64_decode(const std::string& encoded);

// Wide text (up to its NUL) to narrow text. A null pointer gives "". A value that is not a
// Unicode scalar value (a surrogate or above U+10FFFF) comes out as "?".
std::string WideToAnsi(const wchar_t* text);

// Narrow text (up to its first NUL byte) to wide text. Every ill-formed byte sequence becomes
// U+FFFD (one per maximal ill-formed subpart), so the result never fails.
std::wstring AnsiToWide(const std::string& text);

// Cuts `text` (up to its first NUL byte) at every byte of `delimiters` (up to its first NUL
// byte). A run of delimiters is one cut and empty fields are dropped, so the list never holds
// an empty string. An empty delimiter set gives the whole text as one field; an empty text an
// empty list. Keeps no state between calls.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);

// SplitString without copies: *fields is cleared and receives views into `text` (valid while
// its bytes are), cut by the same rules. `text` may hold NUL bytes; the cut stops at the first.
// Keeps no state between calls; reusing one vector avoids allocations on steady traffic.
void SplitFields(std::string_view text, std::string_view delimiters, std::vector<std::string_view>* fields);

// Decimal integer from outside text, strtoll-like but locale-free and overflow-safe:
// leading blanks (space, \t \n \v \f \r) are skipped, one optional "+" or "-" is taken, then
// digits are read up to the first other character. A value past the int64_t range saturates at
// INT64_MAX / INT64_MIN. Text without a digit gives 0. When `consumed` is given it receives the
// number of characters used (0 when no digit was read), so callers can tell "0" from "no number".
int64_t ParseInt64Saturating(std::string_view text, std::size_t* consumed = nullptr);

// The same, saturated to the int range.
int ParseIntSaturating(std::string_view text, std::size_t* consumed = nullptr);
