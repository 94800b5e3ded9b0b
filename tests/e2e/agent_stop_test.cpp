// How the agent stops, end to end: asked by an operator (SIGTERM from a service manager, SIGINT
// from Ctrl-C, a terminal's hang-up, ...) while records are still queued, what the signals that
// ask for nothing do, and how it stops on its own when its last client has left while a crash
// report is still being posted.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.h>

#include "support/agentrunner.h"
#include "support/smalldisk.h"
#include "support/storelock.h"
#include "trevassel/localstore.h"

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
    // The agent's log is written when its buffer fills or the log is closed, not line by line:
    // what the agent logs last is in the file only when it closed its log on the way out.
    bool bufferedLog = false;

    // The test agent against the stand-in, its address published.
    void Start() {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(service.Start());
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.quickAgent = true;
        setup.Write();
        if (bufferedLog) {
            const std::string properties = dir.path() + "/log4cplus.properties";
            std::string text = e2e::ReadFile(properties);
            const std::string flush = "ImmediateFlush=true";
            const std::size_t at = text.find(flush);
            ASSERT_NE(at, std::string::npos) << text;
            e2e::WriteFile(properties, text.replace(at, flush.size(), "ImmediateFlush=false"));
        }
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

    // The log service refuses every upload, so the 30 records sent (SendMarkers, into
    // *markers) are all stored.
    void StoreMarkers(const std::string& prefix, std::vector<std::string>* markers) {
        ASSERT_TRUE(service.SetMode("refuse"));
        *markers = SendMarkers(prefix);
        ASSERT_TRUE(e2e::WaitFor([&] { return e2e::Total(e2e::StoredMarkers(setup.store)) == 30; }, 60s))
            << e2e::ReadFile(setup.LogPath());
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

    // Proof that the agent has taken in every record sent so far, and that its listener is done
    // with the store: storable records ("sentinel-N") sent behind them in bursts until the last
    // one sent is stored. Set controlExtra "queue_size" to one below the number of records the
    // test queued before: the upload queue then has one place left, which the first sentinel of
    // a burst takes, so the listener stores the others at once, and it takes messages in order.
    // A post that ends frees a place, which a later sentinel may take: another burst is sent
    // then. A stop loses the messages still on their way, which the agent never accepted; the
    // tests that count what it accepted send their signal only after this. The sentinels sent,
    // all of them accepted.
    std::vector<std::string> ConfirmAccepted() {
        std::vector<std::string> sentinels;
        auto sendBurst = [&](int count) {
            for (int i = 0; i < count; ++i) {
                sentinels.push_back("sentinel-" + std::to_string(sentinels.size()));
                EXPECT_TRUE(client.Send(
                    e2e::ClientMessage({"2", "e2eApp", "marker", sentinels.back(), "spare", "1700000000000"})));
            }
        };
        sendBurst(10);
        for (int round = 0; round < 24; ++round) {
            if (e2e::WaitFor([&] { return e2e::StoredMarkers(setup.store).count(sentinels.back()) > 0; }, 5s)) {
                return sentinels;
            }
            sendBurst(3);
        }
        ADD_FAILURE() << "the last sentinel was never stored\n" << e2e::ReadFile(setup.LogPath());
        return sentinels;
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
// library's reserved two, a broken pipe, a file-size limit) reach a running agent in bursts: it
// takes no notice, goes on collecting and stops only when asked.
TEST(AgentStopE2E, straySignals_areIgnored) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.client.Connect(run.address));
    std::vector<int> stray = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL,
                              SIGSTKFLT, SIGSYS, SIGPIPE, SIGXFSZ, 32, 33};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) stray.push_back(sig);
    // In bursts: a signal that arrives while another one's handler runs (on a thread's small
    // alternate stack, for the C library's own) must not pile up frames there.
    for (int burst = 0; burst < 5; ++burst) {
        for (const int sig : stray) ASSERT_TRUE(run.agent.Signal(sig)) << sig;
    }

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
    std::vector<std::string> markers;
    ASSERT_NO_FATAL_FAILURE(run.StoreMarkers("stored-", &markers));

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
// take 30 s) and a second report waits behind it: the stop waits for them no longer than its
// drain time and ends within 30 s with exit 0, the job still running. Before it leaves it logs
// each report it abandons: the one under way by its folder, where its dump stays, and the one
// never started by its request, key masked (its dump was never moved). Those lines are the last
// of the log, and are in the file although the log is buffered.
TEST(AgentStopE2E, termWhileACrashReportIsHeld_endsWithinThirtySecondsNamingEachReportLeft) {
    e2e::FixedNamesLock lock;
    StopRun run;
    run.bufferedLog = true;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.service.SetMinidumpAnswer(200, 300000));
    const std::string dumpBytes("MDMP\0client", 11);
    const std::string heldSource = run.dir.path() + "/client.dmp";
    const std::string queuedSource = run.dir.path() + "/queued.dmp";
    e2e::WriteFile(heldSource, dumpBytes);
    e2e::WriteFile(queuedSource, dumpBytes);
    const auto request = [&](const std::string& time, const std::string& source, const std::string& key) {
        return nlohmann::json{{"appname", "heldApp"}, {"time", time},      {"type", "EXE"},
                              {"filepath", source},   {"sentrykey", key}, {"sentryurl", run.service.base() + "/api/5/minidump/"}};
    };
    ASSERT_TRUE(run.client.Connect(run.address));
    ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, request("20240102-030405", heldSource, "k").dump()));
    ASSERT_TRUE(e2e::WaitFor([&] { return run.service.MinidumpsHeld() == 1; }, 60s));
    ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, request("queued", queuedSource, "queued-secret").dump()));
    // Taken out of the mailbox and queued behind the held one.
    ASSERT_TRUE(e2e::WaitFor([] { return e2e::ReadBlock(e2e::kDumpMailboxBlockName).empty(); }, 30s));

    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(30s));
    ASSERT_TRUE(run.service.SetMinidumpAnswer(200, 0));

    const std::string log = e2e::ReadFile(run.setup.LogPath());
    const std::string folder = run.dir.path() + "/dump/heldApp/20240102-030405";
    const std::string heldLine = "WARN crash report abandoned at exit, not sent; its dump stays in " + folder;
    EXPECT_EQ(e2e::LineWith(log, "crash report abandoned"), heldLine) << log;
    EXPECT_EQ(e2e::ReadFile(folder + "/client.dmp"), dumpBytes);
    const std::string queuedLine = e2e::LineWith(log, "crash request abandoned");
    EXPECT_EQ(queuedLine.rfind("WARN crash request abandoned at exit, not served: {", 0), 0u) << log;
    EXPECT_NE(queuedLine.find(R"("time":"queued")"), std::string::npos) << queuedLine;
    EXPECT_NE(queuedLine.find(R"("sentrykey":"***")"), std::string::npos) << queuedLine;
    EXPECT_EQ(log.find("queued-secret"), std::string::npos) << log;
    EXPECT_EQ(e2e::ReadFile(queuedSource), dumpBytes) << "the request behind the held one was started";
    EXPECT_FALSE(std::filesystem::exists(run.dir.path() + "/dump/heldApp/queued"));
    // Nothing after them: the log was closed on the way out, its buffer written.
    const std::string tail = heldLine + "\n" + queuedLine + "\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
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

namespace {

using testutil::StoreLock;

// Records whose type may not be stored, behind a log service that accepts and never answers,
// and one SIGTERM: each is posted while there is time, each post fails, and every record ends
// in a count of the stop's loss lines - those whose post failed as well as those never tried.
TEST(AgentStopE2E, oneTerm_countsEveryRecordThatCannotBeStoredAndWasNotAnswered) {
    e2e::FixedNamesLock lock;
    StopRun run;
    // The log address takes connections and never answers.
    e2e::SilentListener logService;
    ASSERT_TRUE(logService.ok());
    const std::string silentBase = logService.url().substr(0, logService.url().rfind('/'));
    run.setup.controlExtra = {
        {"addrs", {{"log_addr", silentBase + "/do?c=1002&v=3.1"}}},
        {"queue_size", 59},
        {"rules", {{{"logtype", "sarvetic_err_log"}, {"storage", 0}, {"send_time", {"00:00-23:59"}}}}}};
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> markers = run.SendMarkers("unanswered-", 60);
    ASSERT_TRUE(e2e::WaitFor([&] { return logService.pending(); }, 60s));
    run.ConfirmAccepted();
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(90s));

    const std::string log = e2e::ReadFile(run.setup.LogPath());
    const auto stored = e2e::StoredMarkers(run.setup.store);
    for (const std::string& m : markers) EXPECT_EQ(stored.count(m), 0u) << m;
    EXPECT_EQ(e2e::LostCount(log, "that cannot be stored (their type is not stored)"), static_cast<int>(markers.size()))
        << log;
    EXPECT_GT(e2e::LostCount(log, "failed to upload"), 0) << log;
}

// Another connection holds the store's write lock from the signal on, and 60 records wait
// behind a log service answering in 4 s. The stop may not wait for the lock once per record:
// it ends within a minute, and each record is uploaded, stored or counted as lost to the lock.
TEST(AgentStopE2E, lockedStore_stopEndsWithinAMinuteAndAccountsForEveryRecord) {
    e2e::FixedNamesLock lock;
    StopRun run;
    // Only the test's records: no machine statistics record joins them at the stop.
    run.setup.controlExtra = {{"queue_size", 59},
                              {"rules", {{{"logtype", "sarvetic_comm_stat_log"}, {"is_collect", 0}}}}};
    ASSERT_NO_FATAL_FAILURE(run.Start());
    std::vector<std::string> markers = run.QueueBehindSlowService("locked-", 60, 4000);
    for (const std::string& sentinel : run.ConfirmAccepted()) markers.push_back(sentinel);
    StoreLock storeLock(run.setup.store);
    ASSERT_TRUE(storeLock.held());
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_TRUE(run.agent.Wait(60s)) << "the agent did not end within 60 s of SIGTERM\n"
                                     << e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(run.agent.exitCode(), 0);
    run.client.Close();
    storeLock.Release();

    const std::string log = e2e::ReadFile(run.setup.LogPath());
    const auto uploaded = run.service.Uploads().accepted;
    const auto stored = e2e::StoredMarkers(run.setup.store);
    int both = 0;
    for (const std::string& m : markers) both += uploaded.count(m) && stored.count(m);
    EXPECT_EQ(both, 0);
    const int lostToLock = e2e::LostCount(log, "could not be written to the store (database is locked)");
    EXPECT_GT(lostToLock, 0) << log;
    EXPECT_EQ(static_cast<int>(uploaded.size()) + e2e::Total(stored) + lostToLock, static_cast<int>(markers.size()))
        << log;
    EXPECT_EQ(e2e::LostCount(log), lostToLock) << log;
}

// The store's disk is full when the stop stores what it did not send: the count of what could
// not be written is in the loss line, under its real cause.
TEST(AgentStopE2E, fullStoreAtStop_countsWhatItCouldNotWrite) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_TRUE(run.dir.ok());
    e2e::SmallDisk disk(run.dir.path() + "/disk", "512k");
    if (!disk.mounted()) GTEST_SKIP() << e2e::kMountRefused;
    run.setup.store = run.dir.path() + "/disk/store.db";
    run.setup.controlExtra = {{"rules", {{{"logtype", "sarvetic_comm_stat_log"}, {"is_collect", 0}}}}};
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> markers = run.QueueBehindSlowService("full-", 200, 1000);
    ASSERT_TRUE(disk.Fill());
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectStopNoticed(30s));
    ASSERT_TRUE(run.agent.Signal(SIGINT));
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(60s));

    const std::string log = e2e::ReadFile(run.setup.LogPath());
    disk.Free();
    const auto uploaded = run.service.Uploads().accepted;
    const auto stored = e2e::StoredMarkers(run.setup.store);
    const int lostToDisk = e2e::LostCount(log, "could not be written to the store (database or disk is full)");
    EXPECT_GT(lostToDisk, 0) << log;
    EXPECT_EQ(static_cast<int>(uploaded.size()) + e2e::Total(stored) + lostToDisk, static_cast<int>(markers.size()))
        << log;
    EXPECT_EQ(log.find("SQL logic error"), std::string::npos) << log;
}

// A stop while the re-upload run's deletion of the rows it delivered waits on a write lock
// that another connection holds for 7 s: the deletion fails, and the stop deletes them before
// the store closes, so the next start does not send them a second time.
TEST(AgentStopE2E, termWhileTheStoreIsLocked_leavesNoDeliveredRowStored) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start());
    std::vector<std::string> markers;
    ASSERT_NO_FATAL_FAILURE(run.StoreMarkers("redelivered-", &markers));

    StoreLock storeLock(run.setup.store);
    ASSERT_TRUE(storeLock.held());
    ASSERT_TRUE(run.service.SetMode("ok"));
    // The run has delivered its whole batch of 20 and waits to delete them; a stop now cuts no
    // post short (a post given up mid-way may have arrived, and its row rightly stays).
    ASSERT_TRUE(e2e::WaitFor([&] { return run.service.Uploads().accepted.size() >= 20; }, 60s))
        << e2e::ReadFile(run.setup.LogPath());
    const e2e::Clock::time_point firstDelivered = e2e::Clock::now();
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    // The agent's deletion gives up after its 5-s wait while the lock is still held.
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.LogPath()).find("delivered but not deleted") != std::string::npos; },
        30s))
        << e2e::ReadFile(run.setup.LogPath());
    e2e::WaitFor([&] { return e2e::Clock::now() - firstDelivered >= 7s; }, 10s);
    storeLock.Release();
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(60s));

    const auto uploaded = run.service.Uploads().accepted;
    const auto stored = e2e::StoredMarkers(run.setup.store);
    for (const std::string& m : markers) {
        EXPECT_FALSE(uploaded.count(m) && stored.count(m)) << m << " was delivered and is still stored";
        EXPECT_TRUE(uploaded.count(m) || stored.count(m)) << m << " is lost";
    }
}

// A failed upload's record waits for the store's write lock, which another program holds, as
// the agent is asked to stop: the record is kept for the stop's last transaction and written
// once the lock is gone, not lost (nor counted) because its wait straddled the leave.
TEST(AgentStopE2E, recordWaitingForALockAtTheStop_isKeptAndStored) {
    e2e::FixedNamesLock lock;
    StopRun run;
    run.setup.controlExtra = {{"rules", {{{"logtype", "sarvetic_comm_stat_log"}, {"is_collect", 0}}}}};
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(run.service.SetMode("500"));
    StoreLock storeLock(run.setup.store);
    ASSERT_TRUE(storeLock.held());
    const std::vector<std::string> markers = run.SendMarkers("straddling-", 1);
    // The upload failed and its record waits for the store.
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.LogPath()).find("save local sqlite3") != std::string::npos; }, 30s))
        << e2e::ReadFile(run.setup.LogPath());
    const e2e::Clock::time_point waiting = e2e::Clock::now();
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(run.ExpectStopNoticed(5s));
    // Held past the store's own 5-s wait for a lock, well inside the stop's bound.
    e2e::WaitFor([&] { return e2e::Clock::now() - waiting >= 6s; }, 10s);
    storeLock.Release();
    ASSERT_NO_FATAL_FAILURE(run.ExpectEndWithExitZero(60s));

    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(e2e::StoredMarkers(run.setup.store).count(markers[0]), 1u) << log;
    EXPECT_EQ(e2e::LostCount(log), 0) << log;
}

// The store in rollback mode (another program read it as the agent started, so it could not
// switch to its write-ahead log) and another program's exclusive lock: the main thread's
// re-upload run waits on it. A SIGTERM then is noticed within about a second, and the stop's
// bounds count from the signal: its last store write gives up 55 s after it, and the agent
// ends within the minute, counting the record it could not write.
TEST(AgentStopE2E, termWhileTheMainThreadWaitsOnALockedStore_noticedAtOnceEndsWithinAMinute) {
    e2e::FixedNamesLock lock;
    StopRun run;
    ASSERT_TRUE(run.dir.ok());
    run.setup.controlExtra = {{"rules", {{{"logtype", "sarvetic_comm_stat_log"}, {"is_collect", 0}}}}};
    run.setup.store = run.dir.path() + "/store.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(run.setup.store.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kCreateRedoLogTableSql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto reader = std::make_unique<StoreLock>(run.setup.store, "BEGIN; SELECT count(*) FROM redo_log;");
    ASSERT_TRUE(reader->held());
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.LogPath()).find("store settings not applied") != std::string::npos; }, 30s))
        << e2e::ReadFile(run.setup.LogPath());
    reader.reset();
    ASSERT_TRUE(run.client.Connect(run.address));
    ASSERT_TRUE(run.service.SetMode("refuse"));

    StoreLock storeLock(run.setup.store, "BEGIN EXCLUSIVE");
    ASSERT_TRUE(storeLock.held());
    // A re-upload run's count gave up after its wait; its select waits now.
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.LogPath()).find("query log error database is locked") != std::string::npos; },
        60s))
        << e2e::ReadFile(run.setup.LogPath());
    // And a record that failed to upload waits for the store too.
    ASSERT_TRUE(run.client.Send(e2e::MarkerMessage("locked-out")));
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.LogPath()).find("save local sqlite3") != std::string::npos; }, 3s))
        << e2e::ReadFile(run.setup.LogPath());
    const e2e::Clock::time_point signalled = e2e::Clock::now();
    ASSERT_TRUE(run.agent.Signal(SIGTERM));
    EXPECT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.LogPath()).find("stop signal") != std::string::npos; }, 3s))
        << "the stop was not noticed within 3 s\n" << e2e::ReadFile(run.setup.LogPath());
    ASSERT_TRUE(run.agent.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(signalled + 60s - e2e::Clock::now())))
        << "the agent did not end within 60 s of SIGTERM\n" << e2e::ReadFile(run.setup.LogPath());
    std::cout << "the agent ended " << e2e::SecondsSince(signalled) << " s after SIGTERM\n";
    EXPECT_EQ(run.agent.exitCode(), 0);
    run.client.Close();
    storeLock.Release();

    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(e2e::LostCount(log, "could not be written to the store (database is locked)"), 1) << log;
    EXPECT_EQ(e2e::StoredMarkers(run.setup.store).count("locked-out"), 0u);
}

}  // namespace
