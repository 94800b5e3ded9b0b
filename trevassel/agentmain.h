// Pieces of the agent's start-up that main uses and tests check on their own.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "platform/crashpath/faultfilter.h"

// The agent's first fault filter: answers "execute handler" and does nothing else, so a fatal
// fault ends the process silently. The crash handler, when installed, replaces it and hands it
// the faults it does not dump (a debug trap). Async-signal-safe.
long SilentExceptionFilter(int signalNumber, FaultRecord* record, CpuContext* context, int threadId);

// Reads a text file line by line and joins the lines without any separator (line ends are
// dropped). When the file cannot be opened or read (a folder among them: errno EISDIR), writes
// "error <errno> open file :<path>" to standard error and returns "": a configuration that
// cannot be read is reported, never silently taken as empty.
std::string ReadTextFile(const char* path);

// The configuration text given on the command line: the argument with one pair of surrounding
// double quotes removed (only when it is longer than 2 characters), Base64-decoded.
std::string ConfigTextFromArgument(const std::string& argument);

// Parses `text` with the JSON reader the agent uses for its configuration and the crash-report
// mailbox. False when the text does not parse in any way: a syntax error, or nesting deeper than
// the reader allows (which the reader reports by throwing). *value then holds what was read
// before the failure, so members read before it still count. Never throws.
bool ParseJsonText(const std::string& text, Json::Value* value);

// Start-up's configuration text as a JSON value: null for an empty text; on a parse failure
// "parse config :", the text and " error " go to standard output and the value read so far is
// returned.
Json::Value ParseConfigText(const std::string& text);

// First due time in milliseconds of the daily control re-pull: the first two draws of an
// mt19937 seeded with 0 give the seconds (mod 3600) and hours (mod 24); both 0 make it 1 hour.
uint32_t ControlPullFirstDueMs();

// The system clock as milliseconds since 1970 (UTC).
int64_t CurrentTimeMs();
