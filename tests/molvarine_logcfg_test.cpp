// The file logger's configuration: coded defaults, keys by number and by name, and the
// settings reader under it.
#include <string>
#include <vector>

#include <cstdint>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "platform/inifile.h"
#include "service/molvarine/logger/log_cfg.h"

namespace {

using molvarine_test::TempDir;
using molvarine_test::WriteFile;

// Fixture for the configuration tests. Google Test builds a new object for each test, so each one
// gets its own folder and logger.ini, and no keys carry over between tests.
class LogConfigFile : public ::testing::Test {
protected:
    // Loads `keys` (lines of the [logger] section) over the coded defaults.
    Log_Config Load(const std::string& keys) {
        // The decoy section comes first: a reader that ignored section names would return level 1
        // instead of the value under [logger] or the coded 7.
        WriteFile(m_path, "[other]\nlevel=1\n[logger]\n" + keys + "\n");
        Log_Config cfg("log/x.log", "Title");
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(LoadLogConfig(cfg, m_path.c_str()), 0);
        return cfg;
    }
    // Must stay declared before m_path, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir m_dir;
    std::string m_path = m_dir / "logger.ini";
};

TEST_F(LogConfigFile, CodedDefaults) {
    Log_Config cfg("f.log", "T");
    EXPECT_STREQ(cfg.file(), "f.log");
    EXPECT_STREQ(cfg.title(), "T");
    // 10 * 1024 * 1024, that is 10 MB.
    EXPECT_EQ(cfg.maxsize(), 10485760);
    EXPECT_EQ(cfg.maxcount(), 20);
    EXPECT_EQ(cfg.output(), 1u);
    // The level is a bit mask: 7 is 1 + 2 + 4, the value that the name "warning" also gives.
    EXPECT_EQ(cfg.level(), 7u);
    EXPECT_EQ(cfg.style(), 255u);
    EXPECT_EQ(cfg.subjects(), 0xFFFFFFFFu);
    EXPECT_FALSE(cfg.overwrite());
    EXPECT_FALSE(cfg.flush());
    EXPECT_TRUE(cfg.head());
    EXPECT_EQ(cfg.mode(), 0);
    EXPECT_STREQ(cfg.locale(), ".ACP");
    EXPECT_EQ(cfg.console_level(), 7u);
    EXPECT_EQ(cfg.charset(), 0);
    EXPECT_EQ(cfg.m_section, "logger");
}

// The keys of one row and the three values expected after loading them over the coded defaults 7,
// 7 and 255.
struct KeyCase {
    const char* keys;
    uint32_t level;
    uint32_t consoleLevel;
    uint32_t style;
};

TEST_F(LogConfigFile, LevelAndStyleByNumberOrByName) {
    // A level key also sets the console level unless console_level is given, while console_level
    // alone leaves the level at 7. Numbers may be decimal, hexadecimal or octal: 0x0F and 017 are
    // both 15. An unknown name gives 0 and does not keep the default, as "loud" and "fancy" show.
    // The style "none" is 256 and not 0, so the two stay distinguishable.
    const KeyCase cases[] = {
        {"level=Debug", 63, 63, 255},
        {"level=7\nconsole_level=none", 7, 0, 255},
        {"level=0x0F", 15, 15, 255},
        {"level=017", 15, 15, 255},
        {"level=-1", 0xFFFFFFFF, 0xFFFFFFFF, 255},
        {"level=FULL", 0xFFFFFFFF, 0xFFFFFFFF, 255},
        {"level=normal", 15, 15, 255},
        {"level=none", 0, 0, 255},
        {"level=loud", 0, 0, 255},
        {"level=warning\nconsole_level=info", 7, 15, 255},
        {"console_level=debug", 7, 63, 255},
        {"style=short", 7, 7, 61},
        {"style=61", 7, 7, 61},
        {"style=SIMPLE", 7, 7, 61},
        {"style=long", 7, 7, 0x7E},
        {"style=none", 7, 7, 256},
        {"style=fancy", 7, 7, 0},
    };
    for (const KeyCase& c : cases) {
        Log_Config cfg = Load(c.keys);
        EXPECT_EQ(cfg.level(), c.level) << c.keys;
        EXPECT_EQ(cfg.console_level(), c.consoleLevel) << c.keys;
        EXPECT_EQ(cfg.style(), c.style) << c.keys;
    }
}

TEST_F(LogConfigFile, NumbersAndTheirLimits) {
    // Small sizes are raised to 81920 (80 * 1024); 0x100000 lies above that and is kept as
    // 1048576.
    EXPECT_EQ(Load("maxsize=1000").maxsize(), 81920);
    EXPECT_EQ(Load("maxsize=0x100000").maxsize(), 1048576);
    EXPECT_EQ(Load("maxsize=-5").maxsize(), -5);  // compared as unsigned: a huge size
    // A charset outside the accepted range falls back to 0, whereas 2 is kept.
    EXPECT_EQ(Load("charset=5").charset(), 0);
    EXPECT_EQ(Load("charset=2").charset(), 2);
    EXPECT_EQ(Load("maxcount=3\nmode=1\noutput=3\nsubjects=0x5").maxcount(), 3);
    // The switches count as set when the number is not zero, so flush=2 reads as true.
    Log_Config cfg = Load("maxcount=3\nmode=1\noutput=3\nsubjects=0x5\nhead=0\noverwrite=1\nflush=2");
    EXPECT_EQ(cfg.mode(), 1);
    EXPECT_EQ(cfg.output(), 3u);
    EXPECT_EQ(cfg.subjects(), 5u);
    EXPECT_FALSE(cfg.head());
    EXPECT_TRUE(cfg.overwrite());
    EXPECT_TRUE(cfg.flush());
    cfg = Load("title=Other Title\nfile=../x.log\nlocale=skip");
    EXPECT_STREQ(cfg.title(), "Other Title");
    EXPECT_STREQ(cfg.file(), "../x.log");
    EXPECT_STREQ(cfg.locale(), "skip");
}

// Numbers read as the C library's strtol reads them in a 32-bit process: values beyond the
// 32-bit range stop at its limits instead of losing their high bits.
TEST_F(LogConfigFile, NumbersSaturateAtThe32BitLimits) {
    // The inputs are picked so that dropping the high bits would give a believable wrong value.
    // 0x100000003 would become 3, and 4294967298 would become the valid charset 2, while
    // saturation makes it 2147483647, which is out of range and so 0. For head, 4294967296 would
    // turn into 0 and switch the banners off.
    struct Case {
        const char* keys;
        int32_t maxcount;
        uint32_t level;
        int32_t charset;
        bool head;
    } cases[] = {
        {"maxcount=2147483647", 2147483647, 7, 0, true},
        {"maxcount=4294967296", 2147483647, 7, 0, true},
        {"maxcount=0x100000003", 2147483647, 7, 0, true},
        {"maxcount=99999999999999999999999", 2147483647, 7, 0, true},
        {"maxcount=-2147483648", INT32_MIN, 7, 0, true},
        {"maxcount=-4294967297", INT32_MIN, 7, 0, true},
        {"level=4294967296", 20, 0x7FFFFFFF, 0, true},
        {"level=0xFFFFFFFF", 20, 0x7FFFFFFF, 0, true},
        {"level=-1", 20, 0xFFFFFFFF, 0, true},
        {"charset=4294967298", 20, 7, 0, true},
        {"head=4294967296", 20, 7, 0, true},
    };
    for (const Case& c : cases) {
        Log_Config cfg = Load(c.keys);
        EXPECT_EQ(cfg.maxcount(), c.maxcount) << c.keys;
        EXPECT_EQ(cfg.level(), c.level) << c.keys;
        EXPECT_EQ(cfg.charset(), c.charset) << c.keys;
        EXPECT_EQ(cfg.head(), c.head) << c.keys;
    }
}

TEST_F(LogConfigFile, IncludeAndExcludeLists) {
    // Commas and semicolons both separate entries, except inside quotes. Blanks around an entry
    // are trimmed, the empty entry between ",," is dropped, and the quotes stay part of the text.
    Log_Config cfg = Load("include=a, 'b;c' ,,d\nexclude=\"x,y\";z");
    EXPECT_EQ(cfg.m_include, (std::vector<std::string>{"a", "'b;c'", "d"}));
    EXPECT_EQ(cfg.m_exclude, (std::vector<std::string>{"\"x,y\"", "z"}));
}

TEST_F(LogConfigFile, MissingFileKeepsValuesButClearsOverwriteAndFlush) {
    Log_Config cfg("f.log", "T");
    // All four values differ from the coded defaults, so a value that was kept can be told from
    // one that was reset.
    cfg.m_level = 15;
    cfg.m_flush = true;
    cfg.m_overwrite = true;
    cfg.m_head = false;
    LoadLogConfig(cfg, (m_dir / "missing.ini").c_str());
    EXPECT_EQ(cfg.level(), 15u);
    EXPECT_FALSE(cfg.flush());
    EXPECT_FALSE(cfg.overwrite());
    EXPECT_FALSE(cfg.head());
    // A time of 0 stands for a file that does not exist.
    EXPECT_EQ(cfg.m_cfg_time, 0);
}

TEST_F(LogConfigFile, EmptyPathReadsFromNowhere) {
    Log_Config cfg("f.log", "T");
    // 15 instead of the default 7, so that a reset to the defaults would be noticed.
    cfg.m_level = 15;
    cfg.m_console_level = 15;
    LoadLogConfig(cfg, nullptr);
    // The program's own folder: no keys, every coded value stays.
    EXPECT_EQ(cfg.m_cfg_path, ModuleFolder(kLogThisModule));
    EXPECT_EQ(cfg.level(), 15u);
    EXPECT_EQ(cfg.console_level(), 15u);
    EXPECT_EQ(cfg.maxsize(), 10485760);
}

TEST_F(LogConfigFile, RelativePathIsTakenFromTheProgramFolder) {
    Log_Config cfg("f.log", "T");
    LoadLogConfig(cfg, "no-such-logger.ini");
    EXPECT_EQ(cfg.m_cfg_path, ModuleFolder(kLogThisModule) + "no-such-logger.ini");
}

TEST_F(LogConfigFile, ChangeDetectionFollowsTheModificationTime) {
    Log_Config cfg = Load("level=8");
    EXPECT_FALSE(CfgFileChanged(cfg));
    // The time is moved forward explicitly, because rewriting the file at once could leave the
    // same modification time on a coarse file system clock.
    auto later = std::filesystem::last_write_time(m_path) + std::chrono::seconds(5);
    std::filesystem::last_write_time(m_path, later);
    EXPECT_TRUE(CfgFileChanged(cfg));
    // The call before stored the new time, so one change is reported once.
    EXPECT_FALSE(CfgFileChanged(cfg));
    std::filesystem::remove(m_path);
    // Removing the file counts as a change too and sets the stored time back to 0.
    EXPECT_TRUE(CfgFileChanged(cfg));
    EXPECT_EQ(cfg.m_cfg_time, 0);
}

TEST_F(LogConfigFile, CopyFromTheInterfaceTakesTheGettersOnly) {
    Log_Config source = Load("level=debug\ninclude=a");
    source.m_scramble = 9;
    // The cast selects the constructor that takes the interface; without it the copy constructor
    // would run. Lists, path, section and m_scramble have no place in what it copies and come out
    // empty or 0.
    Log_Config copy(static_cast<const Log_Cfg&>(source));
    EXPECT_EQ(copy.level(), 63u);
    EXPECT_STREQ(copy.file(), "log/x.log");
    EXPECT_TRUE(copy.m_include.empty());
    EXPECT_EQ(copy.m_cfg_path, "");
    EXPECT_EQ(copy.m_section, "");
    EXPECT_EQ(copy.m_scramble, 0);
    Log_Config assigned("a", "b");
    // Plain assignment between two Log_Config objects takes the lists and m_scramble along.
    assigned = source;
    EXPECT_EQ(assigned.m_include, std::vector<std::string>{"a"});
    EXPECT_EQ(assigned.m_scramble, 9);
}

TEST(NameToValue, FirstMatchingNameWins) {
    // 99 marks an untouched result, so "no match" can be told from a match that stores 0.
    uint32_t v = 99;
    NameToValue(&v, "Medium", kLogLevelNames, kLogLevelNameCount);
    EXPECT_EQ(v, 15u);
    NameToValue(&v, "medium,info", kLogLevelNames, kLogLevelNameCount);
    EXPECT_EQ(v, 15u);  // no row holds that name: unchanged
    v = 99;
    NameToValue(&v, "", kLogStyleNames, kLogStyleNameCount);
    EXPECT_EQ(v, 99u);
}

TEST(PrivateProfileString, ReadsLikeTheWindowsCall) {
    TempDir dir;
    std::string path = dir / "a.ini";
    // Sections and keys match without regard to case, and the first [Logger] section wins over the
    // later [logger] one, so "level" reads as "debug" and not "second". The byte order mark and
    // the blanks around names and values must not get in the way.
    WriteFile(path, "\xEF\xBB\xBF; comment\n[Logger]\n  Level =  debug  \nq=\"quoted text\"\nhalf='a'b\n"
                    "#key=hidden\nempty=\nlong=" + std::string(2000, 'x') + "\n[logger]\nlevel=second\n[x]\nlevel=x\n");
    EXPECT_EQ(GetPrivateProfileStringA("logger", "LEVEL", "", 1024, path), "debug");
    EXPECT_EQ(GetPrivateProfileStringA("logger", "q", "", 1024, path), "quoted text");
    // Quotes are removed when they enclose the whole value, as in the line above, but not when
    // text follows the closing one.
    EXPECT_EQ(GetPrivateProfileStringA("logger", "half", "", 1024, path), "'a'b");
    EXPECT_EQ(GetPrivateProfileStringA("logger", "#key", "d", 1024, path), "d");
    // A key that is present but empty returns the empty text, not the default.
    EXPECT_EQ(GetPrivateProfileStringA("logger", "empty", "d", 1024, path), "");
    // The size of 1024 includes the terminating zero, so 1023 of the 2000 characters remain.
    EXPECT_EQ(GetPrivateProfileStringA("logger", "long", "", 1024, path).size(), 1023u);
    EXPECT_EQ(GetPrivateProfileStringA("logger", "missing", "dflt", 1024, path), "dflt");
    EXPECT_EQ(GetPrivateProfileStringA("nope", "level", "", 1024, path), "");
    // A folder given as the path, like the missing file below, yields the default.
    EXPECT_EQ(GetPrivateProfileStringA("logger", "level", "dflt", 1024, dir.path()), "dflt");
    EXPECT_EQ(GetPrivateProfileStringA("logger", "level", "dflt", 1024, dir / "none.ini"), "dflt");
}

}  // namespace
