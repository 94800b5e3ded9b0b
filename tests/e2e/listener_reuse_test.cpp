// The listener address survives the agent: a client that read it from shared memory while no
// agent ran finds the next agent there, because a restarted agent binds the address its
// predecessor published before it tries its configured port. Only when that address is taken
// does it bind the configured port and publish that instead.
#include <gtest/gtest.h>

#include <zmq.h>

#include <string>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

std::string LoopbackAddress(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// One agent run: the agent starts, a client (connected before or after the start) sends one
// record with `marker`, the record reaches the service, the client leaves and the agent ends.
void RunOnce(const e2e::AgentSetup& setup, e2e::Standin& service, const std::string& clientAddress,
             const std::string& marker) {
    // The client connects first: ZeroMQ connects whenever the address starts listening.
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(clientAddress));
    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    ASSERT_TRUE(client.Send(e2e::MarkerMessage(marker)));
    EXPECT_TRUE(e2e::WaitFor([&] { return service.Uploads().accepted.count(marker) == 1; }, 30s))
        << "the record sent to " << clientAddress << " did not arrive\n" << e2e::ReadFile(setup.LogPath());
    client.Close();
    ASSERT_TRUE(agent.Wait(30s)) << "the agent did not end";
    EXPECT_EQ(agent.exitCode(), 0);
}

TEST(ListenerReuse, RestartBindsThePublishedAddressAndFallsBackWhenItIsTaken) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("listener_reuse.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.zmqPort = e2e::FreeLoopbackPort();
    ASSERT_GT(setup.zmqPort, 0);
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);
    const std::string first = LoopbackAddress(setup.zmqPort);

    // First run: the configured port, published.
    ASSERT_NO_FATAL_FAILURE(RunOnce(setup, service, first, "run-1"));
    EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), first) << "the address did not outlive the agent";

    // Second run, configured with another port: the client read the block while no agent ran;
    // the agent binds that address and leaves the block as it is.
    int other = 0;
    ASSERT_TRUE(e2e::WaitFor([&] { return (other = e2e::FreeLoopbackPort()) > 0 && other != setup.zmqPort; }, 10s));
    setup.zmqPort = other;
    setup.Write();
    ASSERT_NO_FATAL_FAILURE(RunOnce(setup, service, e2e::ReadBlock(e2e::kPullAddressBlockName), "run-2"));
    EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), first);
    std::string log = e2e::ReadFile(setup.LogPath());
    EXPECT_EQ(e2e::CountOf(log, "INFO restar sucess : " + first + "\n"), 1) << log;
    EXPECT_EQ(e2e::CountOf(log, "INFO zmq bind port :"), 1) << "the second run published an address\n" << log;

    // Third run, with the published address taken by someone else: the configured port is
    // bound and published, and clients that read the block now find the agent there.
    void* context = zmq_ctx_new();
    void* squatter = zmq_socket(context, ZMQ_PULL);
    ASSERT_EQ(zmq_bind(squatter, first.c_str()), 0) << zmq_strerror(zmq_errno());
    const std::string configured = LoopbackAddress(setup.zmqPort);
    {
        e2e::PushClient client;
        e2e::AgentProcess agent;
        ASSERT_TRUE(agent.Start(setup));
        ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadBlock(e2e::kPullAddressBlockName) == configured; }, 10s))
            << "published: " << e2e::ReadBlock(e2e::kPullAddressBlockName);
        ASSERT_TRUE(client.Connect(configured));
        ASSERT_TRUE(client.Send(e2e::MarkerMessage("run-3")));
        EXPECT_TRUE(e2e::WaitFor([&] { return service.Uploads().accepted.count("run-3") == 1; }, 30s));
        client.Close();
        ASSERT_TRUE(agent.Wait(30s)) << "the agent did not end";
        EXPECT_EQ(agent.exitCode(), 0);
    }
    char byte = 0;
    EXPECT_EQ(zmq_recv(squatter, &byte, 1, ZMQ_DONTWAIT), -1) << "a message reached the socket on the old address";
    zmq_close(squatter);
    zmq_ctx_term(context);
    log = e2e::ReadFile(setup.LogPath());
    EXPECT_EQ(e2e::CountOf(log, "INFO restar sucess : "), 1) << log;
    EXPECT_EQ(e2e::CountOf(log, "INFO zmq bind port :" + configured + "\n"), 1) << log;
    // Every run's record arrived exactly once.
    auto accepted = service.Uploads().accepted;
    for (const char* marker : {"run-1", "run-2", "run-3"}) EXPECT_EQ(accepted[marker], 1) << marker;
}

}  // namespace
