// The crash-report key kept out of every print of a client's crash request: the request as it
// arrived (its text, for the log) and as far as the JSON reader read it (its value, for the
// console). A request may be broken anywhere, so the text is masked by scanning it as the
// reader would rather than by parsing it.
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

// The request value as it may be printed: every text member named "sentrykey", at any depth,
// set to "***"; everything else as it is. For a request the reader read only in part, too.
Json::Value RedactCrashRequestValue(Json::Value value);
