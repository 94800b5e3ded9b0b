// Stands in for the PDH processor-time query (PdhOpenQueryW, PdhAddCounterW of
// "\Processor(*)\% Processor Time", PdhCollectQueryData, PdhGetFormattedCounterValue as a double,
// PdhCloseQuery): the busy share of all processors between the last two collections, taken from
// the aggregate "cpu" line of /proc/stat. The first collection gives no value yet.
//
// A query and its counters are used by one thread at a time (the caller serialises).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Status codes; 0 is success. The values are those of the facility this stands in for, so
// log lines read the same.
constexpr int32_t kCpuStatusOk = 0;
constexpr int32_t kCpuStatusNoData = static_cast<int32_t>(0x800007D5u);        // nothing readable
constexpr int32_t kCpuStatusNegativeTime = static_cast<int32_t>(0x800007D6u);  // no time passed
constexpr int32_t kCpuStatusNegativeValue = static_cast<int32_t>(0x800007D8u); // a counter fell
constexpr int32_t kCpuStatusInvalidHandle = static_cast<int32_t>(0xC0000BBCu);
constexpr int32_t kCpuStatusInvalidData = static_cast<int32_t>(0xC0000BC6u);   // one reading only

// Processor time of all processors in clock ticks. iowait counts as idle; guest time is
// already part of user time and is not added again.
struct CpuTimes {
    uint64_t busy = 0;
    uint64_t idle = 0;
};

// The aggregate "cpu" line of /proc/stat text. False when there is no such line or it has
// fewer than the four classic fields.
bool ParseProcStatCpu(const std::string& text, CpuTimes* out);

// Busy percent (0..100) from `before` to `after`. kCpuStatusNegativeValue when a counter
// fell, kCpuStatusNegativeTime when no tick passed; *percent is then left alone.
int32_t CpuLoadBetween(const CpuTimes& before, const CpuTimes& after, double* percent);

// Supplies the text of /proc/stat; false when it cannot be read. Tests feed canned texts.
using ProcStatReader = std::function<bool(std::string* text)>;
bool ReadProcStat(std::string* text);

class CpuQuery;

// One processor-time counter of a query, owned by it.
class CpuCounter {
public:
    // The load between the query's last two successful collections.
    // kCpuStatusInvalidData before there are two; the status of CpuLoadBetween otherwise.
    int32_t FormattedValue(double* percent) const;

private:
    friend class CpuQuery;
    int m_readings = 0;
    CpuTimes m_previous;
    CpuTimes m_last;
};

class CpuQuery {
public:
    explicit CpuQuery(ProcStatReader reader = ReadProcStat);
    CpuQuery(const CpuQuery&) = delete;
    CpuQuery& operator=(const CpuQuery&) = delete;

    // Adds a processor-time counter; *counter stays valid as long as the query.
    int32_t AddProcessorTimeCounter(CpuCounter** counter);
    // Takes one reading for every counter. kCpuStatusNoData when the query has no counter or
    // the text cannot be read or parsed; the counters then keep their readings.
    int32_t Collect();

private:
    ProcStatReader m_reader;
    std::vector<std::unique_ptr<CpuCounter>> m_counters;
};

}  // namespace platform
