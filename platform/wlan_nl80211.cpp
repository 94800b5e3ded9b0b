#include "platform/wlan.h"

uint32_t WlanOpenClient(std::unique_ptr<WlanClient>* /*out*/) { return kWlanErrorServiceNotActive; }
