// Running an in-process cpp-httplib stand-in server on 127.0.0.1.
#pragma once

#include <chrono>
#include <thread>

#include <httplib.h>

#include "support/testutil.h"

namespace testutil {

// What every stand-in needs: TCP_NODELAY (a reused connection otherwise stalls 40 ms a request
// on delayed ACKs) and an answer to "Expect: 100-continue".
inline void PrepareServer(httplib::Server& server) {
    server.set_tcp_nodelay(true);
    server.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) { return 100; });
}

// Binds `server` to an ephemeral port on 127.0.0.1 and serves it on `thread`; returns the port
// (-1 when binding failed) once the server runs, or after 10 s.
inline int StartServer(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    WaitFor([&server] { return server.is_running(); }, std::chrono::seconds(10));
    return port;
}

// Stops a server started by StartServer and waits for its thread.
inline void StopServer(httplib::Server& server, std::thread& thread) {
    server.stop();
    if (thread.joinable()) {
        thread.join();
    }
}

}  // namespace testutil
