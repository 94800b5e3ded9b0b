/*
 * Ties message codes to the log type names of their records and finds a row by a linear scan of
 * the table.
 */
#include "trevassel/logtypes.h"

// Only addresses are stored, so the table is constant-initialised and usable at any time.
const std::array<LogTypeRow, 13> kLogTypeTable = {{
    {&kCodeBase, &kTypeBase, nullptr},
    {&kCodeEssential, &kTypeEssential, nullptr},
    {&kCodeErr, &kTypeErr, nullptr},
    {&kCodeCrash, &kTypeCrash, nullptr},
    {&kCodeSdelay, &kTypeSdelay, &kTypeSdelayStat},
    {&kCodeSloss, &kTypeSloss, &kTypeSlossStat},
    {&kCodeDelay, &kTypeDelay, nullptr},
    {&kCodeLoss, &kTypeLoss, nullptr},
    {&kCodePerformanceStat, &kTypePerformanceStat, nullptr},
    {&kCodeCommStat, &kTypeCommStat, nullptr},
    {nullptr, &kTypeBaselogUpdate, nullptr},
    {&kCodeConfig, &kTypeConfig, nullptr},
    {&kCodeDump, &kTypeDump, nullptr},
}};

const LogTypeRow* FindLogTypeByCode(const std::string& code) {
    for (const LogTypeRow& row : kLogTypeTable) {
        // The null test must come before the dereference, since the kTypeBaselogUpdate row has no
        // code; that row can therefore never be returned here.
        if (row.code != nullptr && *row.code == code) return &row;
    }
    return nullptr;
}
