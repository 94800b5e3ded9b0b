// How the agent stops, end to end: asked by an operator (SIGTERM from a service manager, SIGINT
// from Ctrl-C, a terminal's hang-up, ...) while records are still queued, what the signals that
// ask for nothing do, and how it stops on its own when its last client has left while a crash
// report is still being posted.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.h>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

// True when a PULL socket of the test can bind `address`: nobody listens there any more, so a
// new agent could take it.
bool AddressFree(const std::string& address) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PULL);
    const bool bound = zmq_bind(socket, address.c_str()) == 0;
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
    zmq_ctx_term(context);
    return bound;
}

struct StopRun {
    e2e::TempFolder dir{"agent_stop_e2e."};
    e2e::Standin service;
    e2e::AgentSetup setup;
    e2e::AgentProcess agent;
    e2e::PushClient client;
    std::string address;

    // The test agent against the stand-in, its address published.
    void Start() {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(service.Start());
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.quickAgent = true;
        setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        e2e::ClearBlock(e2e::kDumpMailboxBlockName);
        ASSERT_TRUE(agent.Start(setup));
        address = e2e::WaitForPublishedAddress(20s);
        ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    }

    // Connects the client and sends `count` records marked prefix + number; the markers sent.
    std::vector<std::string> SendMarkers(const std::string& prefix, int count = 30) {
        std::vector<std::string> markers;
        EXPECT_TRUE(client.Connect(address));
        for (int i = 0; i < count; ++i) {
            markers.push_back(prefix + std::to_string(i));
            EXPECT_TRUE(client.Send(e2e::MarkerMessage(markers.back())));
        }
        return markers;
    }

    // The agent ends by itself within `limit` with exit code 0; then the client leaves.
    void ExpectEndWithExitZero(std::chrono::seconds limit = 120s) {
        ASSERT_TRUE(agent.Wait(limit)) << "the agent did not end within " << limit.count() << " s\n"
                                       << e2e::ReadFile(setup.LogPath());
        EXPECT_EQ(agent.exitCode(), 0) << e2e::ReadFile(setup.OutputPath());
        client.Close();
    }

    // The log service answers after delayMs; `count` records are sent and the first upload has
    // reached the service, so the rest waits in the queue.
    std::vector<std::string> QueueBehindSlowService(const std::string& prefix, int count, int delayMs) {
        EXPECT_TRUE(service.SetMode("slow", delayMs));
        std::vector<std::string> markers = SendMarkers(prefix, count);
        EXPECT_TRUE(e2e::WaitFor([&] { return service.Uploads().requests >= 1; }, 60s)) << e2e::ReadFile(setup.LogPath());
        return markers;
    }

    // Waits for the loop's answer to a stop request.
    void ExpectStopNoticed(std::chrono::seconds limit) {
        ASSERT_TRUE(e2e::WaitFor(
            [&] { return e2e::ReadFile(setup.LogPath()).find("stop signal") != std::string::npos; }, limit))
            << "no stop signal line within " << limit.count() << " s\n" << e2e::ReadFile(setup.LogPath());
    }

    // Every marker sent, each either uploaded or kept in the store exactly once (or, with
    // atLeastOnce, once or more: a post that the agent gave up on may still have arrived).
    void ExpectEachDeliveredOrStoredOnce(const std::vector<std::string>& markers, int* storedCount,
                                         bool atLeastOnce = false) {
        const auto uploaded = service.Uploads().accepted;
        const auto stored = e2e::StoredMarkers(setup.store);
        *storedCount = e2e::Total(stored);
        for (const std::string& marker : markers) {
            const int up = uploaded.count(marker) ? uploaded.at(marker) : 0;
            const int kept = stored.count(marker) ? stored.at(marker) : 0;
            if (atLeastOnce) {
                EXPECT_GE(up + kept, 1) << marker << ": neither uploaded nor stored";
            } else {
                EXPECT_EQ(up + kept, 1) << marker << ": uploaded " << up << ", stored " << kept;
            }
        }
    }
};

// A service manager's SIGTERM, the operator's Ctrl-C or Ctrl-\ (SIGQUIT), a CPU-time limit or
// a power failure while records queue up behind a slow log service, with the client still
// connected: the agent takes the shutdown of a last client leaving, delivers what it accepted
// and exits with 0.
TEST(AgentStopE2E, stopSignals_deliverEveryQueuedRecordAndExitZero) {
    for (const int sig : {SIGTERM, SIGINT, SIGQUIT, SIGXCPU, SIGPWR}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        e2e::FixedNamesLock lock;
        StopRun run;
        ASSERT_NO_FATAL_FAILURE(run.Start());
        ASSERT_TRUE(run.service.SetMode("slow", 200));

        const std::vector<std::string> markers = run.SendMarkers("stop-" + std::to_string(sig) + "-");
        // Uploads are under way and the rest waits in the queue.
        ASSERT_TRUE(e2e::WaitFor([&] { return run.service.Uploads().accepted.size() >= 2; }, 60s))
            << e2e::ReadFile(run.setup.LogPath());

        ASSERT_TRUE(run.agent.Signal(sig));
        ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero());

        int stored = 0;
        run.ExpectEachDeliveredOrStoredOnce(markers, &stored);
        const std::string log = e2e::ReadFile(run.setup.LogPath());
        EXPECT_NE(log.find("stop signal " + std::to_string(sig) + " exiting"), std::string::npos) << log;
    }
}

// A terminal's hang-up (SIGHUP) with records queued behind a log service that takes a second an
// answer: the orderly stop, as with SIGTERM; each record is uploaded or stored exactly once.
TEST(AgentStopE2E, hangUp_takesTheOrderlyRoadAndLosesNothing) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> markers = run.QueueBehindSlowService("hang-up-", 30, 1000);
    ASSERT_TRUE(run.agent.Signal(SIGHUP));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(60s));

    int stored = 0;
    run.ExpectEachDeliveredOrStoredOnce(markers, &stored);
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_NE(log.find("stop signal " + std::to_string(SIGHUP) + " exiting"), std::string::npos) << log;
}

// The signals that ask the agent for nothing (user-defined, timer, I/O, real-time signals, the C
// library's reserved two, a broken pipe, a file-size limit) reach a running agent one after the
// other: it takes no notice, goes on collecting and stops only when asked.
TEST(AgentStopE2E, straySignals_areIgnored) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.client.Connect(run.address));
    std::vector<int> stray = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL,
                              SIGSTKFLT, SIGSYS, SIGPIPE, SIGXFSZ, 32, 33};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) stray.push_back(sig);
    for (const int sig : stray) ASSERT_TRUE(run.agent.Signal(sig)) << sig;

    ASSERT_TRUE(run.client.Send(e2e::MarkerMessage("after-stray-signals")));
    ASSERT_TRUE(e2e::WaitFor([&] { return run.service.Uploads().accepted.count("after-stray-signals") == 1; }, 30s))
        << "exit code " << (run.agent.Running() ? std::string("(running)") : std::to_string(run.agent.exitCode()))
        << "\n" << e2e::ReadFile(run.setup.LogPath());
    ASSERT_TRUE(run.agent.Running());
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(30s));
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(e2e::CountOf(log, "stop signal"), 1) << log;
    EXPECT_NE(log.find("stop signal " + std::to_string(SIGTERM) + " exiting"), std::string::npos) << log;
}

// A second signal while the queue drains: the operator wants the agent gone, so what is still
// queued is stored for the next run instead of waiting for the slow service; nothing is lost.
TEST(AgentStopE2E, secondSignal_storesTheRestOfTheQueueAndStillExitsZero) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> markers = run.QueueBehindSlowService("hurry-", 30, 1000);

    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadFile(run.setup.LogPath()).find("stop signal") != std::string::npos; },
                             60s))
        << e2e::ReadFile(run.setup.LogPath());
    ASSERT_TRUE(run.agent.Signal(SIGINT));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero());

    int stored = 0;
    run.ExpectEachDeliveredOrStoredOnce(markers, &stored);
    EXPECT_GT(stored, 0) << "the rest of the queue was still sent";
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_NE(log.find("stop requested again: the queued records are stored, not sent"), std::string::npos) << log;
}

// A second signal while records of a type that may not be stored queue behind a slow service:
// storing them would drop them, so they are still posted, and none is lost.
TEST(AgentStopE2E, secondSignal_stillPostsRecordsThatCannotBeStored) {
    e2e::FixedNamesLock lock;
    StopRun run;
    run.setup.controlExtra = {
        {"rules", {{{"logtype", "sarvetic_err_log"}, {"storage", 0}, {"send_time", {"00:00-23:59"}}}}}};
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> markers = run.QueueBehindSlowService("unstorable-", 30, 1000);
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectStopNoticed(30s));
    ASSERT_TRUE(run.agent.Signal(SIGINT));
    // The stop's bound for records that cannot be stored is 60 s.
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(90s));

    int stored = 0;
    run.ExpectEachDeliveredOrStoredOnce(markers, &stored);
    EXPECT_EQ(stored, 0);
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
}

// One SIGTERM with a long queue behind a slow but working service: the agent may not outlast a
// service manager's patience. It uploads for a while, stores the rest, and ends within 30 s.
TEST(AgentStopE2E, oneTerm_endsWithinThirtySecondsAndStoresWhatItDidNotSend) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> markers = run.QueueBehindSlowService("long-queue-", 100, 1000);
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(30s));

    int stored = 0;
    run.ExpectEachDeliveredOrStoredOnce(markers, &stored);
    EXPECT_GT(stored, 0);
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_NE(log.find("the upload queue did not drain in time"), std::string::npos) << log;
}

// A stop asked while the re-upload run posts stored rows to a service that takes 8 s an
// answer: the run gives way at once, the rows it did not send stay stored, and the agent ends
// within 30 s.
TEST(AgentStopE2E, termDuringAReuploadRun_isNoticedAtOnceAndKeepsTheRows) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.service.SetMode("refuse"));
    const std::vector<std::string> markers = run.SendMarkers("stored-");
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::Total(e2e::StoredMarkers(run.setup.store)) == 30; }, 60s))
        << e2e::ReadFile(run.setup.LogPath());

    ASSERT_TRUE(run.service.SetMode("slow", 8000));
    // One stored row has arrived; the re-upload run is posting the next.
    ASSERT_TRUE(e2e::WaitFor([&] { return !run.service.Uploads().accepted.empty(); }, 90s))
        << e2e::ReadFile(run.setup.LogPath());
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectStopNoticed(5s));
    EXPECT_TRUE(e2e::WaitFor([&] { return AddressFree(run.address); }, 5s)) << "the stopping agent still listens";
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(30s));

    int stored = 0;
    run.ExpectEachDeliveredOrStoredOnce(markers, &stored, true);
    EXPECT_GT(stored, 0);
}

// A parent that blocked SIGTERM and ignored SIGINT before it started the agent (a service
// wrapper, a shell's background job): SIGTERM still takes the orderly road; the ignored SIGINT
// stays ignored.
TEST(AgentStopE2E, inheritedMask_termStillStopsTheAgentAndAnIgnoredInterruptStaysIgnored) {
    e2e::FixedNamesLock lock;
    StopRun run;
    run.setup.termBlocked = true;
    run.setup.interruptIgnored = true;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.client.Connect(run.address));
    ASSERT_TRUE(run.client.Send(e2e::MarkerMessage("before-stop")));
    ASSERT_TRUE(e2e::WaitFor([&] { return run.service.Uploads().accepted.count("before-stop") == 1; }, 30s));

    ASSERT_TRUE(run.agent.Signal(SIGINT));
    EXPECT_FALSE(e2e::WaitFor([&] { return !run.agent.Running(); }, 3s)) << "an ignored SIGINT stopped the agent";
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(30s));
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_NE(log.find("stop signal " + std::to_string(SIGTERM) + " exiting"), std::string::npos) << log;
}

// A control service that accepts the connection and never answers (SIGTERM lands while the
// start-up's control request waits, before the listener has bound), and a fast one with SIGTERM
// right after start (before or after the bind): the agent takes the orderly road and ends. A
// stop before the bind leaves the address unpublished: no client is sent to a leaving agent.
TEST(AgentStopE2E, termBeforeTheListenerHasBound_endsTheAgent) {
    for (const bool hangingControl : {true, false}) {
        SCOPED_TRACE(hangingControl ? "control request pending" : "right after start");
        e2e::FixedNamesLock lock;
        StopRun run;
        ASSERT_TRUE(run.dir.ok());
        ASSERT_TRUE(run.service.Start());
        e2e::SilentListener control;
        ASSERT_TRUE(control.ok());
        run.setup.folder = run.dir.path();
        run.setup.serviceBase = run.service.base();
        run.setup.quickAgent = true;
        run.setup.controlUrl = hangingControl ? control.url() : run.service.base() + "/control";
        run.setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        e2e::ClearBlock(e2e::kHeartbeatBlockName);
        ASSERT_TRUE(run.agent.Start(run.setup));
        // The first heartbeat is written once the agent answers stop signals.
        ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::ReadBlock(e2e::kHeartbeatBlockName).empty(); }, 20s));
        if (hangingControl) {
            ASSERT_TRUE(e2e::WaitFor([&] { return control.pending(); }, 20s)) << "no control request came";
        }
        ASSERT_TRUE(run.agent.Signal(SIGTERM));
        ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(20s));
        const std::string published = e2e::ReadBlock(e2e::kPullAddressBlockName);
        if (hangingControl) {
            EXPECT_EQ(published, "") << e2e::ReadFile(run.setup.LogPath());
        } else {
            EXPECT_TRUE(published.empty() || AddressFree(published));
        }
    }
}

// A SIGTERM while the crash-report endpoint holds a client's report unanswered (its upload may
// take 30 s): the stop waits for it no longer than its drain time and ends within 30 s.
TEST(AgentStopE2E, termWhileACrashReportIsHeld_endsWithinThirtySeconds) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.service.SetMinidumpAnswer(200, 300000));
    const std::string dumpSource = run.dir.path() + "/client.dmp";
    e2e::WriteFile(dumpSource, std::string("MDMP\0client", 11));
    const nlohmann::json request = {{"appname", "heldApp"},
                                    {"time", "20240102-030405"},
                                    {"type", "EXE"},
                                    {"filepath", dumpSource},
                                    {"sentrykey", "k"},
                                    {"sentryurl", run.service.base() + "/api/5/minidump/"}};
    ASSERT_TRUE(run.client.Connect(run.address));
    ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, request.dump()));
    ASSERT_TRUE(e2e::WaitFor([&] { return run.service.MinidumpsHeld() == 1; }, 60s))
        << e2e::ReadFile(run.setup.LogPath());

    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(30s));
    ASSERT_TRUE(run.service.SetMinidumpAnswer(200, 0));
}

// The last client leaves with a crash report in the mailbox, and the crash-report endpoint holds
// the post. Meanwhile the leaving agent no longer advertises itself: its listener address is
// free for a new agent and its heartbeat stays as it was. The report is still posted.
TEST(AgentStopE2E, leavingAgent_releasesItsAddressAndHeartbeatBeforeItsLastReport) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    // Held until the test releases it.
    ASSERT_TRUE(run.service.SetMinidumpAnswer(200, 300000));

    const std::string dumpSource = run.dir.path() + "/client.dmp";
    e2e::WriteFile(dumpSource, std::string("MDMP\0client", 11));
    const nlohmann::json request = {{"appname", "leaveApp"},
                                    {"time", "20240102-030405"},
                                    {"type", "EXE"},
                                    {"filepath", dumpSource},
                                    {"sentrykey", "k"},
                                    {"sentryurl", run.service.base() + "/api/5/minidump/"}};
    {
        e2e::PushClient client;
        ASSERT_TRUE(client.Connect(run.address));
        ASSERT_TRUE(client.Send(e2e::MarkerMessage("before-leaving")));
        ASSERT_TRUE(e2e::WaitFor([&] { return run.service.Uploads().accepted.count("before-leaving") == 1; }, 30s));
        ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, request.dump()));
    }  // and leaves at once

    ASSERT_TRUE(e2e::WaitFor([&] { return run.service.MinidumpsHeld() == 1; }, 60s))
        << e2e::ReadFile(run.setup.LogPath());
    // The report is held: the agent is still running, but no longer listening.
    ASSERT_TRUE(e2e::WaitFor([&] { return AddressFree(run.address); }, 30s))
        << "the leaving agent still holds " << run.address;
    EXPECT_TRUE(run.agent.Running());
    EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), run.address);
    // Two heartbeat periods of the test agent pass without a new heartbeat.
    const std::string heartbeat = e2e::ReadBlock(e2e::kHeartbeatBlockName);
    EXPECT_FALSE(e2e::WaitFor([&] { return e2e::ReadBlock(e2e::kHeartbeatBlockName) != heartbeat; }, 5s))
        << "the leaving agent still refreshes its heartbeat";
    EXPECT_EQ(run.service.MinidumpsHeld(), 1);

    ASSERT_TRUE(run.service.SetMinidumpAnswer(200, 0));
    ASSERT_TRUE(run.agent.Wait(60s)) << "the agent did not end";
    EXPECT_EQ(run.agent.exitCode(), 0) << e2e::ReadFile(run.setup.OutputPath());
    const auto posts = run.service.Minidumps();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_GE(posts[0].parts.size(), 1u);
    EXPECT_EQ(posts[0].parts[0].name, "upload_file_minidump");
    EXPECT_EQ(posts[0].parts[0].content, std::string("MDMP\0client", 11));
}

}  // namespace
