// The message intake with real ZeroMQ PUSH clients: where the PULL socket binds and what it
// publishes, how frames reach the message callback, the connection events and ticks of the
// monitor, and stopping. Each test uses its own address block and free ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baselib/log/log4chelper.h"
#include "baselib/zmq/zmqlistener.h"
#include "support/logcapture.h"
#include "trevassel/agentconfig.h"
#include "trevassel/sharedmemory.h"

namespace {

using namespace std::chrono_literals;

using testutil::CaptureAllLines;
using testutil::CaptureAppender;
using testutil::WaitFor;

void* ClientContext() {
    static void* context = zmq_ctx_new();
    return context;
}

std::string LastEndpoint(void* socket) {
    char buffer[128] = {0};
    size_t length = sizeof(buffer);
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buffer, &length);
    return buffer;
}

uint16_t PortOf(const std::string& address) {
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::string Address(uint16_t port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// A loopback port that was free a moment ago. The socket gets a context of its own, so that
// terminating it waits until the port is really released (closing alone is asynchronous).
uint16_t FreePort() {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PULL);
    zmq_bind(socket, "tcp://127.0.0.1:0");
    const uint16_t port = PortOf(LastEndpoint(socket));
    zmq_close(socket);
    zmq_ctx_term(context);
    return port;
}

// A socket of our own holding a port, to make the listener's configured bind fail.
class PortHolder {
public:
    PortHolder() : m_socket(zmq_socket(ClientContext(), ZMQ_PULL)) {
        zmq_bind(m_socket, "tcp://127.0.0.1:0");
        port = PortOf(LastEndpoint(m_socket));
    }
    ~PortHolder() { zmq_close(m_socket); }
    uint16_t port = 0;

private:
    void* m_socket;
};

bool CanBind(uint16_t port) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PULL);
    const bool ok = zmq_bind(socket, Address(port).c_str()) == 0;
    zmq_close(socket);
    zmq_ctx_term(context);
    return ok;
}

class PushClient {
public:
    explicit PushClient(const std::string& address) : m_socket(zmq_socket(ClientContext(), ZMQ_PUSH)) {
        int linger = 2000;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_connect(m_socket, address.c_str());
    }
    ~PushClient() { Close(); }
    void Send(const std::string& frame) { zmq_send(m_socket, frame.data(), frame.size(), 0); }
    void Close() {
        if (m_socket != nullptr) {
            zmq_close(m_socket);
            m_socket = nullptr;
        }
    }

private:
    void* m_socket;
};

std::string ReadBlock(const std::string& name) {
    std::string text;
    ReadSharedMemory(name, &text);
    return text;
}

class ZmqListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = CaptureAllLines();
        m_log->Clear();
        static int counter = 0;
        m_block = "trvtest." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".pull.address";
        ASSERT_EQ(CreateSharedMemory(m_block, kPullAddressBlockSize), 0);
    }
    void TearDown() override {
        if (m_listener) {
            m_listener->stop();
        }
        std::error_code ignored;
        std::filesystem::remove("/dev/shm/" + m_block, ignored);
    }

    void Start(uint16_t port, ZmqTimings timings = Fast()) {
        m_listener = std::make_unique<ZmqListener>(port, timings, m_block);
        m_listener->on_message = [this](char* data, int& length) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.emplace_back(data, static_cast<size_t>(length));
            m_terminated.push_back(data[length] == '\0');
            if (m_throwOn == m_frames.back()) {
                throw std::runtime_error("boom");
            }
        };
        m_listener->on_event = [this](uint16_t event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
        };
        m_listener->on_tick = [this] { m_ticks += 1; };
        m_listener->may_publish = m_mayPublish;
        m_listener->context = zmq_ctx_new();
        m_listener->start();
    }

    static ZmqTimings Fast() {
        ZmqTimings t;
        t.turnMs = 10;
        t.turnsPerTick = 5;
        return t;
    }

    // The bind step logs its address before it publishes it: waits until the block holds it.
    bool WaitPublished(const std::string& address) {
        return WaitFor([&] { return ReadBlock(m_block) == address; });
    }

    // Waits for the line that ends the bind step and returns the address it names.
    std::string WaitBound() {
        std::string address;
        EXPECT_TRUE(WaitFor([&] {
            for (const std::string& line : m_log->Lines()) {
                for (const std::string prefix : {"file_log INFO zmq bind port :", "file_log INFO restar sucess : "}) {
                    if (line.compare(0, prefix.size(), prefix) == 0) {
                        address = line.substr(prefix.size());
                        return true;
                    }
                }
            }
            return false;
        }));
        return address;
    }

    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<uint16_t> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t CountEvent(uint16_t event) {
        size_t n = 0;
        for (uint16_t e : Events()) {
            n += e == event ? 1 : 0;
        }
        return n;
    }

    // Sends until the listener has taken a frame: a PUSH socket may still be connecting.
    void ExpectDelivers(const std::string& address) {
        PushClient client(address);
        const size_t before = Frames().size();
        client.Send("ping");
        EXPECT_TRUE(WaitFor([&] { return Frames().size() > before; })) << address;
    }

    CaptureAppender* m_log = nullptr;
    std::string m_block;
    std::unique_ptr<ZmqListener> m_listener;
    std::mutex m_mutex;
    std::vector<std::string> m_frames;
    std::vector<bool> m_terminated;
    std::vector<uint16_t> m_events;
    std::atomic<int> m_ticks{0};
    std::string m_throwOn = "\x01never";
    std::function<bool()> m_mayPublish;
};

TEST_F(ZmqListenerTest, Bind_emptyBlockBindsTheConfiguredPortAndPublishesIt) {
    const uint16_t port = FreePort();
    Start(port);
    EXPECT_EQ(WaitBound(), Address(port));
    EXPECT_TRUE(WaitPublished(Address(port))) << ReadBlock(m_block);
    EXPECT_FALSE(m_log->HasPrefix("file_log INFO restar sucess"));
    ExpectDelivers(Address(port));
}

// The owner is leaving (a stop came before the bind): the socket is bound, but no client is
// sent to it; the block keeps what it held.
TEST_F(ZmqListenerTest, Bind_anOwnerThatRefusesThePublishKeepsTheBlockAsItWas) {
    const uint16_t port = FreePort();
    auto asked = std::make_shared<std::atomic<int>>(0);
    m_mayPublish = [asked] {
        *asked += 1;
        return false;
    };
    Start(port);
    EXPECT_EQ(WaitBound(), Address(port));
    EXPECT_TRUE(WaitFor([&] { return m_log->Has("file_log INFO stop requested: the bound address is not published"); }));
    EXPECT_EQ(ReadBlock(m_block), "");
    EXPECT_EQ(asked->load(), 1);
}

TEST_F(ZmqListenerTest, Bind_reusesTheAddressOfThePreviousRunWithoutRewritingIt) {
    const uint16_t previous = FreePort();
    const uint16_t configured = FreePort();
    ASSERT_NE(previous, configured);
    ASSERT_EQ(WriteSharedMemory(m_block, Address(previous)), 0);
    Start(configured);
    EXPECT_EQ(WaitBound(), Address(previous));
    EXPECT_TRUE(m_log->Has("file_log INFO restar sucess : " + Address(previous)));
    EXPECT_FALSE(m_log->HasPrefix("file_log INFO zmq bind port :"));
    EXPECT_EQ(ReadBlock(m_block), Address(previous));
    EXPECT_TRUE(CanBind(configured));  // never tried
    ExpectDelivers(Address(previous));
}

TEST_F(ZmqListenerTest, Bind_unusablePreviousAddressesFallThroughToTheConfiguredPortSilently) {
    const uint16_t spare = FreePort();
    const std::vector<std::string> bad = {
        "tcp://127.0.0.2:" + std::to_string(spare),
        "tcp://127.0.0.1:",
        Address(spare) + " ",
        "tcp://127.0.0.1:99999",
        "tcp://127.0.0.1:65536",
        "tcp://127.0.0.1:0",                              // would bind a random port
        "tcp://127.0.0.1:0" + std::to_string(spare),      // names a different text than it binds
        "tcp://127.0.0.1:" + std::string(40, '9'),
    };
    for (const std::string& previous : bad) {
        SCOPED_TRACE(previous);
        m_log->Clear();
        ASSERT_EQ(WriteSharedMemory(m_block, previous), 0);
        const uint16_t port = FreePort();
        Start(port);
        EXPECT_EQ(WaitBound(), Address(port));
        EXPECT_TRUE(WaitPublished(Address(port))) << ReadBlock(m_block);
        m_listener->stop();
        EXPECT_FALSE(m_log->HasPrefix("file_log INFO restar sucess"));
        for (const std::string& line : m_log->Lines()) {
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        }
    }
}

TEST_F(ZmqListenerTest, Bind_takenConfiguredPortLogsBothLinesAndPublishesTheFreePortBound) {
    PortHolder holder;
    Start(holder.port);
    const std::string bound = WaitBound();
    const std::string taken = Address(holder.port);
    EXPECT_TRUE(m_log->Has("file_log ERROR zmq bind " + taken + "  error ret code : " + std::to_string(EADDRINUSE)));
    EXPECT_TRUE(m_log->Has("sentry_log FATAL zmq bind " + taken + " error ret code :" + std::to_string(EADDRINUSE)));
    ASSERT_FALSE(bound.empty());
    EXPECT_NE(bound, taken);
    EXPECT_EQ(bound.compare(0, 16, "tcp://127.0.0.1:"), 0);
    EXPECT_TRUE(WaitPublished(bound)) << ReadBlock(m_block);
    ExpectDelivers(bound);
}

TEST_F(ZmqListenerTest, Receive_framesArriveInOrderWithTheirLengthAndATerminatingNul) {
    const uint16_t port = FreePort();
    Start(port);
    ASSERT_EQ(WaitBound(), Address(port));
    PushClient client(Address(port));
    client.Send("");
    client.Send(std::string("a\0b", 3));
    for (int i = 0; i < 500; ++i) {
        client.Send("m" + std::to_string(i));
    }
    ASSERT_TRUE(WaitFor([&] { return Frames().size() >= 501; }));
    const std::vector<std::string> frames = Frames();
    ASSERT_EQ(frames.size(), 501u);  // the empty frame produced no call
    EXPECT_EQ(frames[0], std::string("a\0b", 3));
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(frames[static_cast<size_t>(i) + 1], "m" + std::to_string(i));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (bool terminated : m_terminated) {
        EXPECT_TRUE(terminated);
    }
}

TEST_F(ZmqListenerTest, Receive_anExceptionInTheCallbackIsLoggedAndLaterFramesStillArrive) {
    m_throwOn = "bad";
    const uint16_t port = FreePort();
    Start(port);
    ASSERT_EQ(WaitBound(), Address(port));
    PushClient client(Address(port));
    client.Send("bad");
    client.Send("good");
    ASSERT_TRUE(WaitFor([&] { return Frames().size() == 2; }));
    EXPECT_EQ(Frames()[1], "good");
    EXPECT_TRUE(m_log->Has("file_log ERROR zmq work exception ******************************"));
    EXPECT_TRUE(m_log->Has("sentry_log FATAL zmq work exception:boom"));
    EXPECT_TRUE(m_listener->pull_socket != nullptr);
}

TEST_F(ZmqListenerTest, Monitor_reportsConnectionsTicksAndEndsWithTheStoppedEvent) {
    const uint16_t port = FreePort();
    Start(port);
    ASSERT_EQ(WaitBound(), Address(port));
    {
        PushClient client(Address(port));
        client.Send("hello");
        ASSERT_TRUE(WaitFor([&] { return CountEvent(32) == 1; }));
        ASSERT_TRUE(WaitFor([&] { return Frames().size() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return CountEvent(512) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return m_ticks.load() >= 2; }));
    m_listener->stop();
    const std::vector<uint16_t> events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), 1024);
    const int ticks = m_ticks.load();
    std::this_thread::sleep_for(100ms);  // ten turns: no tick after stop
    EXPECT_EQ(m_ticks.load(), ticks);
}

TEST_F(ZmqListenerTest, Monitor_worksOffABurstOfEventsInsteadOfOneEventPerTurn) {
    ZmqTimings slow;
    slow.turnMs = 1000;
    slow.turnsPerTick = 1000;
    const uint16_t port = FreePort();
    Start(port, slow);
    ASSERT_EQ(WaitBound(), Address(port));
    std::vector<std::unique_ptr<PushClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<PushClient>(Address(port)));
        clients.back()->Send("x");
    }
    // Ten accepts and ten handshakes: twenty turns (20 s) when read one per turn.
    EXPECT_TRUE(WaitFor([&] { return CountEvent(32) == 10; }, 6000ms)) << CountEvent(32);
}

TEST_F(ZmqListenerTest, Stop_isSafeToRepeatAndReleasesThePort) {
    const uint16_t port = FreePort();
    Start(port);
    ASSERT_EQ(WaitBound(), Address(port));
    m_listener->stop();
    m_listener->stop();
    EXPECT_EQ(m_listener->pull_socket, nullptr);
    EXPECT_EQ(m_listener->context, nullptr);
    EXPECT_TRUE(CanBind(port));
    m_listener.reset();  // the destructor stops once more

    // Never started: stop only terminates the context.
    ZmqListener idle(FreePort(), Fast(), m_block);
    idle.context = zmq_ctx_new();
    idle.stop();
    idle.stop();
    EXPECT_EQ(idle.context, nullptr);
}

// A stop that comes while the listener thread is still setting up (the agent asked to stop
// during its start-up): whatever the listener and its monitor were doing, stop ends, the port
// is released and the monitor has delivered its last event. Each stop runs on a thread of its
// own so a hang shows as a failure, not as a test that never ends.
TEST_F(ZmqListenerTest, Stop_rightAfterStartEndsAtAnyMomentOfTheSetUp) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint16_t port = FreePort();
        Start(port);
        if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 4)));
        auto done = std::make_shared<std::atomic<bool>>(false);
        ZmqListener* listener = m_listener.get();
        std::thread([listener, done] {
            listener->stop();
            done->store(true);
        }).detach();
        if (!WaitFor([&] { return done->load(); }, 20s)) {
            m_listener.release();  // still in use by the hung stop
            FAIL() << "stop did not end within 20 s";
        }
        EXPECT_TRUE(CanBind(port));
        const std::vector<uint16_t> events = Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), 1024);
        m_listener.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
}

TEST_F(ZmqListenerTest, MonitorSetupFailure_isReportedAndNothingIsBound) {
    const uint16_t port = FreePort();
    m_listener = std::make_unique<ZmqListener>(port, Fast(), m_block);
    m_listener->context = zmq_ctx_new();
    // Another socket already holds the monitor address in this context.
    void* squatter = zmq_socket(m_listener->context, ZMQ_PAIR);
    ASSERT_EQ(zmq_bind(squatter, "inproc://monitor.pull"), 0);
    m_listener->start();
    ASSERT_TRUE(WaitFor([&] { return m_log->HasPrefix("sentry_log FATAL zmq monitor error ret code :"); }));
    // One error number on both records, ERROR on "file_log" first.
    const std::string text = "zmq monitor error ret code :" + std::to_string(EADDRINUSE);
    std::vector<std::string> report;
    for (const std::string& line : m_log->Lines()) {
        if (line.find("zmq monitor error ret code :") != std::string::npos) report.push_back(line);
    }
    EXPECT_EQ(report, (std::vector<std::string>{"file_log ERROR " + text, "sentry_log FATAL " + text}));
    zmq_close(squatter);
    m_listener->stop();
    EXPECT_TRUE(CanBind(port));
    EXPECT_EQ(ReadBlock(m_block), "");
}

TEST(ZmqListenerAddressTest, IsReusableAddress_acceptsOnlyCanonicalLoopbackPorts) {
    EXPECT_TRUE(ZmqListener::IsReusableAddress("tcp://127.0.0.1:40000"));
    EXPECT_TRUE(ZmqListener::IsReusableAddress("tcp://127.0.0.1:1"));
    EXPECT_TRUE(ZmqListener::IsReusableAddress("tcp://127.0.0.1:65535"));
    for (const char* bad : {"", "tcp://127.0.0.1:", "tcp://127.0.0.1:0", "tcp://127.0.0.1:65536",
                            "tcp://127.0.0.1:040000", "tcp://127.0.0.1:40000 ", " tcp://127.0.0.1:40000",
                            "tcp://127.0.0.2:40000", "tcp://127x0.0.1:40000", "tcp://localhost:40000"}) {
        EXPECT_FALSE(ZmqListener::IsReusableAddress(bad)) << bad;
    }
}

}  // namespace
