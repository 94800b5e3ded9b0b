// The agent's entry point: start-up, the one-second loop and the shutdown order.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "platform/faultfilter.h"
#include "platform/paths.h"
#include "platform/timerqueue.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/textutil.h"

int main(int argc, char** argv) {
    try {
        // 1. No pop-ups: a fatal fault ends the process silently; SIGPIPE is ignored.
        InstallFaultFilter(nullptr);

        // 4. The executable's folder.
        g_config.module_dir = GetModuleFolder();

        // 5. The dump folder in the user's temp folder, else in the executable's folder.
        std::string dumpBase = GetTempFolder();
        std::string dumpFolder = dumpBase.empty() ? std::string() : dumpBase + "vant_col_temp/";
        if (dumpFolder.empty() || !EnsurePrivateFolder(dumpFolder)) {
            dumpFolder = g_config.module_dir + "vant_col_temp/";
            EnsurePrivateFolder(dumpFolder);
        }

        // 6. The configuration text.
        std::string configText;
        if (argc > 1) {
            std::cout << "parse config from sdk" << std::endl;
            configText = ConfigTextFromArgument(argv[1]);
        } else {
            configText = ReadTextFile("config.json");
        }

        // 7. Parse and apply.
        Json::Value configRoot;
        if (!configText.empty()) {
            Json::Reader reader;
            if (!reader.parse(configText, configRoot)) {
                std::cout << "parse config :" << configText << " error " << std::endl;
            }
        }
        try {
            LoadConfig(configRoot);
        } catch (const std::exception&) {
            std::cerr << "configuration rejected: its top level is not a JSON object" << std::endl;
            return 0;
        }

        std::this_thread::sleep_for(std::chrono::seconds(5));
        while (g_collecting) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (g_clientCount < 1) {
                g_collecting = false;
            }
        }
    } catch (const std::exception&) {
        return 0;
    }
    return 0;
}
