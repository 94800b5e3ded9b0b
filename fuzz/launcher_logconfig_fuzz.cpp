// The launcher logger's settings file: an ini-style text read by LoadLogConfig (numbers in any
// base, level and style names, include and exclude lists), then a logger opened with the result
// writing, rotating and reloading as it would in use. The "file" key names where the log goes,
// which a settings file may choose; here it is kept inside the run's own folder.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzzsupport.h"
#include "service/molvarine/logger/log_cfg.h"
#include "service/molvarine/logger/log_impl.h"

namespace {

std::string g_cfgPath;
std::string g_logFile;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& box = fuzzsupport::Sandbox();
    g_cfgPath = box + "logger.ini";
    g_logFile = box + "log/Vant_Orvalis.log";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static size_t runs = 0;
    WriteFile(g_cfgPath, data, size);

    Log_Config cfg("log/Vant_Orvalis.log", "Quembar Logging File!");
    FUZZ_CHECK(LoadLogConfig(cfg, g_cfgPath.c_str()) == 0);
    FUZZ_CHECK(cfg.m_cfg_path == g_cfgPath);
    FUZZ_CHECK(static_cast<uint32_t>(cfg.m_maxsize) >= kLogMinMaxSize);
    FUZZ_CHECK(cfg.m_charset >= 0 && cfg.m_charset <= 2);
    CfgFileChanged(cfg);

    cfg.set_file(g_logFile.c_str());
    cfg.m_module = nullptr;
    Log_Impl logger(cfg);
    logger.set_config_check_interval(0);  // every line looks at the settings file again
    if (logger.open(&cfg, nullptr, nullptr) == 0) {
        logger.log(kLogInfo, "Vant_Orvalis::Run!");
        logger.log(kLogError | kLogWarning, "wmb cmdline:\"C:\\Vant\\Molvarine.exe\" --pp=wmb");
        logger.log_w(kLogInfo, L"start ui \u4e2d\u6587 \U0001F600");
        logger.log_msg_i("launcher", kLogDebug, 0, "get port begin");
        logger.log_msg_i_w(L"subject-that-is-long", kLogVerbose, cfg.m_style, L"get port end");
        static const std::string kLong(kLogLineUnits + 16, 'x');
        logger.log(kLogCritical, kLong.c_str());
        logger.write_separator('-');
        if (runs % 64 == 0) logger.rotate();
        logger.flush();
        logger.close();
    }
    // Keep the run's folder small: rotation keeps every backup when maxcount is 0 or less.
    if (++runs % 256 == 0) {
        std::error_code ec;
        std::filesystem::remove_all(fuzzsupport::Sandbox() + "log", ec);
    }
    return 0;
}
