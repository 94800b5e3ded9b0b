// A free port on 127.0.0.1 for an agent's listener, for tests, benchmarks and tools.
#pragma once

#include <cstdlib>
#include <cstring>

#include <zmq.h>

// A port nothing listens on right now (0 when none could be found). Another program may take
// it before the caller binds it.
inline int FreeLoopbackPort() {
    void* context = zmq_ctx_new();
    void* probe = zmq_socket(context, ZMQ_PULL);
    int port = 0;
    char endpoint[64] = {0};
    std::size_t length = sizeof endpoint;
    if (zmq_bind(probe, "tcp://127.0.0.1:*") == 0 && zmq_getsockopt(probe, ZMQ_LAST_ENDPOINT, endpoint, &length) == 0) {
        const char* colon = std::strrchr(endpoint, ':');
        if (colon != nullptr) port = std::atoi(colon + 1);
    }
    zmq_close(probe);
    zmq_ctx_term(context);
    return port;
}
