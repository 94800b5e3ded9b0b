// The time service's answer: a body that should hold milliseconds since 1970 in decimal, turned
// into the server time offset against a local clock reading that the input also chooses (so the
// subtraction meets every extreme).
#include <climits>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzsupport.h"
#include "trevassel/strategycenter.h"
#include "trevassel/textutil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const int64_t localMs = provider.ConsumeIntegral<int64_t>();
    const std::string answer = provider.ConsumeRemainingBytesAsString();

    size_t consumed = 0;
    const int64_t serverMs = ParseInt64Saturating(answer, &consumed);
    FUZZ_CHECK(consumed <= answer.size());
    FUZZ_CHECK(consumed > 0 || serverMs == 0);

    const int64_t offset = OffsetFromTimeAnswer(answer, localMs);
    if (serverMs <= 0) {
        FUZZ_CHECK(offset == 0);
    } else if (localMs >= 0) {
        // No overflow is possible here: the offset is exact.
        FUZZ_CHECK(offset == serverMs - localMs);
    }
    ParseIntSaturating(answer);
    return 0;
}
