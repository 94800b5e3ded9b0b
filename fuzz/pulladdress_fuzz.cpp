// The listener's previous address as it is read back from the shared-memory block at start-up.
// Any local process of the user can write that block, so its text is outside input: only an
// address the bind lands on exactly may be reused.
#include <string>

#include "baselib/zmq/zmqlistener.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The block is read as a C string: the text ends at its first NUL.
    std::string text = fuzzsupport::AsString(data, size);
    text = text.substr(0, text.find('\0'));
    if (!ZmqListener::IsReusableAddress(text)) return 0;

    static const std::string kPrefix = "tcp://127.0.0.1:";
    FUZZ_CHECK(text.compare(0, kPrefix.size(), kPrefix) == 0);
    const std::string port = text.substr(kPrefix.size());
    FUZZ_CHECK(!port.empty() && port.size() <= 5 && port[0] != '0');
    FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string::npos);
    const long value = std::stol(port);
    FUZZ_CHECK(value >= 1 && value <= 65535);
    return 0;
}
