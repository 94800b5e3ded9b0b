// The vocabulary shared by the agent and its client programs: the type code that opens every
// client message, the log type names under which records are uploaded, stored and governed by
// rules, and the bytes that separate the fields of a message.
//
// Codes are compared as whole texts, byte by byte and case-sensitively ("a" is lower case,
// "100" is not a prefix match). The constants are inline so that they are initialised before
// any global of a file that includes this header; nothing writes them, so any thread may read.
#pragma once

#include <array>
#include <string>

// Message type codes (field 0 of a client message).
inline const std::string kCodeBase = "1";
inline const std::string kCodeEssential = "2";
inline const std::string kCodeErr = "3";
inline const std::string kCodeCrash = "4";
inline const std::string kCodeSdelay = "5";
inline const std::string kCodeSloss = "6";
inline const std::string kCodeDelay = "7";
inline const std::string kCodeLoss = "8";
inline const std::string kCodePerformanceStat = "9";
inline const std::string kCodeCommStat = "a";
inline const std::string kCodeConfig = "100";
inline const std::string kCodeDump = "101";

// Log type names of records.
inline const std::string kTypeBase = "sarvetic_base_log";
inline const std::string kTypeEssential = "sarvetic_essential_log";
inline const std::string kTypeErr = "sarvetic_err_log";
inline const std::string kTypeCrash = "sarvetic_crash_log";
inline const std::string kTypeSdelay = "sarvetic_sdelay_log";
inline const std::string kTypeSdelayStat = "sarvetic_sdelay_stat_log";
inline const std::string kTypeSloss = "sarvetic_sloss_log";
inline const std::string kTypeSlossStat = "sarvetic_sloss_stat_log";
inline const std::string kTypeDelay = "sarvetic_delay_log";
inline const std::string kTypeLoss = "sarvetic_loss_log";
inline const std::string kTypePerformanceStat = "sarvetic_performance_stat_log";
inline const std::string kTypeCommStat = "sarvetic_comm_stat_log";
inline const std::string kTypeBaselogUpdate = "sarvetic_baselog_update";
inline const std::string kTypeConfig = "sarvetic_config_log";
inline const std::string kTypeDump = "sarvetic_dump_log";

// The field separator of client messages: the three bytes 02 03 04 (no terminating byte). Used
// as a delimiter set, so any one of its bytes, or a run of them, separates two fields.
inline const std::string kFieldSeparator("\x02\x03\x04", 3);

// One row of the vocabulary: a code (null for the type that has none), the log type name of
// its records and, for codes 5 and 6, the name of the statistics records aggregating them.
struct LogTypeRow {
    const std::string* code;
    const std::string* logType;
    const std::string* statType;
};

// Every row, in the order codes 1..9, a, the code-less "sarvetic_baselog_update", 100, 101.
extern const std::array<LogTypeRow, 13> kLogTypeTable;

// The row whose code equals `code` exactly, or null.
const LogTypeRow* FindLogTypeByCode(const std::string& code);
