// nl80211 answers as the WLAN client reads them: interface, scan-result and station messages
// whose lengths and attributes are whatever the bytes say.
#include "fuzzsupport.h"
#include "platform/wlan_nl80211.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Nl80211Interface info;
    if (platform::ParseNl80211Interface(data, size, &info)) {
        FUZZ_CHECK(!info.name.empty() && info.name.size() < 16);
    }
    platform::Nl80211Bss bss;
    if (platform::ParseNl80211Bss(data, size, &bss)) {
        FUZZ_CHECK(bss.ssid.length <= kWlanSsidMaxLength);
        FUZZ_CHECK(bss.status >= -1 && bss.status <= 2);
    }
    platform::Nl80211Station station;
    platform::ParseNl80211Station(data, size, &station);
    const WlanSsid ssid = platform::SsidFromInformationElements(data, size);
    FUZZ_CHECK(ssid.length <= kWlanSsidMaxLength);
    return 0;
}
