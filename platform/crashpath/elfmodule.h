// Stands in for what DbgHelp reads of a loaded module for a dump (its image size and CodeView
// record): the size and GNU build id of an ELF image, read from bytes that may be anything.
//
// Every named file mapped at offset 0 is read as a module, and any program (or any user who
// can make the agent map a file) decides what those bytes say. So nothing read is trusted:
// every offset, count and size is checked in 64-bit arithmetic against the bounds of what may
// be read before it is used, and an image that does not hold together is no module, or a
// module without a build id. Reads go through a ModuleWindow: the process's own memory when a
// dump is made, a buffer in tests and in the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/crashpath/minidump.h"

// The bytes of one module, from its start, of which only the first size() may be read.
class ModuleWindow {
public:
    explicit ModuleWindow(uint64_t size) : m_size(size) {}

    uint64_t size() const { return m_size; }
    // Copies the `length` bytes at `offset` into `out`: false, and nothing asked of the
    // source, when any of them lies past size(); false as well when the source cannot give
    // them all. Async-signal-safe when ReadInside is.
    bool Read(uint64_t offset, void* out, size_t length) {
        if (offset > m_size || length > m_size - offset) return false;
        return ReadInside(offset, out, length);
    }

protected:
    // Never deleted through this class: a window lives on its reader's stack, and a virtual
    // destructor would bring operator delete into the crash path.
    ~ModuleWindow() = default;
    // Only ever asked for bytes inside the window.
    virtual bool ReadInside(uint64_t offset, void* out, size_t length) = 0;

private:
    uint64_t m_size;
};

// A window over bytes in memory (not owned, must outlive it). Async-signal-safe.
class BufferModuleWindow final : public ModuleWindow {
public:
    BufferModuleWindow(const void* data, size_t size) : ModuleWindow(size), m_data(static_cast<const char*>(data)) {}

protected:
    bool ReadInside(uint64_t offset, void* out, size_t length) override {
        if (length > 0) memcpy(out, m_data + offset, length);
        return true;
    }

private:
    const char* m_data;
};

// Limits on what a module may ask of a dump: real images have a dozen program headers, notes of
// a few hundred bytes and build ids of 8 to 32 bytes.
constexpr size_t kMaxElfProgramHeaders = 256;
constexpr uint64_t kMaxElfNoteSegmentBytes = 64 * 1024;
constexpr size_t kMaxBuildIdBytes = 64;

struct ElfModuleInfo {
    uint32_t size = 0;          // from the lowest loaded page to the end of the highest segment, capped
    std::string_view buildId;   // in the arena; empty when the image has none that holds together
};

// Reads the 64-bit little-endian ELF image at the window's start: its loaded size from the
// PT_LOAD headers and its build id from the PT_NOTE segments (each at most
// kMaxElfNoteSegmentBytes, read whole into `arena`, which afterwards keeps only the id). False
// when the window holds no such image or its program headers do not hold together (outside the
// window, more than kMaxElfProgramHeaders, no PT_LOAD, a segment's end past 2^64): no module.
// A note segment outside the window, or notes that run past their segment, only leave the id
// out. Async-signal-safe when the window is.
bool ReadElfModule(ModuleWindow* window, DumpArena* arena, ElfModuleInfo* info);

// The descriptor of the first GNU build-id note (type NT_GNU_BUILD_ID, name "GNU") in `notes`,
// a note segment whose entries are padded to `align` bytes (4, or 8 for a segment aligned so):
// a view inside `notes`. False when there is none, when a note before it runs past the end, or
// when it is empty or longer than kMaxBuildIdBytes. Async-signal-safe.
bool FindGnuBuildId(std::string_view notes, uint64_t align, std::string_view* id);
