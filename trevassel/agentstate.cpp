/*
 * Gives the agent's shared run flags and figures their storage and starting values.
 */
#include "trevassel/agentstate.h"

std::atomic<bool> g_collecting{true};
std::atomic<int> g_clientCount{0};
std::atomic<bool> g_controlLoaded{false};
std::atomic<int64_t> g_serverTimeOffset{0};
