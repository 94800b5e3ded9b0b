// What the thread-sanitizer runs check and leave alone around libzmq (scripts/sanitizers/
// zmqthreads.c, tsan.supp), run by tests/CMakeLists.txt in thread-sanitizer builds only:
//   zmqsend race    one thread writes a buffer while another hands it to zmq_send: TSan must
//                   report it (libzmq copies the buffer on the sending thread);
//   zmqsend clean   frames of several sizes through libzmq's I/O thread, sent by one thread of
//                   ours and copied out by another the way the agent's listener does: libzmq's
//                   own hand-overs must give no report.
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    void* push = zmq_socket(context, ZMQ_PUSH);

    // Over TCP, so every frame goes through the I/O thread both ways.
    bool Connect() {
        char endpoint[256];
        size_t size = sizeof(endpoint);
        const int wait = 10000;
        return zmq_setsockopt(pull, ZMQ_RCVTIMEO, &wait, sizeof(wait)) == 0 && zmq_bind(pull, "tcp://127.0.0.1:*") == 0 &&
               zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &size) == 0 && zmq_connect(push, endpoint) == 0;
    }
    ~Pair() {
        const int linger = 0;
        zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(push);
        zmq_close(pull);
        zmq_ctx_term(context);
    }
};

int Race(Pair& pair) {
    std::vector<char> frame(64, 'a');
    // A relaxed flag orders nothing for TSan: the write below and the copy inside zmq_send stay
    // unordered however the threads happen to run.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::memset(frame.data(), 'b', frame.size());
        written.store(true, std::memory_order_relaxed);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!written.load(std::memory_order_relaxed) && Clock::now() < deadline) std::this_thread::yield();
    zmq_send(pair.push, frame.data(), frame.size(), 0);
    writer.join();
    char got[64];
    zmq_recv(pair.pull, got, sizeof(got), 0);
    std::puts("zmqsend: no race was reported");
    return 1;
}

int Clean(Pair& pair) {
    // Short frames travel inside the message itself, longer ones in blocks of their own, and
    // the longest are received without a copy, inside the receive buffer of the I/O thread.
    const std::size_t sizes[] = {10, 100, 1000, 5000, 70000};
    constexpr int kFrames = 1000;
    std::thread sender([&] {
        std::string frame;
        for (int i = 0; i < kFrames; ++i) {
            frame.assign(sizes[i % 5], static_cast<char>('a' + i % 26));
            zmq_send(pair.push, frame.data(), frame.size(), 0);
        }
    });
    int received = 0;
    bool intact = true;
    std::thread receiver([&] {
        std::vector<char> copy;
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        for (; received < kFrames; ++received) {
            if (zmq_msg_recv(&msg, pair.pull, 0) < 0) break;
            copy.resize(zmq_msg_size(&msg));
            std::memcpy(copy.data(), zmq_msg_data(&msg), copy.size());
            intact = intact && copy.size() == sizes[received % 5] && copy.front() == 'a' + received % 26;
        }
        zmq_msg_close(&msg);
    });
    sender.join();
    receiver.join();
    if (received != kFrames || !intact) {
        std::printf("zmqsend: %d of %d frames arrived%s\n", received, kFrames, intact ? "" : ", some of them changed");
        return 1;
    }
    std::printf("zmqsend: %d frames, no report\n", received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "race" && mode != "clean") {
        std::fprintf(stderr, "usage: zmqsend race|clean\n");
        return 2;
    }
    Pair pair;
    if (!pair.Connect()) {
        std::fprintf(stderr, "zmqsend: zmq set-up failed: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    return mode == "race" ? Race(pair) : Clean(pair);
}
