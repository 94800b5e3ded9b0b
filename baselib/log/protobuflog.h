// protobuf's own log lines (a message that misses a required field when it is parsed, ...) go
// to standard error unless a handler takes them; the agent writes them to its log instead.
#pragma once

// Hands every log line of protobuf to "file_log" at WARN, in protobuf's own form
// ("[libprotobuf ERROR file:line] text"). Lines written before the facade exists are dropped,
// like every logging call then. Call once at start, before other threads parse messages.
void SendProtobufLogToFileLog();
