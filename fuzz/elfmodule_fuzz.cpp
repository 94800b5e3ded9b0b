// A module's image as the dump writer reads it: any file mapped at offset 0 is taken for one,
// so its bytes can be anything. The reader must ask only for bytes inside the image, keep
// nothing in its memory but the build id, and give an id that is bytes of the image; the
// note walk alone, over the same bytes as a note segment, must stay inside them.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzzsupport.h"
#include "platform/crashpath/elfmodule.h"

namespace {

class CheckedWindow : public ModuleWindow {
public:
    explicit CheckedWindow(const std::string& bytes) : ModuleWindow(bytes.size()), m_bytes(bytes) {}

protected:
    bool ReadInside(uint64_t offset, void* out, size_t length) override {
        FUZZ_CHECK(offset <= m_bytes.size() && length <= m_bytes.size() - offset);
        if (length > 0) memcpy(out, m_bytes.data() + offset, length);
        return true;
    }

private:
    const std::string& m_bytes;
};

DumpArena g_arena;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    if (!g_arena.Reserve(1 << 20)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size: the address sanitizer sees any read past it.
    const std::string bytes = fuzzsupport::AsString(data, size);
    g_arena.Reset();
    const size_t before = g_arena.available();
    CheckedWindow window(bytes);
    ElfModuleInfo info;
    if (ReadElfModule(&window, &g_arena, &info)) {
        FUZZ_CHECK(info.buildId.size() <= kMaxBuildIdBytes);
        FUZZ_CHECK(before - g_arena.available() <= ((info.buildId.size() + 15) & ~size_t{15}));
        if (!info.buildId.empty()) FUZZ_CHECK(bytes.find(info.buildId) != std::string::npos);
    } else {
        FUZZ_CHECK(info.buildId.empty());
    }

    for (uint64_t align : {4, 8}) {
        std::string_view id;
        if (!FindGnuBuildId(bytes, align, &id)) continue;
        FUZZ_CHECK(!id.empty() && id.size() <= kMaxBuildIdBytes);
        FUZZ_CHECK(id.data() >= bytes.data() && id.data() + id.size() <= bytes.data() + bytes.size());
    }
    return 0;
}
