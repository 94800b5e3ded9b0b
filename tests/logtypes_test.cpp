// The vocabulary shared with the client programs and the log service: codes, log type names,
// statistics names and the field separator. A change here silently re-labels records.
#include "trevassel/logtypes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One expected row of the table; a null pointer means the value is absent, which is not the same
// as an empty text.
struct Row {
    const char* code;  // null: the type has no code
    const char* logType;
    const char* statType;  // null: none
};

// Position matters: row i is compared with row i of kLogTypeTable, so a row added in the middle of
// one must go to the same place in the other.
const Row kExpected[] = {
    {"1", "sarvetic_base_log", nullptr},
    {"2", "sarvetic_essential_log", nullptr},
    {"3", "sarvetic_err_log", nullptr},
    {"4", "sarvetic_crash_log", nullptr},
    {"5", "sarvetic_sdelay_log", "sarvetic_sdelay_stat_log"},
    {"6", "sarvetic_sloss_log", "sarvetic_sloss_stat_log"},
    {"7", "sarvetic_delay_log", nullptr},
    {"8", "sarvetic_loss_log", nullptr},
    {"9", "sarvetic_performance_stat_log", nullptr},
    {"a", "sarvetic_comm_stat_log", nullptr},
    {nullptr, "sarvetic_baselog_update", nullptr},
    {"100", "sarvetic_config_log", nullptr},
    {"101", "sarvetic_dump_log", nullptr},
};

// Both overloads give a std::string, so the checks compare contents rather than addresses, and a
// null shows up as "(none)".
std::string Text(const std::string* s) { return s == nullptr ? "(none)" : *s; }
std::string Text(const char* s) { return s == nullptr ? "(none)" : s; }

TEST(LogTypeTable, CodesNamesAndStatisticsNamesInTheirOrder) {
    // Stops the test on a mismatch, as the loop would otherwise index past the shorter table.
    ASSERT_EQ(kLogTypeTable.size(), sizeof(kExpected) / sizeof(kExpected[0]));
    for (size_t i = 0; i < kLogTypeTable.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Text(kLogTypeTable[i].code), Text(kExpected[i].code));
        EXPECT_EQ(Text(kLogTypeTable[i].logType), Text(kExpected[i].logType));
        EXPECT_EQ(Text(kLogTypeTable[i].statType), Text(kExpected[i].statType));
    }
    EXPECT_EQ(kFieldSeparator, std::string("\x02\x03\x04", 3));
}

TEST(LogTypeTable, CodesMatchAsWholeTextsOnly) {
    for (const Row& row : kExpected) {
        // Without a code there is nothing to look up; the test above still covers this row.
        if (row.code == nullptr) continue;
        const LogTypeRow* found = FindLogTypeByCode(row.code);
        ASSERT_NE(found, nullptr) << row.code;
        EXPECT_EQ(Text(found->logType), row.logType);
    }
    // Near misses: "a" in the other case, "1" with a zero or space added, "10" and "1000" around
    // "100", an empty text, and a type name in place of its code.
    for (const char* code : {"A", "01", "1 ", " 1", "10", "1000", "", "sarvetic_base_log"}) {
        EXPECT_EQ(FindLogTypeByCode(code), nullptr) << "\"" << code << "\"";
    }
}

}  // namespace
