// The launcher's path and string utilities.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/multibyte.h"
#include "service/molvarine/pathutil.h"

namespace {

// Paths are compared and printed as UTF-8, so that a failed check shows readable text.
std::string U8(const std::wstring& w) { return WideToUtf8(w); }

// One row of either ResolvePath table. The base brings its own closing separator; none is added,
// so \\srv and bin give \\srvbin. An empty expected text means that the base has no accepted root.
struct ResolveCase {
    const wchar_t* base;
    const wchar_t* relative;
    const wchar_t* expected;
};

TEST(ResolvePath, WindowsFormsKeepTheirDocumentedResults) {
    const ResolveCase cases[] = {
        {L"C:\\app\\", L"./bin/x.json", L"C:\\app\\bin/x.json"},
        {L"C:\\a\\b\\", L"../c", L"C:\\a\\c"},
        {L"C:\\a\\b\\", L"..\\..\\..\\x", L"C:\\x"},
        {L"\\\\srv\\share\\d\\", L"bin", L"\\\\srv\\share\\d\\bin"},
        {L"app\\", L"bin", L""},
        {L":\\app\\", L"bin", L""},
        {L"\\\\srv", L"bin", L"\\\\srvbin"},
        {L"C:\\app\\", L".\\bin\\\\Molvarine.json", L"C:\\app\\bin/Molvarine.json"},
        {L"C:\\app\\", L"./bin", L"C:\\app\\bin"},
        // Each "../" counts as a step up, wherever it stands.
        {L"C:\\a\\b\\c\\", L"x/../y", L"C:\\a\\b\\x/y"},
        // Empty folder names drop out.
        {L"C:\\a\\\\b\\", L"x", L"C:\\a\\b\\x"},
    };
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(U8(ResolvePath(c.base, c.relative)), U8(c.expected)) << U8(c.base) << " + " << U8(c.relative);
    }
}

// The backslash is ordinary in the base only; in the relative part "..\" still means a step up.
TEST(ResolvePath, NativeRootsWorkTheSameWay) {
    const ResolveCase cases[] = {
        {L"/opt/app/", L"./bin/Kestrune.exe", L"/opt/app/bin/Kestrune.exe"},
        {L"/opt/app/", L"./bin", L"/opt/app/bin"},
        {L"/a/b/", L"../c", L"/a/c"},
        {L"/a/b/", L"..\\..\\..\\x", L"/x"},
        {L"/", L"./bin/x.json", L"/bin/x.json"},
        {L"//a///b/", L"x", L"/a/b/x"},
        // A backslash is an ordinary character in a native folder name.
        {L"/opt/we\\ird/", L"./bin", L"/opt/we\\ird/bin"},
        {L"opt/app/", L"bin", L""},
    };
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(U8(ResolvePath(c.base, c.relative)), U8(c.expected)) << U8(c.base) << " + " << U8(c.relative);
    }
}

TEST(ResolvePath, KeepsBlanksAtTheEndsOfFolderNames) {
    // " app " and "app" are different folders; trimming would point at the wrong one.
    EXPECT_EQ(U8(ResolvePath(L"C:\\ app \\", L"bin")), U8(L"C:\\ app \\bin"));
    // TrimUnicodeSpace would cut U+3000, so this row notices if such trimming gets into the folder
    // names.
    EXPECT_EQ(U8(ResolvePath(L"/tmp/ app\u3000/", L"bin")), U8(L"/tmp/ app\u3000/bin"));
}

TEST(TrimUnicodeSpace, ReportsWhatWasCut) {
    struct Case {
        std::wstring in;
        // 1 for a cut at the front, 2 for one at the back, 3 for both; text made of blanks alone
        // gives 3.
        int result;
        std::wstring out;
    } cases[] = {
        {L"", 0, L""},
        {L"\u3000\u3000", 3, L""},
        {L"ab", 0, L"ab"},
        {L" ab", 1, L"ab"},
        {L"ab\u00A0", 2, L"ab"},
        {L"\u200Cab\t\u2028", 3, L"ab"},
        {L"\u200Bab", 0, L"\u200Bab"},  // U+200B is not in the set
        {L"a b", 0, L"a b"},
    };
    for (const Case& c : cases) {
        // Starts with other text to show that the output is set even when nothing is cut.
        std::wstring out = L"junk";
        EXPECT_EQ(TrimUnicodeSpace(c.in, out), c.result) << U8(c.in);
        EXPECT_EQ(out, c.out) << U8(c.in);
    }
}

// Unlike the logger's SplitList, empty parts stay, also the one behind a closing separator. Parts
// are added behind what the list already holds.
TEST(SplitWString, KeepsEmptyPartsAndTrimsEach) {
    std::vector<std::wstring> parts;
    SplitWString(L"a\\\\b", L"\\", parts);
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"a", L"", L"b"}));
    parts.clear();
    SplitWString(L" x ;y;", L";", parts);
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"x", L"y", L""}));
    parts = {L"kept"};
    SplitWString(L"whole", L";", parts);
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"kept", L"whole"}));
}

TEST(ReplaceWString, FirstOrAllAndNeverLoops) {
    std::wstring s = L"aXbXc";
    ReplaceWString(s, L"X", L"--", false);
    EXPECT_EQ(s, L"a--bXc");
    s = L"aXbXc";
    ReplaceWString(s, L"X", L"XX", true);  // goes on behind the inserted text
    EXPECT_EQ(s, L"aXXbXXc");
    s = L"abc";
    // An empty search text would match everywhere without ever moving on, so nothing is replaced.
    ReplaceWString(s, L"", L"z", true);
    EXPECT_EQ(s, L"abc");
}

// U+3000 stops the cut from the right, so the blank before it stays too. U+00A0 stays as well,
// though TrimUnicodeSpace cuts both.
TEST(TrimW, OnlyAsciiWhiteSpaceCounts) {
    std::wstring s = L" \t\r\n x \u3000";
    TrimLeftW(s);
    EXPECT_EQ(s, L"x \u3000");
    TrimRightW(s);
    EXPECT_EQ(s, L"x \u3000");
    s = L"\u00A0y \v";
    TrimRightW(s);
    TrimLeftW(s);
    EXPECT_EQ(s, L"\u00A0y");
}

TEST(EqualNoCase, ComparesLetterCase) {
    EXPECT_TRUE(EqualNoCase(L"./", L"./", 2));
    EXPECT_TRUE(EqualNoCase(L"AbC", L"aBc", 3));
    EXPECT_FALSE(EqualNoCase(L"abd", L"abc", 3));
}

TEST(DirectoryOf, CutsAfterTheLastSeparator) {
    EXPECT_EQ(DirectoryOf(L"C:\\app\\Molvarine.exe"), L"C:\\app\\");
    EXPECT_EQ(DirectoryOf(L"/opt/app/Molvarine"), L"/opt/app/");
    EXPECT_EQ(DirectoryOf(L"Molvarine.exe"), L"");
    std::wstring dir = GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    EXPECT_EQ(GetModulePath().compare(0, dir.size(), dir), 0);
}

TEST(Conversions, NeverThrowAndMarkWhatTheyCannotCarry) {
    EXPECT_EQ(StringToWString("", CP_ACP), L"");
    EXPECT_EQ(StringToWString("caf\xC3\xA9 \xE4\xB8\xAD", CP_ACP), L"caf\u00E9 \u4E2D");
    // The literal is split because "b" would otherwise be read as a further digit of \xFF. That
    // byte never occurs in UTF-8, and \xC3 lacks its second byte; each becomes one U+FFFD.
    EXPECT_EQ(StringToWString("a\xFF" "b\xC3", CP_ACP), L"a\uFFFDb\uFFFD");
    EXPECT_EQ(StringToWString("\xED\xA0\x80", CP_ACP), L"\uFFFD");  // an encoded surrogate
    EXPECT_EQ(StringToWString("\xC0\xAF", CP_ACP), L"\uFFFD");      // overlong "/"
    EXPECT_EQ(WStringToString(L"caf\u00E9 \U0001F600", CP_ACP), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    std::wstring bad = L"x";
    // Added by cast, since a literal cannot name a surrogate. 0x110000 is one past the last code
    // point; both come out as "?".
    bad += static_cast<wchar_t>(0xD800);
    bad += static_cast<wchar_t>(0x110000);
    EXPECT_EQ(WStringToString(bad, CP_ACP), "x??");
}

}  // namespace
