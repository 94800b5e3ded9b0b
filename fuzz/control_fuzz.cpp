// The control answer: the text the control service returns (or the local control file) through
// StrategyCenter::ParseControl into the settings, addresses and rules, then the lookups and the
// send-window update that the pipeline runs on them.
#include <cmath>
#include <string>

#include "fuzzsupport.h"
#include "platform/crashpath/dumpcontext.h"
#include "trevassel/strategycenter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzzsupport::AsString(data, size);

    // A centre of its own per input: rules are never removed, so a shared one would only grow.
    StrategyCenter center;
    center.ParseControl(text);

    // The fallbacks keep every setting in its usable range whatever the answer held.
    const int32_t queueSize = center.GetQueueSize();
    const int32_t frequency = center.GetFrequency();
    const int32_t delay = center.GetDelay();
    const float loss = center.GetLoss();
    FUZZ_CHECK(queueSize >= 1);
    FUZZ_CHECK(frequency >= 1);
    FUZZ_CHECK(center.GetFrequencyMs() >= 1000u);
    FUZZ_CHECK(delay >= 0);
    FUZZ_CHECK(!std::isnan(loss) && loss >= 0.0f);

    for (int minute : {0, 480, 720, 1439}) center.UpdateSendWindows(minute);
    // The lookups the pipeline makes, with keys the answer may have named.
    for (const char* key : {"1", "2", "5", "100", "sarvetic_base_log", "sarvetic_comm_stat_log", ""}) {
        center.IsCollect(key);
        center.CanSend(key);
        center.CanStore(key);
        FUZZ_CHECK(center.StorageSize(key) >= 0);
    }
    // The crash path's copy of the crash-report target is the one in force.
    const DumpTarget* target = center.PublishedDumpTarget();
    FUZZ_CHECK(target != nullptr && target->Holds(center.GetSentryAddr(), center.GetSentryKey()));

    // The same answer applied again changes no setting, nor the target in force.
    center.ParseControl(text);
    FUZZ_CHECK(center.PublishedDumpTarget() == target);
    FUZZ_CHECK(center.GetQueueSize() == queueSize);
    FUZZ_CHECK(center.GetFrequency() == frequency);
    FUZZ_CHECK(center.GetDelay() == delay);
    FUZZ_CHECK(center.GetLoss() == loss);

    // The same text as a control address.
    const std::string base = StrategyCenter::GetBaseUrl(text);
    FUZZ_CHECK(base.compare(0, 7, "http://") == 0 || base.compare(0, 8, "https://") == 0);
    UrlForLog(text);
    return 0;
}
