// Small 64-bit ELF images for the module reader's tests, good or broken on purpose: a header,
// program headers and a note segment in one page, as a loader would map a tiny library.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testutil {

// One note: its header with the given sizes, then `name` and `desc`, each padded so that what
// follows starts on `align` bytes from the note's start.
inline std::string ElfNoteWithSizes(uint32_t namesz, uint32_t descsz, uint32_t type, const std::string& name,
                                    const std::string& desc, size_t align = 4) {
    Elf64_Nhdr nh{namesz, descsz, type};
    std::string out(reinterpret_cast<const char*>(&nh), sizeof(nh));
    out += name;
    out.append((align - out.size() % align) % align, '\0');
    out += desc;
    out.append((align - out.size() % align) % align, '\0');
    return out;
}

inline std::string ElfNote(uint32_t type, const std::string& name, const std::string& desc, size_t align = 4) {
    return ElfNoteWithSizes(static_cast<uint32_t>(name.size()), static_cast<uint32_t>(desc.size()), type, name, desc,
                            align);
}

inline const std::string& GnuName() {
    static const std::string name("GNU\0", 4);
    return name;
}

inline std::string BuildIdNote(const std::string& id, size_t align = 4) {
    return ElfNote(NT_GNU_BUILD_ID, GnuName(), id, align);
}

struct ElfImage {
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> phdrs;  // written at header.e_phoff when they fit in the image
    uint64_t notesAt = 0;
    std::string notes;
    size_t size = 4096;

    // A good image: one PT_LOAD over the whole page and one PT_NOTE over `notes`, right after
    // the program headers.
    static ElfImage WithNotes(const std::string& notes, uint64_t noteAlign = 4) {
        ElfImage image;
        Elf64_Ehdr& h = image.header;
        memcpy(h.e_ident, ELFMAG, SELFMAG);
        h.e_ident[EI_CLASS] = ELFCLASS64;
        h.e_ident[EI_DATA] = ELFDATA2LSB;
        h.e_ident[EI_VERSION] = EV_CURRENT;
        h.e_type = ET_DYN;
        h.e_machine = EM_X86_64;
        h.e_version = EV_CURRENT;
        h.e_phoff = sizeof(Elf64_Ehdr);
        h.e_ehsize = sizeof(Elf64_Ehdr);
        h.e_phentsize = sizeof(Elf64_Phdr);
        h.e_phnum = 2;
        image.notesAt = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
        image.notesAt = (image.notesAt + 7) & ~uint64_t{7};
        image.notes = notes;
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = PF_R;
        load.p_filesz = load.p_memsz = image.size;
        load.p_align = 4096;
        Elf64_Phdr note{};
        note.p_type = PT_NOTE;
        note.p_flags = PF_R;
        note.p_offset = note.p_vaddr = image.notesAt;
        note.p_filesz = note.p_memsz = notes.size();
        note.p_align = noteAlign;
        image.phdrs = {load, note};
        return image;
    }

    // New notes, with the note segment's sizes to match.
    void SetNotes(const std::string& text) {
        notes = text;
        phdrs[1].p_filesz = phdrs[1].p_memsz = text.size();
    }

    Elf64_Phdr& Load() { return phdrs[0]; }
    Elf64_Phdr& Note() { return phdrs[1]; }

    std::string Bytes() const {
        std::string out(size, '\0');
        memcpy(&out[0], &header, sizeof(header) < size ? sizeof(header) : size);
        const uint64_t phdrBytes = phdrs.size() * sizeof(Elf64_Phdr);
        if (header.e_phoff <= size && phdrBytes <= size - header.e_phoff) {
            memcpy(&out[header.e_phoff], phdrs.data(), phdrBytes);
        }
        if (notesAt <= size && notes.size() <= size - notesAt) memcpy(&out[notesAt], notes.data(), notes.size());
        return out;
    }
};

}  // namespace testutil
