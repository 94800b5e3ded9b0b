#include "baselib/zmq/zmqmonitor.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "baselib/log/log4chelper.h"

namespace {

// Closes a message on every path out of read_msg.
class ScopedMsg {
public:
    ScopedMsg() { zmq_msg_init(&m_msg); }
    ~ScopedMsg() { zmq_msg_close(&m_msg); }
    ScopedMsg(const ScopedMsg&) = delete;
    ScopedMsg& operator=(const ScopedMsg&) = delete;
    zmq_msg_t* get() { return &m_msg; }

private:
    zmq_msg_t m_msg;
};

// Bounds the work of one turn, so a flood of events can never starve the heartbeat tick.
const int kMaxEventsPerTurn = 10000;

// Runs one callback step. A failing callback must not end the monitor: the client count and
// the heartbeat would freeze for the rest of the run, so the failure is logged and the loop
// goes on.
template <typename Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        LOG4CHELPER_SENTRY_LOG(FATAL, std::string("zmq monitort exception :") + e.what());
    } catch (...) {
        LOG4CHELPER_SENTRY_LOG(FATAL, std::string("zmq monitort exception :unknown exception"));
    }
}

}  // namespace

ZmqMonitor::ZmqMonitor(const ZmqTimings& timings) : m_timings(timings) {}

void ZmqMonitor::deliverEvent(uint16_t event) {
    if (on_event) {
        on_event(event);
    }
}

int ZmqMonitor::read_msg(void* socket) {
    ScopedMsg first;
    ScopedMsg second;

    // Two frames: the event (with more to follow), then the endpoint (the last).
    std::string failure;
    if (zmq_msg_recv(first.get(), socket, ZMQ_DONTWAIT) == -1) {
        const int err = zmq_errno();
        if (err == EAGAIN) {
            return 1;
        }
        failure = "zmq monitor msg recv error " + std::to_string(err);
    } else if (!zmq_msg_more(first.get())) {
        failure = "zmq monitor msg more error " + std::to_string(zmq_errno());
    } else if (zmq_msg_recv(second.get(), socket, ZMQ_DONTWAIT) == -1) {
        const int err = zmq_errno();
        if (err == EAGAIN) {
            return 1;
        }
        failure = "zmq monitor msg recv error" + std::to_string(err);
    } else if (zmq_msg_more(second.get())) {
        failure = "zmq monitor msg more error " + std::to_string(zmq_errno());
    }
    if (!failure.empty()) {
        LOG4CHELPER_SENTRY_LOG(FATAL, failure);
        LOG4CHELPER_FILE_LOG(ERROR, failure);
        return -1;
    }
    // The library always sends the 16-bit number and a 32-bit value; never read past a
    // shorter frame.
    if (zmq_msg_size(first.get()) < sizeof(uint16_t)) {
        return -1;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(zmq_msg_data(first.get()));
    const uint16_t event = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));  // little-endian
    deliverEvent(event);
    return 0;
}

void ZmqMonitor::monitor(void* context, const char* address) {
    void* pair = zmq_socket(context, ZMQ_PAIR);
    if (pair == nullptr || zmq_connect(pair, address) != 0) {
        const std::string text = "zmq monitor connect error " + std::to_string(zmq_errno());
        LOG4CHELPER_SENTRY_LOG(FATAL, text);
        LOG4CHELPER_FILE_LOG(ERROR, text);
        if (pair != nullptr) {
            zmq_close(pair);
        }
        return;
    }

    int turn = 0;
    while (keepWatching()) {
        // Work off everything pending: one event per turn lets the queue grow without bound
        // under client churn and stalls the intake.
        guarded([&] {
            for (int i = 0; i < kMaxEventsPerTurn && keepWatching(); ++i) {
                if (read_msg(pair) != 0) {
                    break;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(m_timings.turnMs));
        if (turn == m_timings.turnsPerTick) {
            turn = 0;
            guarded([&] {
                if (on_tick) {
                    on_tick();
                }
            });
        }
        turn += 1;
    }

    zmq_disconnect(pair, address);
    zmq_close(pair);
    guarded([&] { deliverEvent(kZmqEventMonitorStopped); });
}
