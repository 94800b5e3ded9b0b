#include "service/molvarine/settings.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include <json/reader.h>

#include "service/molvarine/pathutil.h"

namespace {

// Far beyond any settings file; keeps a huge or endless file from exhausting memory.
constexpr long kMaxSettingsBytes = 16L * 1024 * 1024;

std::string SettingsPath(const std::wstring& launcherDir, const wchar_t* relative) {
    return WideToOem(ResolvePath(launcherDir, relative));
}

// Steps 2 to 5 of a lookup: the member `key` of an object "UPLOAD_CONFIG", or null.
Json::Value UploadConfigMember(const std::string& key, const std::wstring& launcherDir) {
    Json::Value root;
    if (!ReadJsonFile(SettingsPath(launcherDir, L"./bin/Molvarine.json"), root)) return Json::Value();
    if (!root.isObject() || !root.isMember("UPLOAD_CONFIG")) return Json::Value();
    const Json::Value& config = root["UPLOAD_CONFIG"];
    if (!config.isObject() || config.empty() || !config.isMember(key)) return Json::Value();
    return config[key];
}

}  // namespace

bool ReadJsonFile(const std::string& path, Json::Value& root) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return false;
    std::string content;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (size >= 0 && size <= kMaxSettingsBytes) {
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size) + 1]);
        size_t got = std::fread(buffer.get(), 1, static_cast<size_t>(size), file);
        buffer[static_cast<size_t>(size)] = 0;
        // The text ends at its first NUL byte, as a C string would.
        if (got == static_cast<size_t>(size)) content = buffer.get();
    }
    std::fclose(file);

    // The classic reader in its strict mode: no comments, an object or an array at the root,
    // no byte-order mark and no "+" before a number; what follows the root value is not
    // looked at.
    Json::Reader reader(Json::Features::strictMode());
    std::string errors;
    Json::Value parsed;
    bool parsed_ok = false;
    try {
        parsed_ok = reader.parse(content, parsed, false);
        if (!parsed_ok) errors = reader.getFormattedErrorMessages();
    } catch (const std::exception& e) {
        // Nesting beyond the reader's depth limit is reported by an exception: the file does
        // not parse, like any other it cannot read.
        errors = e.what();
    }
    if (!parsed_ok) {
        std::cout << "Failed to parse file:" << path << " err: " << errors << std::endl;
        return false;
    }
    root = parsed;
    return true;
}

std::string WideToOem(const std::wstring& path) {
    size_t nul = path.find(L'\0');
    return WStringToString(nul == std::wstring::npos ? path : path.substr(0, nul), CP_OEMCP);
}

int32_t GetUploadConfigInt(const std::string& key, const std::wstring& launcherDir) {
    Json::Value member = UploadConfigMember(key, launcherDir);
    // Only numbers the reader keeps as signed integers: 2.0, 1e0, "2" and true all read as 0.
    if (member.type() != Json::intValue || !member.isInt()) return 0;
    return member.asInt();
}

std::string GetUploadConfigString(const std::string& key, const std::wstring& launcherDir) {
    Json::Value member = UploadConfigMember(key, launcherDir);
    if (!member.isString()) return std::string();
    return member.asString();
}

int ReadStartInfo(const std::wstring& launcherDir) {
    Json::Value root;
    ReadJsonFile(SettingsPath(launcherDir, L"./bin/startInfo.json"), root);
    return 1;
}

int32_t GetUploadConfigInt(const std::string& key) { return GetUploadConfigInt(key, GetModuleDir()); }

std::string GetUploadConfigString(const std::string& key) { return GetUploadConfigString(key, GetModuleDir()); }

std::string GetElectronBinPath() { return GetUploadConfigString("ElectronBinPath"); }

std::string GetUiResourcePath() { return GetUploadConfigString("UIResoucePath"); }

int ReadStartInfo() { return ReadStartInfo(GetModuleDir()); }
