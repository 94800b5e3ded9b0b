// The crash-report key kept out of every print of a client's crash request: the request as it
// arrived (its text, for the log) and as far as the JSON reader read it (its value, for the
// console). A request may be broken anywhere, so the text is masked by scanning it as the
// reader would rather than by parsing it.
#pragma once

#include <string>

#include <json/value.h>

// The request text as it may be logged: the value of every member whose name is "sentrykey"
// once its escapes are read (as the request's JSON reader reads it: "sentry\u006bey" is that
// name too), at any depth and as often as it comes, is replaced by "***", whatever its type (a
// text, a number, an object, an array, true, false or null) and however it is spelled. Other
// text of a request that is strictly one JSON object (or array), with nothing but white space
// around it and no comment, is left exactly as it arrived, and the masked text reads as the
// same request with "***" for each key.
// Any other text (cut short, broken, single quotes, bare names, comments, text after a complete
// object, which the request's reader never reads) is masked more widely: after every spelling
// of the name anywhere in it (in double or single quotes, bare, within other text) that a colon
// follows, the value is masked up to where it ends: its closing quote or bracket, else the next
// ",", "}", "]" or line end; an unclosed value to the end of the text.
std::string RedactCrashRequest(const std::string& text);

// The request value as it may be printed: every member named "sentrykey", at any depth and of
// any type, set to "***"; everything else as it is. For a request the reader read only in part,
// too.
Json::Value RedactCrashRequestValue(Json::Value value);
