// Reading a module's size and build id. Every value taken from the image is 64-bit before any
// arithmetic, and every sum that could pass 2^64 is checked: a 32-bit size plus its padding
// once wrapped to 0 and passed a bound check with a note of 4 GiB.
#include "platform/crashpath/elfmodule.h"

#include <elf.h>

namespace {

bool Add(uint64_t a, uint64_t b, uint64_t* sum) { return !__builtin_add_overflow(a, b, sum); }

// `value` rounded up to `align` (4 or 8). Offsets here stay far below 2^63: a segment's offset
// plus two 32-bit sizes.
uint64_t PadTo(uint64_t value, uint64_t align) { return (value + align - 1) & ~(align - 1); }

}  // namespace

bool FindGnuBuildId(std::string_view notes, uint64_t align, std::string_view* id) {
    const uint64_t size = notes.size();
    uint64_t at = 0;
    while (at <= size && size - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr nh;
        memcpy(&nh, notes.data() + at, sizeof(nh));
        // Offsets from the segment's start, which is aligned as its notes are.
        const uint64_t nameAt = at + sizeof(nh);
        const uint64_t descAt = PadTo(nameAt + nh.n_namesz, align);
        const uint64_t descEnd = descAt + nh.n_descsz;
        if (descAt > size || descEnd > size) return false;
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && memcmp(notes.data() + nameAt, "GNU", 4) == 0) {
            if (nh.n_descsz == 0 || nh.n_descsz > kMaxBuildIdBytes) return false;
            // Inside the notes, as checked above (substr would check again, and throw).
            *id = std::string_view(notes.data() + descAt, nh.n_descsz);
            return true;
        }
        // The last note's padding may be cut off by the segment's end.
        at = PadTo(descEnd, align);
    }
    return false;
}

bool ReadElfModule(ModuleWindow* window, DumpArena* arena, ElfModuleInfo* info) {
    *info = ElfModuleInfo();
    Elf64_Ehdr eh;
    if (!window->Read(0, &eh, sizeof(eh))) return false;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
        eh.e_phnum > kMaxElfProgramHeaders) {
        return false;
    }
    Elf64_Phdr phdrs[kMaxElfProgramHeaders];
    const size_t phdrCount = eh.e_phnum;
    if (!window->Read(eh.e_phoff, phdrs, phdrCount * sizeof(Elf64_Phdr))) return false;

    uint64_t low = UINT64_MAX, high = 0;
    for (size_t i = 0; i < phdrCount; ++i) {
        const Elf64_Phdr& p = phdrs[i];
        if (p.p_type != PT_LOAD) continue;
        uint64_t end = 0;
        if (!Add(p.p_vaddr, p.p_memsz, &end)) return false;
        const uint64_t pageStart = p.p_vaddr & ~uint64_t{0xfff};
        if (pageStart < low) low = pageStart;
        if (end > high) high = end;
    }
    if (low == UINT64_MAX || high < low) return false;
    info->size = static_cast<uint32_t>(high - low < UINT32_MAX ? high - low : UINT32_MAX);

    for (size_t i = 0; i < phdrCount; ++i) {
        const Elf64_Phdr& p = phdrs[i];
        // A note segment is found where it is loaded: the image's first page is at the window's start.
        if (p.p_type != PT_NOTE || p.p_vaddr < low || p.p_memsz > kMaxElfNoteSegmentBytes) continue;
        const uint64_t offset = p.p_vaddr - low;
        const size_t length = static_cast<size_t>(p.p_memsz);
        if (length == 0 || offset > window->size() || length > window->size() - offset) continue;
        char* notes = static_cast<char*>(arena->Allocate(length));
        if (notes == nullptr) return true;
        std::string_view id;
        if (window->Read(offset, notes, length) && FindGnuBuildId({notes, length}, p.p_align == 8 ? 8 : 4, &id)) {
            // Keep only the id: it moves to the front of the notes, the rest goes back.
            memmove(notes, id.data(), id.size());
            arena->Shrink(notes, id.size());
            info->buildId = std::string_view(notes, id.size());
            return true;
        }
        arena->Shrink(notes, 0);
    }
    return true;
}
