// Windows command-line rules: the parser, QuoteArg, and the round trip between them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/commandline.h"
#include "platform/multibyte.h"
#include "platform/process.h"

namespace {

using Args = std::vector<std::wstring>;

struct ParseCase {
    const wchar_t* line;
    Args expected;
};

TEST(CommandLineToArgvW, SplitsLikeWindows) {
    const ParseCase cases[] = {
        {L"prog", {L"prog"}},
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog  \t a\t\tb  ", {L"prog", L"a", L"b"}},
        // The program path: quoted up to the next quote, no escapes; else up to white space.
        {L"\"C:\\Program Files\\app.exe\" x", {L"C:\\Program Files\\app.exe", L"x"}},
        {L"C:\\dir\\app.exe\\ x", {L"C:\\dir\\app.exe\\", L"x"}},
        {L"\"/opt/my app/run\" -v", {L"/opt/my app/run", L"-v"}},
        // Quoted runs, and quotes in the middle of an argument.
        {L"p \"a b\" c", {L"p", L"a b", L"c"}},
        {L"p a\"b c\"d", {L"p", L"ab cd"}},
        {L"p \"\"", {L"p", L""}},
        {L"p \"\" x", {L"p", L"", L"x"}},
        // Backslashes: literal unless they stand before a quote.
        {L"p a\\\\b", {L"p", L"a\\\\b"}},
        {L"p a\\\"b", {L"p", L"a\"b"}},
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        {L"p \"C:\\dir\\\\\"", {L"p", L"C:\\dir\\"}},
        {L"p trailing\\", {L"p", L"trailing\\"}},
        // Inside a quoted run two quotes give one quote and end the run.
        {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
        {L"p \"a\"\"b c\"", {L"p", L"a\"b", L"c"}},
        {L"p \"a\"\"\"b", {L"p", L"a\"b"}},
        // An unclosed quote runs to the end.
        {L"p \"a b", {L"p", L"a b"}},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(CommandLineToArgvW(c.line), c.expected) << "line: " << WideToUtf8(c.line);
    }
}

TEST(CommandLineToArgvW, EmptyLineGivesOwnProgram) {
    Args args = CommandLineToArgvW(L"");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(WideToUtf8(args[0]), CurrentProgramPath());
}

TEST(QuoteArg, OrdinaryValuesStayAsTheyAre) {
    EXPECT_EQ(QuoteArg(std::string("--src=tbsq")), "--src=tbsq");
    EXPECT_EQ(QuoteArg(std::string("C:\\app\\bin")), "C:\\app\\bin");
    EXPECT_EQ(QuoteArg(std::string("C:\\app\\bin"), true), "\"C:\\app\\bin\"");
    EXPECT_EQ(QuoteArg(std::string("56789 1 42 0"), true), "\"56789 1 42 0\"");
    EXPECT_EQ(QuoteArg(std::string("a b")), "\"a b\"");
    EXPECT_EQ(QuoteArg(std::string("")), "\"\"");
}

TEST(QuoteArg, EscapesQuotesAndBackslashesBeforeThem) {
    EXPECT_EQ(QuoteArg(std::string("a\"b")), "\"a\\\"b\"");
    EXPECT_EQ(QuoteArg(std::string("C:\\dir\\"), true), "\"C:\\dir\\\\\"");
    EXPECT_EQ(QuoteArg(std::string("x\\\"y")), "\"x\\\\\\\"y\"");
    // Text that would end the argument and inject another stays inside one argument.
    EXPECT_EQ(QuoteArg(std::string("x\" --evil \"y")), "\"x\\\" --evil \\\"y\"");
}

// Every string of up to six characters over the troublesome alphabet survives the round trip
// through the builder and the parser, alone and beside other arguments.
TEST(CommandLineRoundTrip, EveryShortArgumentComesBackUnchanged) {
    const wchar_t alphabet[] = {L'a', L' ', L'"', L'\\', L'\t'};
    const size_t k = sizeof(alphabet) / sizeof(alphabet[0]);
    size_t checked = 0;
    for (size_t length = 0; length <= 6; ++length) {
        size_t total = 1;
        for (size_t i = 0; i < length; ++i) total *= k;
        for (size_t n = 0; n < total; ++n) {
            std::wstring arg;
            for (size_t i = 0, v = n; i < length; ++i, v /= k) arg += alphabet[v % k];
            for (bool force : {false, true}) {
                Args argv = {L"/opt/app dir/prog", arg, L"next"};
                std::wstring line = L"\"/opt/app dir/prog\" " + QuoteArg(arg, force) + L" next";
                ASSERT_EQ(CommandLineToArgvW(line), argv) << "arg: [" << WideToUtf8(arg) << "] line: " << WideToUtf8(line);
            }
            Args argv = {L"prog", arg, arg};
            ASSERT_EQ(CommandLineToArgvW(BuildCommandLine(argv)), argv) << "arg: [" << WideToUtf8(arg) << "]";
            ++checked;
        }
    }
    EXPECT_GT(checked, 19000u);
}

TEST(CommandLineRoundTrip, ProgramPathWithBlanksIsQuoted) {
    Args argv = {L"/tmp/my folder/Molvarine", L"show", L"x y"};
    std::wstring line = BuildCommandLine(argv);
    EXPECT_EQ(line, L"\"/tmp/my folder/Molvarine\" show \"x y\"");
    EXPECT_EQ(CommandLineToArgvW(line), argv);
}

TEST(GetCommandLineW, StartsWithOwnProgram) {
    Args argv = CommandLineToArgvW(GetCommandLineW());
    ASSERT_FALSE(argv.empty());
    // gtest passes at least the program; its name is whatever ctest called it by.
    EXPECT_NE(WideToUtf8(argv[0]).find("molvarine_commandline_test"), std::string::npos);
}

}  // namespace
