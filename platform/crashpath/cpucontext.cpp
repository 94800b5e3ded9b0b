// The calling thread's registers, for the dump of a runtime report and of the dumping thread
// itself: stores into the record it is given, and no call.
#include "platform/crashpath/cpucontext.h"

// Written in assembly so that no compiler-generated code touches a register before it is
// saved. Offsets are those of CpuContext (checked by the static_asserts in the header).
asm(R"(
    .text
    .globl CaptureCpuContext
    .type CaptureCpuContext, @function
CaptureCpuContext:
    .cfi_startproc
    movq %rax, 120(%rdi)
    movq %rcx, 128(%rdi)
    movq %rdx, 136(%rdi)
    movq %rbx, 144(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 152(%rdi)
    movq %rbp, 160(%rdi)
    movq %rsi, 168(%rdi)
    movq %rdi, 176(%rdi)
    movq %r8, 184(%rdi)
    movq %r9, 192(%rdi)
    movq %r10, 200(%rdi)
    movq %r11, 208(%rdi)
    movq %r12, 216(%rdi)
    movq %r13, 224(%rdi)
    movq %r14, 232(%rdi)
    movq %r15, 240(%rdi)
    movq (%rsp), %rax
    movq %rax, 248(%rdi)
    pushfq
    popq %rax
    movl %eax, 68(%rdi)
    movw %cs, 56(%rdi)
    movw %ds, 58(%rdi)
    movw %es, 60(%rdi)
    movw %fs, 62(%rdi)
    movw %gs, 64(%rdi)
    movw %ss, 66(%rdi)
    fxsave 256(%rdi)
    stmxcsr 52(%rdi)
    movl $0x0010000f, 48(%rdi)
    movq 120(%rdi), %rax
    ret
    .cfi_endproc
    .size CaptureCpuContext, .-CaptureCpuContext
)");
