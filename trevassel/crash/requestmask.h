// The crash-report key kept out of what is logged of a client's crash request. A request may be
// broken anywhere, so its text is masked by scanning it as the JSON reader would rather than by
// parsing it.
#pragma once

#include <string>

#include <json/value.h>

// The request text as it may be logged: the value of every member whose name is "sentrykey"
// once its escapes are read (as the request's JSON reader reads it: "sentry\u006bey" is that
// name too), at any depth and as often as it comes, is replaced by "***", however the value is
// spelled. A text that is not whole JSON (cut short, broken) is masked as far as it goes: an
// unclosed key value is masked to the end and closed. A key whose value is not a text is no key
// the request uses and stays as it is. Other text is left exactly as it arrived.
std::string RedactCrashRequest(const std::string& text);

