// Stands in for a private session namespace of named kernel objects ("Local\" names): gives
// the calling process, and every process it starts afterwards, a view of named shared memory
// (/dev/shm) of its own, so fixed block names cannot meet those of other processes.
#pragma once

#include <string>

// Moves the calling process into a private mount namespace and mounts a fresh, empty tmpfs on
// /dev/shm there. Needs the right to create mount namespaces (root or CAP_SYS_ADMIN).
// REQUIRES: the process has a single thread (the kernel refuses otherwise).
// Returns 0, or the errno value with *what naming the step that failed.
int EnterPrivateSharedMemory(std::string* what);
