#include "baselib/zmq/zmqlistener.h"

#include <zmq.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <regex>

#include "baselib/log/log4chelper.h"
#include "trevassel/sharedmemory.h"

const char* const kPullAddressBlock = "sarvetic.vant.drusk.zmq.pull.address";
const char* const kMonitorAddress = "inproc://monitor.pull";
const char* const kPullAddressPattern = "(tcp://127\\.0\\.0\\.1):([0-9]+)";

namespace {

const char* const kEndpointPrefix = "tcp://127.0.0.1:";
const char* const kAnyPortEndpoint = "tcp://127.0.0.1:0";
const int kMonitorEventMask = 0xffff;
const size_t kLastEndpointBytes = 128;

std::string ErrnoText() {
    return std::to_string(zmq_errno());
}

void LogWorkException(const std::string& what) {
    Log4CHelper::error("zmq work exception ******************************");
    LOG4CHELPER_SENTRY_LOG(FATAL, "zmq work exception:" + what);
}

}  // namespace

ZmqListener::ZmqListener(uint16_t port, const ZmqTimings& timings, const std::string& addressBlock)
    : ZmqMonitor(timings), endpoint(kEndpointPrefix + std::to_string(port)), m_addressBlock(addressBlock) {}

ZmqListener::~ZmqListener() {
    stop();
}

void ZmqListener::start() {
    if (work_thread) {
        return;  // one work thread per listener
    }
    work_thread = std::make_unique<std::thread>(&ZmqListener::work, this);
}

bool ZmqListener::IsReusableAddress(const std::string& address) {
    static const std::regex pattern(kPullAddressPattern, std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(address, match, pattern)) {
        return false;
    }
    // Only a port the bind lands on exactly: "0" would bind a random port and a leading zero or
    // an out-of-range number would not be the address the block names.
    const std::string port = match[2].str();
    if (port.size() > 5 || port[0] == '0') {
        return false;
    }
    const long value = std::stol(port);
    return value >= 1 && value <= 65535;
}

void ZmqListener::work() {
    pull_socket = zmq_socket(context, ZMQ_PULL);
    if (zmq_socket_monitor(pull_socket, kMonitorAddress, kMonitorEventMask) != 0) {
        LOG4CHELPER_REPORT("zmq monitor error ret code :" + ErrnoText());
        return;
    }
    try {
        monitor_thread = std::make_unique<std::thread>(&ZmqMonitor::monitor, this, context, kMonitorAddress);
        if (!bindAndPublish()) {
            return;
        }
        receiveLoop();
    } catch (const std::exception& e) {
        zmq_unbind(pull_socket, endpoint.c_str());
        zmq_close(pull_socket);
        pull_socket = nullptr;
        LogWorkException(e.what());
    }
}

bool ZmqListener::bindAndPublish() {
    CreateSharedMemory(m_addressBlock, kPullAddressBlockSize);
    std::string previous;
    if (ReadSharedMemory(m_addressBlock, &previous) != 0) {
        previous.clear();
    }

    if (!previous.empty() && IsReusableAddress(previous) && zmq_bind(pull_socket, previous.c_str()) == 0) {
        LOG4CHELPER_FILE_LOG(INFO, "restar sucess : " + previous);
        endpoint = previous;
        return true;
    }

    if (zmq_bind(pull_socket, endpoint.c_str()) != 0) {
        const std::string err = ErrnoText();
        LOG4CHELPER_FILE_LOG(ERROR, "zmq bind " + endpoint + "  error ret code : " + err);
        LOG4CHELPER_SENTRY_LOG(FATAL, "zmq bind " + endpoint + " error ret code :" + err);
        if (zmq_bind(pull_socket, kAnyPortEndpoint) != 0) {
            LOG4CHELPER_REPORT("zmq bind error ret code :" + ErrnoText());
            return false;
        }
    }

    char bound[kLastEndpointBytes] = {0};
    size_t length = sizeof(bound);
    if (zmq_getsockopt(pull_socket, ZMQ_LAST_ENDPOINT, bound, &length) == 0) {
        const std::string address(bound, strnlen(bound, sizeof(bound)));
        LOG4CHELPER_FILE_LOG(INFO, "zmq bind port :" + address);
        if (!may_publish || may_publish()) {
            WriteSharedMemory(m_addressBlock, address);
        } else {
            LOG4CHELPER_FILE_LOG(INFO, "stop requested: the bound address is not published");
        }
        endpoint = address;
    } else {
        LOG4CHELPER_FILE_LOG(ERROR, "get zmq bind info error :" + ErrnoText());
    }
    return true;
}

void ZmqListener::receiveLoop() {
    zmq_pollitem_t item;
    std::memset(&item, 0, sizeof(item));
    item.socket = pull_socket;
    item.events = ZMQ_POLLIN;
    while (running.load()) {
        item.revents = 0;
        // Waiting in the poll rather than sleeping after an empty poll: an idle turn still lasts
        // at most turnMs, but a frame is taken as soon as it arrives.
        const int rc = zmq_poll(&item, 1, m_timings.turnMs);
        if (rc < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            LOG4CHELPER_SENTRY_LOG(FATAL, "zmq pull poll error " + ErrnoText());
            return;
        }
        if (rc > 0 && item.revents == ZMQ_POLLIN) {
            receiveWaiting();
        }
    }
}

void ZmqListener::receiveWaiting() {
    // Once the poll has reported input, every frame already waiting is taken without a poll
    // (a system call) per frame; still one frame at a time, in arrival order.
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    while (running.load()) {
        // Nothing more waiting (EAGAIN) ends the batch; any other failure shows at the next
        // poll. A failed receive leaves the message empty, and an empty frame is dropped.
        if (zmq_msg_recv(&frame, pull_socket, ZMQ_DONTWAIT) < 0) {
            break;
        }
        deliverFrame(&frame);
    }
    zmq_msg_close(&frame);
}

void ZmqListener::deliverFrame(void* frame) {
    zmq_msg_t* msg = static_cast<zmq_msg_t*>(frame);
    const size_t size = zmq_msg_size(msg);
    if (size == 0) {
        return;
    }
    // One bad message must not end the receive thread: clients would stay connected to an
    // agent that silently drops everything.
    try {
        if (size > static_cast<size_t>(INT_MAX)) {
            LOG4CHELPER_FILE_LOG(ERROR, "zmq pull frame too large, dropped: " + std::to_string(size));
            return;
        }
        // The usual short message goes into the copy buffer kept for the next frame; only a
        // long one gets an allocation of its own, freed after the callback.
        std::unique_ptr<char[]> own;
        char* copy = nullptr;
        if (size < kKeptCopyBytes) {
            if (!m_copy) m_copy.reset(new char[kKeptCopyBytes]);
            copy = m_copy.get();
        } else {
            own.reset(new char[size + 1]);
            copy = own.get();
        }
        std::memcpy(copy, zmq_msg_data(msg), size);
        copy[size] = '\0';
        int length = static_cast<int>(size);
        if (on_message) {
            on_message(copy, length);
        }
    } catch (const std::exception& e) {
        LogWorkException(e.what());
    } catch (...) {
        LogWorkException("unknown exception");
    }
}

void ZmqListener::stop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    monitor_running.store(false);
    running.store(false);
    if (work_thread && work_thread->joinable()) {
        work_thread->join();
    }
    work_thread.reset();
    // The work thread may have been binding when the flags were cleared (a stop right after
    // start): the monitor is still reading then, so the bind's event reaches it and the join
    // above returns. The monitoring ends before unbind and close, so neither sends an event
    // that nobody would read any more; only then may the monitor leave.
    if (pull_socket != nullptr) {
        zmq_socket_monitor(pull_socket, nullptr, 0);
        zmq_unbind(pull_socket, endpoint.c_str());
        zmq_close(pull_socket);
        pull_socket = nullptr;
    }
    watchedSocketDone();
    if (monitor_thread && monitor_thread->joinable()) {
        monitor_thread->join();
    }
    monitor_thread.reset();
    if (context != nullptr) {
        zmq_ctx_term(context);
        context = nullptr;
    }
}
