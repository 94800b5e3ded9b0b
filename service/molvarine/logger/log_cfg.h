// Configuration of the launcher's file logger: coded defaults, overridable key by key from an
// ini-style settings file, by number (decimal, hex, octal) or for level and style by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/molvarine/logger/log_io.h"

// What the logger sees of a configuration.
class Log_Cfg {
public:
    virtual const char* file() const = 0;
    virtual const char* title() const = 0;
    virtual const char* cfg_path() const = 0;
    virtual const char* locale() const = 0;
    virtual int32_t maxsize() const = 0;
    virtual bool overwrite() const = 0;
    virtual uint32_t output() const = 0;
    virtual uint32_t level() const = 0;
    virtual uint32_t style() const = 0;
    virtual uint32_t subjects() const = 0;
    virtual bool flush() const = 0;
    virtual int32_t maxcount() const = 0;
    virtual int32_t mode() const = 0;
    virtual bool head() const = 0;
    virtual Log_Module module() const = 0;
    virtual uint32_t console_level() const = 0;
    virtual int32_t charset() const = 0;
    virtual int64_t start_time() const = 0;
    virtual uint32_t start_tick() const = 0;
    virtual ~Log_Cfg() {}
};

// Output bits.
constexpr uint32_t kLogOutputFile = 1;
constexpr uint32_t kLogOutputConsole = 2;
constexpr uint32_t kLogOutputDebugger = 4;
constexpr uint32_t kLogOutputMessageBox = 8;

// Where the settings come from while they are loaded.
class Log_Cfg_Heap {
public:
    virtual ~Log_Cfg_Heap() {}
};

class Log_Cfg_Heap_Reg : public Log_Cfg_Heap {
public:
    Log_Cfg_Heap_Reg(std::string section, std::string path) : m_section(std::move(section)), m_path(std::move(path)) {}
    // The key's text ("" when absent), at most 1023 bytes.
    std::string read(const char* key) const;

private:
    std::string m_section;
    std::string m_path;
};

// The configuration record. A plain value: copy it freely; fields are public so the program
// can set what it needs before the logger takes its copy.
template <class HEAP, class BASE>
class Log_Cfg_T : public BASE {
public:
    Log_Cfg_T(const char* file, const char* title) {
        if (file != nullptr) m_file = file;
        if (title != nullptr) m_title = title;
    }
    explicit Log_Cfg_T(const Log_Cfg& other) : m_section() {
        m_maxsize = other.maxsize();
        m_maxcount = other.maxcount();
        m_overwrite = other.overwrite();
        m_output = other.output();
        m_level = other.level();
        m_style = other.style();
        m_subjects = other.subjects();
        m_module = other.module();
        m_flush = other.flush();
        m_mode = other.mode();
        m_head = other.head();
        m_locale = other.locale() != nullptr ? other.locale() : "";
        m_console_level = other.console_level();
        m_charset = other.charset();
        if (other.file() != nullptr) m_file = other.file();
        if (other.title() != nullptr) m_title = other.title();
        m_start_time = other.start_time();
        m_start_tick = other.start_tick();
    }
    Log_Cfg_T(const Log_Cfg_T&) = default;
    Log_Cfg_T& operator=(const Log_Cfg_T&) = default;

    void set_file(const char* file) {
        if (file != nullptr) m_file = file;
    }

    const char* file() const override { return m_file.c_str(); }
    const char* title() const override { return m_title.c_str(); }
    const char* cfg_path() const override { return m_cfg_path.c_str(); }
    const char* locale() const override { return m_locale.c_str(); }
    int32_t maxsize() const override { return m_maxsize; }
    bool overwrite() const override { return m_overwrite; }
    uint32_t output() const override { return m_output; }
    uint32_t level() const override { return m_level; }
    uint32_t style() const override { return m_style; }
    uint32_t subjects() const override { return m_subjects; }
    bool flush() const override { return m_flush; }
    int32_t maxcount() const override { return m_maxcount; }
    int32_t mode() const override { return m_mode; }
    bool head() const override { return m_head; }
    Log_Module module() const override { return m_module; }
    uint32_t console_level() const override { return m_console_level; }
    int32_t charset() const override { return m_charset; }
    int64_t start_time() const override { return m_start_time; }
    uint32_t start_tick() const override { return m_start_tick; }

    std::string m_file;
    std::string m_title;
    int32_t m_maxsize = 0xA00000;
    int32_t m_maxcount = 20;
    uint32_t m_output = kLogOutputFile;
    uint32_t m_level = 7;
    uint32_t m_style = 255;
    uint32_t m_subjects = 0xFFFFFFFFu;
    bool m_overwrite = false;
    bool m_flush = false;
    bool m_head = true;
    Log_Module m_module = nullptr;
    std::vector<std::string> m_include;
    std::vector<std::string> m_exclude;
    std::string m_cfg_path;
    std::string m_section = "logger";
    int64_t m_cfg_time = 0;
    int32_t m_mode = 0;
    int32_t m_scramble = 0;
    std::string m_locale = ".ACP";
    uint32_t m_console_level = 7;
    int32_t m_charset = 0;
    int64_t m_start_time = 0;
    uint32_t m_start_tick = 0;
};

typedef Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg> Log_Config;

// Smallest rotation size the settings file may ask for.
constexpr uint32_t kLogMinMaxSize = 81920;

// Reads the keys of the settings file (the given path, else cfg_path; a relative one is taken
// from this program's folder) into `cfg`. Returns 0.
int LoadLogConfig(Log_Config& cfg, const char* path);

// Stores the settings file's modification time (0 when it cannot be examined) and tells
// whether it differs from the stored one.
bool CfgFileChanged(Log_Config& cfg);

struct Log_Name_Value {
    const char* names;  // lower- or upper-case, separated by "," or ";"
    uint32_t value;
};
extern const Log_Name_Value kLogLevelNames[];
extern const size_t kLogLevelNameCount;
extern const Log_Name_Value kLogStyleNames[];
extern const size_t kLogStyleNameCount;

// Sets *target to the value of the first row with a name equal to `text` (A-Z compared in
// lower case); no match leaves it unchanged.
void NameToValue(uint32_t* target, const char* text, const Log_Name_Value* table, size_t count);
