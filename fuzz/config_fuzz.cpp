// The agent's configuration as it arrives: the text of "config.json" and the first command-line
// argument (optionally quoted Base64 of the same JSON). Both go through the parse main does and
// LoadConfig; only the documented "not an object" error may leave LoadConfig.
#include <json/json.h>

#include "fuzzsupport.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/textutil.h"

namespace {

void ApplyConfigText(const std::string& text) {
    // main's own parse: a text it cannot read in any way (nested past the reader's limit too)
    // gives what was read before the failure.
    const Json::Value root = ParseConfigText(text);
    g_config = AgentConfig();
    g_config.module_dir = fuzzsupport::Sandbox();
    try {
        LoadConfig(root);
    } catch (const Json::LogicError&) {
        // The agent ends cleanly on this one; anything else escaping is a finding.
        FUZZ_CHECK(!root.isNull() && !root.isObject());
        return;
    }
    FUZZ_CHECK(root.isNull() || root.isObject());
    // The port is stored as given when it is a 32-bit integer; the listener takes its low 16 bits.
    const Json::Value* port = root.isObject() ? root.find("zmq_port", "zmq_port" + 8) : nullptr;
    FUZZ_CHECK(g_config.zmq_port == (port != nullptr && port->isInt() ? port->asInt() : 23233));
    FUZZ_CHECK(g_config.sdk_version == "1.0.3.3");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzzsupport::AsString(data, size);

    // config.json: the file text as ReadTextFile hands it over (line ends dropped).
    std::string fileText;
    for (char c : input) {
        if (c != '\n' && c != '\r') fileText += c;
    }
    ApplyConfigText(fileText);

    // Command line: the same bytes as the argument. argv strings end at their first NUL.
    const std::string argument = input.substr(0, input.find('\0'));
    const std::string decoded = ConfigTextFromArgument(argument);
    // Four Base64 characters never give more than three bytes.
    FUZZ_CHECK(decoded.size() <= argument.size() / 4 * 3 + 2);
    ApplyConfigText(decoded);
    return 0;
}
