// Stands in for GetCommandLineW and CommandLineToArgvW.
// The Windows command-line text is rebuilt from our argv with the Windows quoting rules.
#pragma once

#include <string>
#include <vector>

// The process command line as one text, the way Windows reports it: the program path (in
// double quotes when it holds a blank or tab, or is empty) followed by every argument passed
// through QuoteArg, separated by single spaces. Rebuilt from /proc/self/cmdline (UTF-8) on
// first use and kept. CommandLineToArgvW of the result gives back our argv, except for a
// program path holding both a blank and a double quote, which Windows cannot express.
std::wstring GetCommandLineW();

// Splits a command line the way CommandLineToArgvW does:
// - entry 0, the program path, runs to the next double quote when it starts with one (no
//   escapes), else to the first white space;
// - further arguments are separated by blanks and tabs outside quotes; 2n backslashes before
//   a double quote give n backslashes and the quote opens or closes a quoted run; 2n+1 give n
//   backslashes and a literal quote; backslashes elsewhere are literal; inside a quoted run,
//   two double quotes give one literal quote and end the run.
// An empty text gives the path of the running program as the only entry.
std::vector<std::wstring> CommandLineToArgvW(const std::wstring& commandLine);

// The inverse of the argument rules above: the argument unchanged when `force` is false and it
// is not empty and holds no blank, tab, line feed, vertical tab or double quote; otherwise in
// double quotes with every quote and every backslash run before a quote or the closing quote
// escaped, so CommandLineToArgvW gives exactly `arg` back as one argument.
std::wstring QuoteArg(const std::wstring& arg, bool force = false);
std::string QuoteArg(const std::string& arg, bool force = false);

// Entry 0 of a command line: the path in double quotes (no escapes exist there). A path that
// holds a double quote cannot be written in that place; it gives "\"\"" (an empty program), so
// nothing else can be started in its stead.
std::wstring QuoteProgramPath(const std::wstring& path);
std::string QuoteProgramPath(const std::string& path);

// A command line from an argument vector: entry 0 as a program path (in quotes only when it
// holds a blank or tab or is empty, as GetCommandLineW shows it),
// the others through QuoteArg, joined by single spaces.
std::wstring BuildCommandLine(const std::vector<std::wstring>& argv);
