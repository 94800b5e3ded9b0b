// What the statistics centre accumulated, taken out the way the agent takes it: the upload
// outcomes of g_statisticCenter and the client-measurement entries of a centre.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "trevassel/statisticcenter.h"

namespace testutil {

struct Counts {
    std::int64_t successes = 0;
    std::int64_t failures = 0;
};

// The upload outcomes g_statisticCenter counted since the last take; resets them.
inline Counts TakeCounts() {
    std::unique_ptr<HttpStatistic> s(g_statisticCenter->TakeHttpStatistic());
    return Counts{static_cast<std::int64_t>(s->successes.count), s->failures};
}

// What Collect appends, owned by the caller.
inline std::vector<std::unique_ptr<Stat>> CollectAll(StatisticCenter& center) {
    std::vector<Stat*> raw;
    center.Collect(raw);
    std::vector<std::unique_ptr<Stat>> out;
    for (Stat* stat : raw) {
        out.emplace_back(stat);
    }
    return out;
}

}  // namespace testutil
