#include "trevassel/textutil.h"

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trevassel/logtypes.h"

namespace {

using Fields = std::vector<std::string>;

TEST(textutil, base64_decode_table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUI", "AB"},
        {"QQ", "A"},
        {"Q", ""},
        {"", ""},
        {"QUJDRA==", "ABCD"},
        {"QUJDRA", "ABCD"},  // padding is optional
        {"QUJDRA=", "ABCD"},
        // Decoding stops at "=" or at anything outside the alphabet, for good.
        {"QUJD=QUJD", "ABC"},
        {"QU JD", "A"},
        {"QUJD\nQUJD", "ABC"},
        {"QUJ\x80" "D", "AB"},
        {"=QUJD", ""},
        {" QUJD", ""},
        {"QUJD-_", "ABC"},  // the URL-safe alphabet is not accepted
        // Spare low bits of an unfinished group are ignored.
        {"QR", "A"},
        {"QUL", "AB"},
        // Every byte value comes out, NUL and high bytes included.
        {"AEH/", std::string("\x00\x41\xff", 3)},
        {"/+/+", "\xff\xef\xfe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_decode(c.in), c.out) << '"' << c.in << '"';
    }
}

// Encodes with the published alphabet, so the decoder is checked against kBase64Chars.
std::string Encode(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Chars[b0 >> 2];
        out += kBase64Chars[((b0 & 3) << 4) | (b1 >> 4)];
        out += kBase64Chars[((b1 & 15) << 2) | (b2 >> 6)];
        out += kBase64Chars[b2 & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = rest > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        out += kBase64Chars[b0 >> 2];
        out += kBase64Chars[((b0 & 3) << 4) | (b1 >> 4)];
        if (rest > 1) out += kBase64Chars[(b1 & 15) << 2];
        out += rest > 1 ? "=" : "==";
    }
    return out;
}

TEST(textutil, base64_decode_roundTripsEveryByteValueAndLength) {
    ASSERT_EQ(kBase64Chars.size(), 64u);
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(254), size_t(255), size_t(256)}) {
        const std::string bytes = all.substr(0, len);
        EXPECT_EQ(base64_decode(Encode(bytes)), bytes) << len;
    }
    const std::string json = R"({"zmq_port":24000,"appid":"app"})";
    EXPECT_EQ(base64_decode(Encode(json)), json);
}

TEST(textutil, SplitString_table) {
    // Client messages are split with the field separator as a set of delimiters.
    const std::string& sep = kFieldSeparator;
    struct Case {
        std::string text;
        std::string delimiters;
        Fields fields;
    };
    const Case cases[] = {
        {"a\x02" "b\x03\x04" "c", sep, {"a", "b", "c"}},
        {"a\x02\x03\x04" "b\x02\x03\x04" "c", sep, {"a", "b", "c"}},
        {"a\x03" "b", sep, {"a", "b"}},
        {"a\x02\x03\x04\x02\x03\x04" "b", sep, {"a", "b"}},
        {"\x02" "a\x02", sep, {"a"}},
        {"\x02\x03\x04\x04", sep, {}},
        {"", sep, {}},
        {"plain", sep, {"plain"}},
        {"a,b;;c,", ",;", {"a", "b", "c"}},
        {"a b", "", {"a b"}},
        {"", "", {}},
        // Text ends at its first NUL byte.
        {std::string("a\x02" "b\0\x02" "c", 6), sep, {"a", "b"}},
        {std::string("\0a", 2), sep, {}},
        // High bytes are ordinary field content.
        {"\xe4\xbd\xa0\x02\xff", sep, {"\xe4\xbd\xa0", "\xff"}},
        // Fields longer than a machine word, cuts at every offset within one, low and high bytes
        // that are no delimiters, and a delimiter set with a high byte.
        {"abcdefghij\x02klmnopqrstuvwxyz0123\x03\x04xyz", sep, {"abcdefghij", "klmnopqrstuvwxyz0123", "xyz"}},
        {"abcdefg\x02" "abcdefgh\x03" "abcdefghi\x04" "a", sep, {"abcdefg", "abcdefgh", "abcdefghi", "a"}},
        {"\x01\x01\x01\x01\x01\x01\x01\x01\x01" "abc\x02" "def", sep,
         {"\x01\x01\x01\x01\x01\x01\x01\x01\x01" "abc", "def"}},
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\x04" "x", sep, {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", "x"}},
        {"aaaaaaaaa\xff" "bbbbbbbbb\x02", "\xff", {"aaaaaaaaa", "bbbbbbbbb\x02"}},
    };
    // SplitFields cuts the same way; one vector serves every case, so a left-over view shows.
    std::vector<std::string_view> views = {"stale"};
    for (const Case& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.delimiters), c.fields);
        SplitFields(c.text, c.delimiters, &views);
        EXPECT_EQ(Fields(views.begin(), views.end()), c.fields) << "text of " << c.text.size() << " bytes";
    }
}

// The split scans many bytes at a time; over texts of every length up to several blocks,
// with delimiters, bytes just below and above them and high bytes at every offset, it cuts
// exactly where a byte-by-byte reading does.
TEST(textutil, SplitFields_agreesWithAByteByByteReading) {
    const auto reference = [](std::string_view text, std::string_view delimiters) {
        Fields fields;
        std::string field;
        for (char c : text) {
            if (c == '\0') break;
            if (delimiters.find(c) != std::string_view::npos) {
                if (!field.empty()) fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (!field.empty()) fields.push_back(field);
        return fields;
    };
    const char alphabet[] = {'a', 'Z', '\x01', '\x02', '\x03', '\x04', '\x05', '\x7f', '\x80', '\xff'};
    const std::string delimiterSets[] = {kFieldSeparator, "\x02", "\x04\x7f", "\x01\x05"};
    std::mt19937 random(20261217);
    std::vector<std::string_view> views;
    for (const std::string& delimiters : delimiterSets) {
        for (std::size_t length = 0; length <= 200; ++length) {
            for (int round = 0; round < 8; ++round) {
                std::string text(length, 'a');
                // Mostly field text, with a varying share of delimiters and look-alikes.
                const unsigned share = 2 + round;
                for (char& c : text) {
                    if (random() % share == 0) c = alphabet[random() % sizeof alphabet];
                }
                SplitFields(text, delimiters, &views);
                ASSERT_EQ(Fields(views.begin(), views.end()), reference(text, delimiters))
                    << "length " << length << " round " << round;
            }
        }
    }
}

// A splitter with hidden scanning state (strtok) mixes up fields of concurrent callers.
TEST(textutil, SplitString_concurrentCallsDoNotInterfere) {
    const std::string& sep = kFieldSeparator;
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &sep, &failures] {
            const std::string p = "t" + std::to_string(t) + "_";
            std::string text;
            Fields expected;
            for (int i = 0; i < 50; ++i) {
                expected.push_back(p + std::to_string(i));
                text += expected.back() + sep;
            }
            for (int n = 0; n < 500; ++n) {
                if (SplitString(text, sep) != expected) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(textutil, WideToAnsi_encodesUtf8AndReplacesNonScalarValues) {
    struct Case {
        std::wstring in;
        std::string out;
    };
    const Case cases[] = {
        {L"", ""},
        {L"config.json", "config.json"},
        {L"h\u00e9\u20ac\U0001D11E", "h\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
        {std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}, "a?b"},
        {std::wstring{static_cast<wchar_t>(0x110000)}, "?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WideToAnsi(c.in.c_str()), c.out);
    }
    EXPECT_EQ(WideToAnsi(nullptr), "");
}

TEST(textutil, AnsiToWide_replacesIllFormedInputAndStopsAtNul) {
    const wchar_t R = L'\xFFFD';
    struct Case {
        std::string in;
        std::wstring out;
    };
    const Case cases[] = {
        {"", L""},
        {"h\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", L"h\u00e9\u20ac\U0001D11E"},
        {"\xff", {R}},
        {"a\xe2\x82", {L'a', R}},           // cut off at the end
        {"\xe2\x82" "A", {R, L'A'}},        // cut off before an ASCII byte
        {"\xc0\xaf", {R, R}},               // overlong form
        {"\xed\xa0\x80", {R, R, R}},        // encoded surrogate
        {"\xf4\x90\x80\x80", {R, R, R, R}}, // past U+10FFFF
        {"\x80" "x", {R, L'x'}},            // lone continuation byte
        {std::string("ab\0cd", 5), L"ab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnsiToWide(c.in), c.out) << c.in;
    }
}

TEST(textutil, conversions_roundTripValidText) {
    const std::string text = "C:\\\xe7\x94\xa8\xe6\x88\xb7\\vant_col_temp\\ \xf0\x9f\x98\x80";
    EXPECT_EQ(WideToAnsi(AnsiToWide(text).c_str()), text);
}

TEST(textutil, ParseInt64Saturating_table) {
    struct Case {
        std::string text;
        int64_t value;
        size_t consumed;
    };
    const Case cases[] = {
        {"123", 123, 3},
        {"  -42abc", -42, 5},
        {"+7", 7, 2},
        {" \t\n\r\v\f12 3", 12, 8},
        {"1700000000123", 1700000000123, 13},
        {"1e5", 1, 1},
        {"0x10", 0, 1},
        {"007", 7, 3},
        {"", 0, 0},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"+ 5", 0, 0},
        {"--5", 0, 0},
        {"9223372036854775807", INT64_MAX, 19},
        {"9223372036854775808", INT64_MAX, 19},
        {"-9223372036854775808", INT64_MIN, 20},
        {"-9223372036854775809", INT64_MIN, 20},
        {"99999999999999999999999999x", INT64_MAX, 26},
        {"-99999999999999999999999999", INT64_MIN, 27},
    };
    for (const Case& c : cases) {
        size_t consumed = 99;
        EXPECT_EQ(ParseInt64Saturating(c.text, &consumed), c.value) << '"' << c.text << '"';
        EXPECT_EQ(consumed, c.consumed) << '"' << c.text << '"';
    }
}

TEST(textutil, ParseIntSaturating_clampsToIntRange) {
    EXPECT_EQ(ParseIntSaturating("2147483647"), INT_MAX);
    EXPECT_EQ(ParseIntSaturating("2147483648"), INT_MAX);
    EXPECT_EQ(ParseIntSaturating("-2147483648"), INT_MIN);
    EXPECT_EQ(ParseIntSaturating("-2147483649"), INT_MIN);
    EXPECT_EQ(ParseIntSaturating("99999999999999999999"), INT_MAX);
    EXPECT_EQ(ParseIntSaturating(" 5s"), 5);
}

}  // namespace

TEST(textutil, SplitFields_matchesByteByByteCutOnMixedTexts) {
    // Texts of delimiters, near-delimiter low bytes, high bytes and letters at every length
    // around the word size, against a plain byte-by-byte cut.
    const char alphabet[] = {'a', 'z', '\x01', '\x02', '\x03', '\x04', '\x05', '\x7f', '\x80', '\xff'};
    std::mt19937 random(7);
    std::vector<std::string_view> views;
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 40, 'a');
        for (char& c : text) c = alphabet[random() % sizeof alphabet];
        Fields expected;
        std::string field;
        for (char c : text) {
            if (c >= '\x02' && c <= '\x04') {
                if (!field.empty()) expected.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (!field.empty()) expected.push_back(field);
        SplitFields(text, kFieldSeparator, &views);
        ASSERT_EQ(Fields(views.begin(), views.end()), expected) << "round " << round;
    }
}
