// Outage and recovery end to end: the real agent, a real ZeroMQ PUSH client and the stand-in
// service program. While the log service is down every message lands in redo_log; once it is
// back every stored record is uploaded byte for byte and deleted, none lost, none sent twice.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DataModel.pb.h"
#include "baselib/zmq/zmqlistener.h"
#include "support/agentrunner.h"
#include "trevassel/sharedmemory.h"

namespace {

using e2e::MarkerOf;
using e2e::ReadStoredRows;

const std::string kSeparator = "\x02\x03\x04";

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// An error-log message (code "3") carrying one pair marker=<marker>.
std::string Message(const std::string& marker) {
    const std::vector<std::string> fields = {"3", "e2eApp", "marker", marker, "spare", "1700000000000", "6"};
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? kSeparator : "") + fields[i];
    return text;
}

// A port nothing listens on right now for the agent's listener, else the default port.
int ListenerPort() {
    const int port = e2e::FreeLoopbackPort();
    return port > 0 ? port : 23233;
}

class StandinProgram {
public:
    bool Start(const std::string& args) {
        m_pipe = popen((std::string("exec \"") + TRV_TOOLS_DIR + "/standin_service\" " + args).c_str(), "r");
        if (m_pipe == nullptr) return false;
        char line[128];
        if (std::fgets(line, sizeof line, m_pipe) == nullptr) return false;
        return std::sscanf(line, "port %d admin %d", &m_port, &m_admin) == 2;
    }
    ~StandinProgram() {
        if (m_pipe == nullptr) return;
        httplib::Client(std::string("http://127.0.0.1:") + std::to_string(m_admin)).Post("/admin/quit");
        pclose(m_pipe);
    }
    int port() const { return m_port; }
    bool SetMode(const std::string& mode) {
        auto res = Admin().Post(("/admin/mode?set=" + mode).c_str());
        return res && res->status == 200;
    }
    // marker -> (accepted bodies, rejected bodies)
    // What the service reports received, as text for failure messages.
    std::string Summary() {
        auto res = Admin().Get("/admin/received");
        if (!res) return "admin request failed: " + httplib::to_string(res.error());
        auto answer = nlohmann::json::parse(res->body, nullptr, false);
        if (answer.is_discarded()) return "unreadable admin answer";
        return std::to_string(answer["requests"].get<int>()) + " requests, " +
               std::to_string(answer["accepted"].get<int>()) + " accepted";
    }
    std::map<std::string, std::vector<std::string>> Accepted() {
        std::map<std::string, std::vector<std::string>> out;
        auto res = Admin().Get("/admin/received");
        if (!res || res->status != 200) return out;
        const nlohmann::json answer = nlohmann::json::parse(res->body);
        for (const auto& u : answer["uploads"]) {
            if (!u["accepted"].get<bool>()) continue;
            const std::string body = Unhex(u["body_hex"].get<std::string>());
            const std::string marker = MarkerOf(body);
            if (!marker.empty()) out[marker].push_back(body);
        }
        return out;
    }

private:
    httplib::Client Admin() { return httplib::Client("http://127.0.0.1:" + std::to_string(m_admin)); }
    FILE* m_pipe = nullptr;
    int m_port = 0;
    int m_admin = 0;
};

// marker -> stored bytes, for the rows of our messages.
std::map<std::string, std::string> StoredRecords(const std::string& db) {
    std::map<std::string, std::string> out;
    ReadStoredRows(db, "select data from redo_log", [&out](sqlite3_stmt* stmt) {
        std::string bytes(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        const std::string marker = MarkerOf(bytes);
        if (!marker.empty()) out[marker] = bytes;
    });
    return out;
}

TEST(upload_recovery, Agent_outageStoresEveryMessageAndRecoveryUploadsEachOnce) {
    e2e::FixedNamesLock fixedNames;  // other build folders use the same shared-memory names
    std::string pattern = (std::filesystem::temp_directory_path() / "upload_recovery.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    const std::string db = dir + "/store.db";

    StandinProgram service;
    ASSERT_TRUE(service.Start("--mode refuse"));
    const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
    {
        nlohmann::json control = {{"addrs",
                                   {{"log_addr", base + "/do?c=1002&v=3.1"},
                                    {"time_addr", base + "/time"},
                                    {"sentry_addr", base + "/api/1/minidump/"},
                                    {"sentry_log_addr", "http://0123456789abcdef0123456789abcdef:"
                                                        "fedcba9876543210fedcba9876543210@127.0.0.1:" +
                                                            std::to_string(service.port()) + "/1"}}},
                                  {"dump_isopen", false}};
        std::ofstream(dir + "/control.json") << control.dump();
        // The listener port is ours to choose; the agent may still rebind a previous address,
        // so the client reads the published one.
        nlohmann::json config = {{"zmq_port", ListenerPort()},
                                 {"memory_db", db},
                                 {"local_model", true},
                                 {"local_config", dir + "/control.json"},
                                 {"biz_url", base + "/control"},
                                 {"log4cplus_properties", std::string(TRV_BINARY_DIR) + "/trevassel/log4cplus.properties"}};
        std::ofstream(dir + "/config.json") << config.dump();
    }

    ASSERT_EQ(CreateSharedMemory(kPullAddressBlock, kPullAddressBlockSize), 0);
    ASSERT_EQ(WriteSharedMemory(kPullAddressBlock, ""), 0);

    const std::string agentCommand = "cd \"" + dir + "\" && exec env TMPDIR=\"" + dir + "\" XDG_RUNTIME_DIR=\"" + dir +
                                     "\" XDG_CONFIG_HOME=\"" + dir + "\" \"" + e2e::QuickAgentPath() +
                                     "\" > agent.out 2>&1";
    FILE* agent = popen(agentCommand.c_str(), "r");
    ASSERT_NE(agent, nullptr);
    auto agentExit = std::async(std::launch::async, [agent] { return pclose(agent); });

    std::string address;
    ASSERT_TRUE(WaitFor([&] { return ReadSharedMemory(kPullAddressBlock, &address) == 0 && !address.empty(); },
                        std::chrono::seconds(5)))
        << "the agent published no listener address";

    void* context = zmq_ctx_new();
    void* push = zmq_socket(context, ZMQ_PUSH);
    int linger = 5000;
    zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(push, address.c_str()), 0) << address;
    auto send = [&](const std::string& marker) {
        const std::string text = Message(marker);
        ASSERT_EQ(zmq_send(push, text.data(), text.size(), 0), static_cast<int>(text.size()));
    };

    // Outage: every message is kept.
    constexpr int kDuringOutage = 30;
    for (int i = 0; i < kDuringOutage; ++i) send("outage-" + std::to_string(i));
    std::map<std::string, std::string> stored;
    EXPECT_TRUE(WaitFor(
        [&] {
            stored = StoredRecords(db);
            return stored.size() == kDuringOutage;
        },
        std::chrono::seconds(60)))
        << stored.size() << " of " << kDuringOutage << " stored";
    EXPECT_TRUE(service.Accepted().empty());

    // Recovery: the stored records go out (re-upload runs every few seconds in the test build
    // of the agent; the released period is covered by the kill and full-disk tests), new ones too.
    ASSERT_TRUE(service.SetMode("ok"));
    constexpr int kAfterRecovery = 10;
    for (int i = 0; i < kAfterRecovery; ++i) send("after-" + std::to_string(i));
    std::map<std::string, std::vector<std::string>> accepted;
    EXPECT_TRUE(WaitFor(
        [&] {
            accepted = service.Accepted();
            return accepted.size() == kDuringOutage + kAfterRecovery && StoredRecords(db).empty();
        },
        std::chrono::seconds(150)))
        << accepted.size() << " delivered, " << StoredRecords(db).size() << " still stored; service: "
        << service.Summary();

    for (const auto& [marker, bytes] : stored) {
        ASSERT_EQ(accepted[marker].size(), 1u) << marker << " delivered " << accepted[marker].size() << " times";
        EXPECT_EQ(accepted[marker][0], bytes) << marker << " changed on the way";
    }
    for (int i = 0; i < kAfterRecovery; ++i) {
        EXPECT_EQ(accepted["after-" + std::to_string(i)].size(), 1u) << "after-" << i;
    }

    // The last client leaves: the agent ends by itself.
    zmq_close(push);
    zmq_ctx_term(context);
    ASSERT_EQ(agentExit.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the agent did not end";
    EXPECT_EQ(agentExit.get(), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
