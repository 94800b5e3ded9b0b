/*
 * Turns the growing tick counters of the kernel's aggregate processor line into a busy percentage.
 * A query reads the text through its reader, parses it once and hands the same reading to each of
 * its counters. A counter keeps the last two readings, and its value is the busy share of the
 * ticks between them, so two successful collections must come first.
 */
#include "platform/cpuload.h"

#include <fstream>
#include <sstream>

namespace platform {

namespace {

// Fields of the "cpu" line, in their order.
enum Field { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kFieldCount };

// a + b, staying at the top instead of wrapping.
uint64_t AddCapped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool ParseProcStatCpu(const std::string& text, CpuTimes* out) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        // Per-processor lines such as cpu0 fail this exact match.
        if (!(fields >> name) || name != "cpu") continue;
        uint64_t value[kFieldCount] = {};
        int read = 0;
        // Older kernels print fewer fields (and later ones guest times after steal).
        while (read < kFieldCount && fields >> value[read]) ++read;
        // Needs the fields up to idle; later ones that are absent count as zero.
        if (read < kIowait) return false;
        CpuTimes times;
        times.idle = AddCapped(value[kIdle], value[kIowait]);
        for (int f : {kUser, kNice, kSystem, kIrq, kSoftirq, kSteal}) times.busy = AddCapped(times.busy, value[f]);
        *out = times;
        return true;
    }
    return false;
}

int32_t CpuLoadBetween(const CpuTimes& before, const CpuTimes& after, double* percent) {
    // Checked before subtracting, since unsigned differences would wrap to huge values.
    if (after.busy < before.busy || after.idle < before.idle) return kCpuStatusNegativeValue;
    const uint64_t busy = after.busy - before.busy;
    // Busy going from 100 to 150 and idle from 900 to 1050 gives 50 of 200 ticks, so 25 percent.
    const uint64_t total = AddCapped(busy, after.idle - before.idle);
    if (total == 0) return kCpuStatusNegativeTime;
    *percent = 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    return kCpuStatusOk;
}

bool ReadProcStat(std::string* text) {
    std::ifstream in("/proc/stat", std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return false;
    *text = s.str();
    return true;
}

int32_t CpuCounter::FormattedValue(double* percent) const {
    // With a single reading the previous one is still all zeros, which would yield the average
    // since boot.
    if (m_readings < 2) return kCpuStatusInvalidData;
    return CpuLoadBetween(m_previous, m_last, percent);
}

CpuQuery::CpuQuery(ProcStatReader reader) : m_reader(std::move(reader)) {}

int32_t CpuQuery::AddProcessorTimeCounter(CpuCounter** counter) {
    if (counter == nullptr) return kCpuStatusInvalidHandle;
    // Held by pointer, so the address handed out survives growth of the vector.
    m_counters.push_back(std::make_unique<CpuCounter>());
    *counter = m_counters.back().get();
    return kCpuStatusOk;
}

int32_t CpuQuery::Collect() {
    if (m_counters.empty() || !m_reader) return kCpuStatusNoData;
    std::string text;
    CpuTimes now;
    // Reading and parsing finish before any counter is touched, so a failure leaves them all
    // unchanged.
    if (!m_reader(&text) || !ParseProcStatCpu(text, &now)) return kCpuStatusNoData;
    for (const auto& counter : m_counters) {
        counter->m_previous = counter->m_last;
        counter->m_last = now;
        // Stops at 2, enough to tell that both readings are real.
        if (counter->m_readings < 2) ++counter->m_readings;
    }
    return kCpuStatusOk;
}

}  // namespace platform
