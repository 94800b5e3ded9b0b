#include "trevassel/sharedmemory.h"

#include <cstring>
#include <iostream>

#include "platform/sharedmem.h"

namespace {

// Built on first use and never destroyed: static initialisers of other files may create
// blocks, and threads still running at exit may call in after the teardown.
std::mutex& RegistryMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::unordered_map<std::string, std::unique_ptr<SharedMemory>>& Registry() {
    static auto* registry = new std::unordered_map<std::string, std::unique_ptr<SharedMemory>>();
    return *registry;
}

// Set by the teardown; REQUIRES: the registry mutex held.
bool g_sharedMemoryReleased = false;

struct SharedMemoryTeardown {
    ~SharedMemoryTeardown() { ReleaseSharedMemories(); }
};
SharedMemoryTeardown g_sharedMemoryTeardown;

SharedMemory* Find(const std::string& name) {
    auto it = Registry().find(name);
    return it == Registry().end() ? nullptr : it->second.get();
}

}  // namespace

std::mutex& g_sharedMemoryMutex = RegistryMutex();
std::unordered_map<std::string, std::unique_ptr<SharedMemory>>& g_sharedMemories = Registry();

SharedMemory::~SharedMemory() {
    if (m_view != nullptr) {
        SharedMemUnmap(m_view, m_size);
        m_view = nullptr;
    }
    if (m_mapping >= 0) {
        SharedMemClose(m_mapping);
        m_mapping = -1;
    }
}

int SharedMemory::Create(const std::string& name, uint32_t size) {
    bool existed = false;
    const int openError = SharedMemOpen(name, size, &m_mapping, &existed);
    if (openError != 0) {
        m_mapping = -1;
        std::cout << " create " << name << " CreateFileMapping  error  code :" << openError
                  << std::endl;
        return -1;
    }
    m_protect = kPageReadWrite;
    m_size = size;
    if (existed) {
        std::cout << " create " << name << " CreateFileMapping has exits:" << std::endl;
    }
    const int mapError = SharedMemMap(m_mapping, size, &m_view);
    if (mapError != 0) {
        m_view = nullptr;
        std::cout << " create " << name << " MapViewOfFile error: " << mapError << std::endl;
        return -1;
    }
    return 0;
}

int CreateSharedMemory(const std::string& name, uint32_t size) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (g_sharedMemoryReleased) {
        return -1;
    }
    if (Find(name) != nullptr) {
        return 0;
    }
    auto block = std::make_unique<SharedMemory>();
    if (block->Create(name, size) != 0) {
        return -1;
    }
    Registry().emplace(name, std::move(block));
    return 0;
}

int ReadSharedMemory(const std::string& name, std::string* text) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    SharedMemory* block = Find(name);
    if (block == nullptr || block->m_view == nullptr || text == nullptr) {
        return -1;
    }
    const char* bytes = static_cast<const char*>(block->m_view);
    const void* nul = std::memchr(bytes, '\0', block->m_size);
    const size_t length =
        nul == nullptr ? block->m_size : static_cast<size_t>(static_cast<const char*>(nul) - bytes);
    text->assign(bytes, length);
    return 0;
}

int WriteSharedMemory(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    SharedMemory* block = Find(name);
    if (block == nullptr || block->m_view == nullptr) {
        return -1;
    }
    char* bytes = static_cast<char*>(block->m_view);
    size_t length = value.size();
    if (length >= block->m_size) {
        std::cout << "need write char too length" << std::endl;
        length = block->m_size - 1;
    }
    std::memcpy(bytes, value.data(), length);
    std::memset(bytes + length, 0, block->m_size - length);
    return 0;
}

int ClearSharedMemoryIfEqual(const std::string& name, const std::string& expected) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    SharedMemory* block = Find(name);
    if (block == nullptr || block->m_view == nullptr) {
        return -1;
    }
    char* bytes = static_cast<char*>(block->m_view);
    // A text that fills the whole block has no NUL behind it.
    const bool same = expected.size() <= block->m_size && std::memcmp(bytes, expected.data(), expected.size()) == 0 &&
                      (expected.size() == block->m_size || bytes[expected.size()] == '\0');
    if (!same) {
        return 1;
    }
    std::memset(bytes, 0, block->m_size);
    return 0;
}

void ReleaseSharedMemories() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    g_sharedMemoryReleased = true;
    Registry().clear();
}
