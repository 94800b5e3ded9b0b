#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/crashpath/elfmodule.h"
#include "support/elfimage.h"

namespace {

using testutil::BuildIdNote;
using testutil::ElfImage;
using testutil::ElfNote;
using testutil::ElfNoteWithSizes;
using testutil::GnuName;

const std::string kId("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14", 20);
const std::string kOddId("\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f\x30\x31", 17);
const std::string kLongestId(kMaxBuildIdBytes, 'i');

// The note real images carry before their build id.
std::string AbiTag() { return ElfNote(NT_GNU_ABI_TAG, GnuName(), std::string(16, '\x01')); }

// Images that are no module, or a module without its build id, however their bytes lie; and
// the good ones around them. Each goes through the reader over exactly its own bytes.
TEST(ElfModuleReader, HostileImagesNeverReadPastTheirBounds) {
    enum Outcome { kNoModule, kNoBuildId, kBuildId };
    struct Case {
        const char* name;
        std::function<void(ElfImage*)> change;
        Outcome outcome;
        std::string id = kId;
        uint32_t size = 4096;
    } cases[] = {
        {"good", [](ElfImage*) {}, kBuildId},
        {"after another note", [](ElfImage* im) { im->SetNotes(AbiTag() + BuildIdNote(kId)); }, kBuildId},
        {"notes aligned to 8",
         [](ElfImage* im) {
             im->SetNotes(ElfNote(5, GnuName(), std::string(12, 'p'), 8) + BuildIdNote(kId, 8));
             im->Note().p_align = 8;
         },
         kBuildId},
        {"the segment ends before the id's padding",
         [](ElfImage* im) {
             im->SetNotes(BuildIdNote(kOddId));
             im->Note().p_memsz -= 3;
         },
         kBuildId, kOddId},
        {"build id at the limit", [](ElfImage* im) { im->SetNotes(BuildIdNote(kLongestId)); }, kBuildId, kLongestId},
        // Sizes whose 32-bit padding wraps to 0.
        {"n_descsz 0xFFFFFFFF",
         [](ElfImage* im) { im->SetNotes(ElfNoteWithSizes(4, 0xFFFFFFFF, NT_GNU_BUILD_ID, GnuName(), kId)); },
         kNoBuildId},
        {"n_descsz 0xFFFFFFFD",
         [](ElfImage* im) { im->SetNotes(ElfNoteWithSizes(4, 0xFFFFFFFD, NT_GNU_BUILD_ID, GnuName(), kId)); },
         kNoBuildId},
        {"n_namesz 0xFFFFFFFF before the id",
         [](ElfImage* im) { im->SetNotes(ElfNoteWithSizes(0xFFFFFFFF, 4, 1, "ab", "cd") + BuildIdNote(kId)); },
         kNoBuildId},
        {"a note before the id runs past the segment",
         [](ElfImage* im) { im->SetNotes(ElfNoteWithSizes(4, 1000, 1, GnuName(), "cd") + BuildIdNote(kId)); },
         kNoBuildId},
        {"empty build id", [](ElfImage* im) { im->SetNotes(BuildIdNote("")); }, kNoBuildId},
        {"build id over the limit", [](ElfImage* im) { im->SetNotes(BuildIdNote(kLongestId + "i")); }, kNoBuildId},
        // Note segments that are not where they say.
        {"note segment past the end", [](ElfImage* im) { im->Note().p_vaddr = 4096 - 16; }, kNoBuildId},
        {"note segment end wraps", [](ElfImage* im) { im->Note().p_vaddr = ~uint64_t{0} - 8; }, kNoBuildId},
        {"note segment of 2^64-1 bytes", [](ElfImage* im) { im->Note().p_memsz = ~uint64_t{0}; }, kNoBuildId},
        {"note segment below the image",
         [](ElfImage* im) {
             im->Load().p_vaddr = 0x10000;
             im->Note().p_vaddr = 0x10;
         },
         kNoBuildId},
        // Program headers that do not hold together: no module.
        {"phnum huge", [](ElfImage* im) { im->header.e_phnum = 0xFFFF; }, kNoModule},
        {"phnum over the limit", [](ElfImage* im) { im->header.e_phnum = kMaxElfProgramHeaders + 1; }, kNoModule},
        {"phnum 0", [](ElfImage* im) { im->header.e_phnum = 0; }, kNoModule},
        {"phoff past the end", [](ElfImage* im) { im->header.e_phoff = 4096; }, kNoModule},
        {"the table runs past the end", [](ElfImage* im) { im->header.e_phoff = 4096 - 100; }, kNoModule},
        {"phoff wraps", [](ElfImage* im) { im->header.e_phoff = ~uint64_t{0} - 50; }, kNoModule},
        {"phentsize not a program header's", [](ElfImage* im) { im->header.e_phentsize = 0xFFFF; }, kNoModule},
        {"a loaded segment's end wraps",
         [](ElfImage* im) {
             im->Load().p_vaddr = 0x1000;
             im->Load().p_memsz = ~uint64_t{0} - 0x800;
         },
         kNoModule},
        {"no loaded segment", [](ElfImage* im) { im->Load().p_type = PT_DYNAMIC; }, kNoModule},
        {"32-bit image", [](ElfImage* im) { im->header.e_ident[EI_CLASS] = ELFCLASS32; }, kNoModule},
        {"big-endian image", [](ElfImage* im) { im->header.e_ident[EI_DATA] = ELFDATA2MSB; }, kNoModule},
        {"not an ELF image", [](ElfImage* im) { im->header.e_ident[1] = 'X'; }, kNoModule},
        {"cut inside the header", [](ElfImage* im) { im->size = 40; }, kNoModule},
        // A loaded segment far bigger than the page: the size says so, capped.
        {"huge loaded size", [](ElfImage* im) { im->Load().p_memsz = uint64_t{1} << 40; }, kBuildId, kId, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image = ElfImage::WithNotes(BuildIdNote(kId));
        c.change(&image);
        const std::string bytes = image.Bytes();
        BufferModuleWindow window(bytes.data(), bytes.size());
        DumpArena arena;
        ASSERT_TRUE(arena.Reserve(1 << 20));
        const size_t before = arena.available();
        ElfModuleInfo info;
        const bool module = ReadElfModule(&window, &arena, &info);
        EXPECT_EQ(module, c.outcome != kNoModule);
        if (c.outcome == kNoModule) continue;
        EXPECT_EQ(info.size, c.size);
        if (c.outcome == kNoBuildId) {
            EXPECT_TRUE(info.buildId.empty()) << info.buildId.size();
            EXPECT_EQ(arena.available(), before) << "what was read for the notes is given back";
        } else {
            EXPECT_EQ(info.buildId, c.id);
            EXPECT_LE(before - arena.available(), (c.id.size() + 15) & ~size_t{15}) << "the arena keeps only the id";
        }
    }
}

}  // namespace
