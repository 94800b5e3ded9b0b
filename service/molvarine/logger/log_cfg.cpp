/*
 * Fills a Log_Config from an ini-style settings file. LoadLogConfig resolves the file's path,
 * notes its modification time and reads key after key through Log_Cfg_Heap_Reg. Numbers go through
 * a saturating parser, while levels and styles may also be names looked up in the two tables.
 * CfgFileChanged later compares the noted time, so a caller can tell when to load again.
 */
#include "service/molvarine/logger/log_cfg.h"

#include <cstdint>
#include <cstdlib>

#include "platform/inifile.h"

// The values are bit masks over the levels: 7 is 1+2+4, 15 adds 8, and 63 adds 16 and 32. Rows are
// tried from the top and the first match wins.
const Log_Name_Value kLogLevelNames[] = {
    {"low,warning", 7}, {"normal,medium,info", 15}, {"detail,debug", 63}, {"all,full", 0xFFFFFFFFu}, {"none", 0},
};
const size_t kLogLevelNameCount = sizeof(kLogLevelNames) / sizeof(kLogLevelNames[0]);

// The log functions keep the low eight bits of a style. 0x100 is therefore nonzero as a setting
// but becomes 0 there, which gives lines without prefix parts and without an added line feed.
const Log_Name_Value kLogStyleNames[] = {
    {"short,simple", 0x3D}, {"long,normal", 0x7E}, {"all,full", 0xFF}, {"none", 0x100},
};
const size_t kLogStyleNameCount = sizeof(kLogStyleNames) / sizeof(kLogStyleNames[0]);

namespace {

// Value buffer of the settings reader.
constexpr size_t kValueBuffer = 1024;

// A leading "/", two leading backslashes or a colon anywhere ("C:\x") make a path absolute. An
// empty path counts as relative.
bool IsRelative(const std::string& path) {
    if (!path.empty() && path[0] == '/') return false;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return false;
    return path.find(':') == std::string::npos;
}

// strtol as a 32-bit process has it: `long` is 32 bits there, so a value beyond that range
// stops at its limits. Here `long` is wider and would keep the value, which the 32-bit fields
// would then cut to its low bits ("4294967296" would become 0).
uint32_t Number(const std::string& text) {
    // Base 0 reads "15", "0x0F" and "017" all as 15. Text that is no number gives 0, which the
    // name lookup for levels relies on.
    const long value = std::strtol(text.c_str(), nullptr, 0);
    // "4294967295" stops at 2147483647, while "-1" fits and turns into 0xFFFFFFFF in the cast
    // below.
    const int32_t saturated = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    return static_cast<uint32_t>(saturated);
}

}  // namespace

std::string Log_Cfg_Heap_Reg::read(const char* key) const {
    return GetPrivateProfileStringA(m_section, key, "", kValueBuffer, m_path);
}

void NameToValue(uint32_t* target, const char* text, const Log_Name_Value* table, size_t count) {
    if (target == nullptr || text == nullptr) return;
    std::string wanted = text;
    ToLowerAscii(wanted);
    for (size_t i = 0; i < count; ++i) {
        std::string names = table[i].names;
        ToLowerAscii(names);
        size_t start = 0;
        // For "info" in "normal,medium,info" the pieces start at 0, 7 and 14, and the third one
        // matches. After the last piece `start` is one past the size, which ends the loop.
        while (start <= names.size()) {
            size_t end = names.find_first_of(",;", start);
            if (end == std::string::npos) end = names.size();
            if (names.compare(start, end - start, wanted) == 0 && end - start == wanted.size()) {
                *target = table[i].value;
                return;
            }
            start = end + 1;
        }
    }
}

int LoadLogConfig(Log_Config& cfg, const char* path) {
    if (path != nullptr) cfg.m_cfg_path = path;
    // The resolved path is stored in `cfg`, so a later load with a null path finds the same file.
    // If joining fails, the relative path stays.
    if (IsRelative(cfg.m_cfg_path)) {
        std::string joined = ModuleFolder(kLogThisModule);
        if (JoinPath(joined, cfg.m_cfg_path)) cfg.m_cfg_path = joined;
    }
    // Taken before the keys are read, so a change of the file during the reading still shows as a
    // new time at the next CfgFileChanged.
    cfg.m_cfg_time = FileModTime(cfg.m_cfg_path.c_str());

    Log_Cfg_Heap_Reg source(cfg.m_section, cfg.m_cfg_path);
    std::string text;
    // Leaves the value in the shared `text`, which the next call overwrites; an empty value counts
    // as not set.
    auto present = [&](const char* key) {
        text = source.read(key);
        return !text.empty();
    };

    if (present("output")) cfg.m_output = Number(text);
    if (present("subjects")) cfg.m_subjects = Number(text);
    if (present("maxsize")) cfg.m_maxsize = static_cast<int32_t>(Number(text));
    // Unlike the other keys, a missing "overwrite" or "flush" does not keep the old value but sets
    // false.
    cfg.m_overwrite = present("overwrite") && Number(text) != 0;
    cfg.m_flush = present("flush") && Number(text) != 0;
    if (present("maxcount")) cfg.m_maxcount = static_cast<int32_t>(Number(text));
    if (present("mode")) cfg.m_mode = static_cast<int32_t>(Number(text));
    if (present("head")) cfg.m_head = Number(text) != 0;
    if (present("locale")) cfg.m_locale = text;
    if (present("charset")) {
        const int32_t charset = static_cast<int32_t>(Number(text));
        if (charset >= 0 && charset <= 2) cfg.m_charset = charset;
    }
    const bool hasLevel = present("level");
    // Copies are needed because the names are looked up after `text` has moved on to other keys.
    const std::string levelText = text;
    if (hasLevel) cfg.m_level = Number(text);
    const bool hasStyle = present("style");
    const std::string styleText = text;
    if (hasStyle) cfg.m_style = Number(text);
    const bool hasConsole = present("console_level");
    const std::string consoleText = text;
    if (hasConsole) cfg.m_console_level = Number(text);
    if (present("title")) cfg.m_title = text;
    if (present("file")) cfg.m_file = text;
    if (present("include")) SplitList(text.c_str(), cfg.m_include, ";,");
    if (present("exclude")) SplitList(text.c_str(), cfg.m_exclude, ";,");

    // "debug" parses as 0 and becomes 63 here, whereas "63" is already set and skips the lookup. A
    // plain "0" matches no name and stays 0.
    if (hasLevel && cfg.m_level == 0) NameToValue(&cfg.m_level, levelText.c_str(), kLogLevelNames, kLogLevelNameCount);
    if (hasStyle) NameToValue(&cfg.m_style, styleText.c_str(), kLogStyleNames, kLogStyleNameCount);
    if (hasConsole && cfg.m_console_level == 0) {
        NameToValue(&cfg.m_console_level, consoleText.c_str(), kLogLevelNames, kLogLevelNameCount);
    }
    // A level given alone also governs the console; with neither key both keep their previous
    // values.
    if (hasLevel && !hasConsole) cfg.m_console_level = cfg.m_level;
    // Compared as unsigned: 1000 is raised to 81920, but -1 counts as 4294967295 and passes, as it
    // does in the size test before a rotation.
    if (static_cast<uint32_t>(cfg.m_maxsize) < kLogMinMaxSize) cfg.m_maxsize = static_cast<int32_t>(kLogMinMaxSize);
    return 0;
}

bool CfgFileChanged(Log_Config& cfg) {
    // The new time is stored at once, so one change is reported once. A file that disappears
    // yields 0 and so counts as a change too.
    int64_t now = FileModTime(cfg.m_cfg_path.c_str());
    bool changed = now != cfg.m_cfg_time;
    cfg.m_cfg_time = now;
    return changed;
}
