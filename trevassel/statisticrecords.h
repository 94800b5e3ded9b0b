// Statistics records: what the statistics centre accumulated in one period, turned into one
// record per active delay, packet-loss and method-timing key and one record of the machine's
// CPU, memory and network figures, posted like any other record.
//
// Every value is integer text: counts unsigned; maximum and minimum 0 when there was no sample;
// averages truncated toward zero. The "time" entry is the local clock in milliseconds since
// 1970 plus g_serverTimeOffset, read when the entry is written.
//
// Builders read g_machineInfo (fixed after start-up), g_serverTimeOffset and
// WifiHelper::s_networkCount (atomics), so any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "trevassel/logrecord.h"
#include "trevassel/statisticcenter.h"

// The local clock in milliseconds since 1970; null means the system clock. Tests hand in a
// fixed one.
using RecordClock = std::function<int64_t()>;
// Takes a finished record; FlushStatistics hands its records to PostLog through it.
using RecordPoster = std::function<void(std::shared_ptr<Log>)>;

// The record of one accumulator, each a new object owned by the caller.
vantrel::StatisticLog* MakeDelayStatLog(const SDelayStat& stat, const RecordClock& clock = nullptr);
vantrel::StatisticLog* MakeLossStatLog(const SPacketLossStat& stat, const RecordClock& clock = nullptr);
vantrel::StatisticLog* MakePerformanceStatLog(const PerformanceStat& stat, const RecordClock& clock = nullptr);
vantrel::StatisticLog* MakeCommStatLog(const SystemPerformance& stat, const RecordClock& clock = nullptr);

// The record of a delay, loss or performance accumulator by its dynamic type; null for any
// other type and for null. Does not take ownership of stat.
vantrel::StatisticLog* MakeStatisticLog(const Stat* stat, const RecordClock& clock = nullptr);

// The net_info text: per interface with a sample in the period, "4," or "12," and as many
// fields, each followed by ",". Empty when no interface had a sample.
std::string NetInfoText(const SystemPerformance& stat);

// One flush: takes the client-measurement snapshots and the machine snapshot from `center`
// (each resets what it took) and posts their records in the order delay, loss, performance,
// comm-stat. Nothing is posted for a period without samples; the comm-stat record only when
// the period had a CPU sample. Takes the entries a few at a time (StatisticCenter::CollectSome)
// and holds no lock while building or posting.
void FlushStatistics(StatisticCenter& center, const RecordPoster& post, const RecordClock& clock = nullptr);

// FlushStatistics of g_statisticCenter into PostLog with the system clock. The statistics
// timer runs it every 60 s; shutdown runs it once more for the last period.
void FlushStatistics();
