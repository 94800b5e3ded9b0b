// The listener thread's hot paths, one message at a time, as the dispatcher runs them.
//
// BM_Dispatch/<code>: ZmqHandler::OnMessage for one frame of each message type (records go to
//   a sink that drops them, so only split, checks, record building and statistics count).
// BM_SplitString / BM_SplitFields: the field split of a 19-field statistics message, into
//   strings and into views of the frame; BM_SplitFieldsVaried over messages that differ.
// BM_RecordParse, BM_RecordSerialize: an error record built from its fields and encoded.
// BM_StatisticsAdd/<keys>, BM_StatisticsCollect/<keys>: delay statistics with many sessions.
// PostLog into the store is BM_PostLogIntoStore of store_bench.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/textutil.h"
#include "trevassel/zmqhandler.h"

namespace {

const std::string kSeparators = "\x02\x03\x04";

std::string Join(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? std::string("\x02") : "") + fields[i];
    return text;
}

std::vector<std::string> StatsFields(const std::string& code, long session) {
    return {code, "bench.app", "session_id", "sess-" + std::to_string(session), "rdevice_id", "dev-00ab-cd",
            "protocol_type", "udp", "delay", "120", "package_size", "1200", "device_type", "pc", "net", "wifi",
            "spare", "1700000000000", "18"};
}

std::vector<std::string> RecordFields(const std::string& code) {
    return {code, "bench.app", "level", "error", "module", "player", "msg", "decoder reported an unexpected frame size",
            "marker", "123456", "spare", "1700000000000", "12"};
}

std::vector<std::string> MessageFields(int code) {
    switch (code) {
        case 5:
        case 6:
            return StatsFields(std::to_string(code), 1);
        case 9:
            return {"9", "bench.app", "session_id", "sess-1", "method", "Render", "time", "12.5", "device_type", "pc",
                    "spare", "1700000000000", "12"};
        case 100:
            return {"100", "bench.app", "name", "MyApp", "cfg", "[{\"filePrefix\":\"a\",\"path\":\"/x\",\"rowNum\":10}]",
                    "spare", "1700000000000", "8"};
        default:
            return RecordFields(std::to_string(code));
    }
}

int DropRecord(std::shared_ptr<Log> record) {
    benchmark::DoNotOptimize(record.get());
    return 0;
}

void BM_Dispatch(benchmark::State& state) {
    g_collecting.store(true);
    ZmqHandler::s_postLog = &DropRecord;
    const std::string frame = Join(MessageFields(static_cast<int>(state.range(0))));
    std::vector<char> copy(frame.begin(), frame.end());
    copy.push_back('\0');
    for (auto _ : state) {
        int length = static_cast<int>(frame.size());
        ZmqHandler::OnMessage(copy.data(), length);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(6)->Arg(9)->Arg(100);

void BM_SplitString(benchmark::State& state) {
    const std::string frame = Join(StatsFields("5", 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(SplitString(frame, kSeparators));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplitString);

void BM_SplitFields(benchmark::State& state) {
    const std::string frame = Join(StatsFields("5", 1));
    std::vector<std::string_view> views;
    for (auto _ : state) {
        SplitFields(frame, kSeparators, &views);
        benchmark::DoNotOptimize(views.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplitFields);

// The same over 256 messages whose session and delay differ in length, as a client's stream
// does: where the cuts fall changes from one message to the next.
void BM_SplitFieldsVaried(benchmark::State& state) {
    std::vector<std::string> frames;
    for (long i = 0; i < 256; ++i) {
        std::vector<std::string> fields = StatsFields("5", i * 37);
        fields[9] = std::to_string(100 + (i * 7919) % 900000 / (1 + i % 7));
        frames.push_back(Join(fields));
    }
    std::vector<std::string_view> views;
    std::size_t i = 0;
    for (auto _ : state) {
        SplitFields(frames[i++ & 255], kSeparators, &views);
        benchmark::DoNotOptimize(views.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplitFieldsVaried);

void BM_RecordParse(benchmark::State& state) {
    const std::vector<std::string> fields = RecordFields("3");
    for (auto _ : state) {
        vantrel::GeneralLog record(fields[1], "sarvetic_err_log");
        record.Parse(fields);
        benchmark::DoNotOptimize(record.m_request.base().extras_size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordParse);

void BM_RecordSerialize(benchmark::State& state) {
    vantrel::GeneralLog record("bench.app", "sarvetic_err_log");
    record.Parse(RecordFields("3"));
    for (auto _ : state) {
        void* buffer = nullptr;
        int length = 0;
        record.SerializeToArray(&buffer, &length);
        benchmark::DoNotOptimize(buffer);
        delete[] static_cast<char*>(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSerialize);

void BM_StatisticsAdd(benchmark::State& state) {
    StatisticCenter center;
    const long keys = state.range(0);
    std::vector<std::vector<std::string>> messages;
    for (long k = 0; k < keys; ++k) messages.push_back(StatsFields("5", k));
    std::size_t next = 0;
    for (auto _ : state) {
        center.AddDelay(messages[next]);
        if (++next == messages.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatisticsAdd)->Arg(1)->Arg(100)->Arg(10000);

void BM_StatisticsCollect(benchmark::State& state) {
    StatisticCenter center;
    const long keys = state.range(0);
    std::vector<std::vector<std::string>> messages;
    for (long k = 0; k < keys; ++k) messages.push_back(StatsFields("5", k));
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& m : messages) center.AddDelay(m);
        state.ResumeTiming();
        std::vector<Stat*> out;
        center.Collect(out);
        for (Stat* s : out) delete s;
    }
    state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(BM_StatisticsCollect)->Arg(100)->Arg(10000);

}  // namespace
