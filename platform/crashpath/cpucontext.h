// Stands in for the x86-64 CONTEXT record and RtlCaptureContext: the register state of one
// thread, laid out exactly as a minidump's thread context (1232 bytes, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

struct alignas(16) CpuContext {
    uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
    uint32_t eFlags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fltSave[512];  // the FXSAVE image: x87, MXCSR and XMM0-15
    uint8_t vectorRegister[26 * 16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};
static_assert(sizeof(CpuContext) == 1232, "CpuContext is the 1232-byte x86-64 context record");
static_assert(offsetof(CpuContext, contextFlags) == 48 && offsetof(CpuContext, eFlags) == 68 &&
                  offsetof(CpuContext, rax) == 120 && offsetof(CpuContext, rip) == 248 &&
                  offsetof(CpuContext, fltSave) == 256 && offsetof(CpuContext, vectorControl) == 1184,
              "CpuContext follows the x86-64 context record layout");

// contextFlags bits.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;        // rip, rsp, rbp, eflags, cs, ss
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;        // the general registers
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;       // ds, es, fs, gs
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;  // fltSave and mxCsr
constexpr uint32_t kContextAll = kContextControl | kContextInteger | kContextSegments | kContextFloatingPoint;

// Fills `context` with the caller's registers as they are when this call returns: rip is the
// return address, rsp the caller's stack pointer after the return. Sets contextFlags to
// kContextAll; the home, debug and vector fields keep what they held. Async-signal-safe.
extern "C" void CaptureCpuContext(CpuContext* context);
