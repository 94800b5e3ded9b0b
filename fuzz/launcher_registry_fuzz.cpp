// The registry value the launcher reads on the hand-over road ("TBSQPORT" under
// "SOFTWARE\tbsq"): our stand-in keeps it as a small typed file in the user's configuration
// folder, which anything running as the user can rewrite. Every content must read as a value,
// a missing one or a damaged one, and a DWORD only when it is exactly four bytes.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzzsupport.h"
#include "platform/registry.h"

namespace {

const char kKey[] = "SOFTWARE\\tbsq";
const char kName[] = "TBSQPORT";
std::string g_valueFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& box = fuzzsupport::Sandbox();
    // Let the store create the value once, then find its file: the inputs replace its content.
    if (RegistrySetDword(kKey, kName, 56790) != 0) std::abort();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box)) {
        if (entry.is_regular_file()) g_valueFile = entry.path().string();
    }
    if (g_valueFile.empty()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(g_valueFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    RegValue value;
    const int rc = RegistryQueryValue(kKey, kName, &value);
    uint32_t port = 0;
    const int dwordRc = RegistryQueryDword(kKey, kName, &port);
    if (dwordRc == 0) {
        FUZZ_CHECK(rc == 0 && value.type == RegType::Dword && value.data.size() == 4);
    }
    // Writing a value back and reading it gives exactly what was written.
    if (rc == 0) {
        FUZZ_CHECK(RegistrySetValue(kKey, kName, value.type, value.data.data(), value.data.size()) == 0);
        RegValue again;
        FUZZ_CHECK(RegistryQueryValue(kKey, kName, &again) == 0);
        FUZZ_CHECK(again.type == value.type && again.data == value.data);
    }
    return 0;
}
