// A client's crash-report request as main takes it from the mailbox block: the block's text up
// to its first NUL (at most the block's size less one), parsed with main's reader and, when it
// does not parse, written out as far as it was read for the "dump json :" line. Nothing of it
// may throw or crash, whatever the nesting.
#include <string>

#include <json/json.h>

#include "fuzzsupport.h"
#include "trevassel/agentmain.h"

namespace {

constexpr size_t kMailboxBytes = 10240;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request = fuzzsupport::AsString(data, size < kMailboxBytes - 1 ? size : kMailboxBytes - 1);
    request = request.substr(0, request.find('\0'));
    Json::Value value;
    if (!ParseJsonText(request, &value)) {
        const std::string shown = value.toStyledString();
        FUZZ_CHECK(!shown.empty());
    }
    return 0;
}
