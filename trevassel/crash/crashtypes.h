// What the crash handler and the minidump callback hand each other.
#pragma once

#include <cstdint>

// The fault as the crash handler saw it: signal, its information and the faulting thread's
// register context. Defined by the crash handler (crashhandler.h); the callback only passes
// it on.
struct ExceptionPointers;

// The dump callback's context record (dumpcontext.h).
struct DumpContext;

// An invalid-parameter or pure-call report; also the payload of minidump user stream
// 0x47670002, 776 bytes, little-endian.
struct AssertionRecord {
    char16_t expression[128];  // NUL-terminated, at most 127 characters
    char16_t function[128];
    char16_t file[128];
    uint32_t line;
    uint32_t type;  // 1 invalid parameter, 2 pure virtual call
};
static_assert(sizeof(AssertionRecord) == 776, "AssertionRecord is a 776-byte stream payload");

// Called on the crash handler's thread after every dump attempt; the dump is
// dumpFolder + dumpId + ".dmp". Returns what the handler answers for the fault.
using MinidumpCallbackFn = bool (*)(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                                    ExceptionPointers* exceptionPointers, AssertionRecord* assertion,
                                    bool succeeded);

// The agent's callback: uploads the dump described by the DumpContext (through a fresh
// process) and returns `succeeded` unchanged. Async-signal-safe: it runs after a fault, while
// the faulting thread may hold any lock. Defined in dumpcontext.cpp.
bool MinidumpCallback(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                      ExceptionPointers* exceptionPointers, AssertionRecord* assertion, bool succeeded);
