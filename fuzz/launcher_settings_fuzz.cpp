// The launcher's settings files: bin/Molvarine.json (its "UPLOAD_CONFIG" lookups) and
// bin/startInfo.json under the launcher's folder, both read by the launcher's own readers, and
// the settings' texts carried on into the user interface's command line, where they must stay
// exactly the arguments they are.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/commandline.h"
#include "platform/multibyte.h"
#include "service/molvarine/launcher.h"
#include "service/molvarine/settings.h"

namespace {

// A program path with a double quote cannot stand in entry 0 of a command line; the launcher
// writes an empty program there instead, so nothing else can be started in its place.
std::string ProgramAsStarted(const std::string& path) { return path.find('"') == std::string::npos ? path : ""; }

std::wstring g_dir;
std::string g_settings;
std::string g_startInfo;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& box = fuzzsupport::Sandbox();
    std::filesystem::create_directories(box + "bin");
    g_dir = Utf8ToWide(box);
    g_settings = box + "bin/Molvarine.json";
    g_startInfo = box + "bin/startInfo.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile(g_settings, data, size);
    WriteFile(g_startInfo, data, size);

    const int32_t modle = GetUploadConfigInt("modle", g_dir);
    const std::string electronBin = GetUploadConfigString("ElectronBinPath", g_dir);
    const std::string uiResource = GetUploadConfigString("UIResoucePath", g_dir);
    FUZZ_CHECK(ReadStartInfo(g_dir) == 1);

    Json::Value root;
    ReadJsonFile(g_settings, root);

    // The values as the UI thread uses them, without an "--electronPath=" argument.
    std::string uiProgram, appPath;
    UiProgramAndApp(g_dir, modle, L"", electronBin, uiResource, &uiProgram, &appPath);
    const std::string bin = WideToUtf8(g_dir) + "bin";
    const std::string line = BuildUiCommandLine(uiProgram, appPath, 56789, true, 4242, modle, bin, "--src=tbsq");
    const std::vector<std::wstring> received = CommandLineToArgvW(Utf8ToWide(line));
    const std::vector<std::wstring> expected{Utf8ToWide(ProgramAsStarted(uiProgram)),
                                             Utf8ToWide(appPath),
                                             Utf8ToWide("56789 1 4242 " + std::to_string(modle)),
                                             L"--disable-gpu",
                                             Utf8ToWide(bin),
                                             L"--processname",
                                             L"--src=tbsq"};
    FUZZ_CHECK(received == expected);  // UI command line carries the settings unchanged
    return 0;
}
