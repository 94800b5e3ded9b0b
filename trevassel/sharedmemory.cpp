/*
 * Keeps one open handle per block name and moves text in and out of the blocks as whole-block
 * copies. A name has to be registered through CreateSharedMemory before it can be read, written or
 * cleared; those calls look the block up, copy its bytes through its handle and take the first NUL
 * as the end of the text. The registry mutex is held from lookup to copy, so the teardown cannot
 * close a handle in use. Once the teardown has run, no name can be registered again.
 */
#include "trevassel/sharedmemory.h"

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

// The destructor runs with the other static destructors at exit, so the handles are closed even
// when nobody called ReleaseSharedMemories before.
struct SharedMemoryTeardown {
    ~SharedMemoryTeardown() { ReleaseSharedMemories(); }
};
SharedMemoryTeardown g_sharedMemoryTeardown;

// REQUIRES: the registry mutex held, and kept for as long as the returned pointer is used, since
// the teardown destroys the blocks.
SharedMemory* Find(const std::string& name) {
    auto it = Registry().find(name);
    return it == Registry().end() ? nullptr : it->second.get();
}

// All m_size bytes of the block into *bytes; false (printed) when it cannot be read.
bool ReadBlock(const std::string& name, const SharedMemory& block, std::string* bytes) {
    bytes->assign(block.m_size, '\0');
    if (const int error = SharedMemRead(block.m_mapping, block.m_size, &(*bytes)[0])) {
        std::cout << " read " << name << " error: " << error << std::endl;
        return false;
    }
    return true;
}

// `bytes` (m_size of them) over the block; false (printed) when it cannot be written.
bool WriteBlock(const std::string& name, const SharedMemory& block, const std::string& bytes) {
    if (const int error = SharedMemWrite(block.m_mapping, bytes.data(), block.m_size)) {
        std::cout << " write " << name << " error: " << error << std::endl;
        return false;
    }
    return true;
}

}  // namespace

// The functions here call RegistryMutex() and Registry() instead of these references, which may
// still be unbound when a static initialiser of another file creates a block.
std::mutex& g_sharedMemoryMutex = RegistryMutex();
std::unordered_map<std::string, std::unique_ptr<SharedMemory>>& g_sharedMemories = Registry();

SharedMemory::~SharedMemory() {
    if (m_mapping >= 0) {
        SharedMemClose(m_mapping);
        m_mapping = -1;
    }
}

int SharedMemory::Create(const std::string& name, uint32_t size) {
    bool existed = false;
    const int openError = SharedMemOpen(name, size, &m_mapping, &existed);
    if (openError != 0) {
        // Back to -1, so that the destructor of the discarded block closes nothing.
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
    return 0;
}

int CreateSharedMemory(const std::string& name, uint32_t size) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // Without this check a late thread could register a block after the teardown had already
    // closed the others.
    if (g_sharedMemoryReleased) {
        return -1;
    }
    if (Find(name) != nullptr) {
        return 0;
    }
    // Registered only once Create has succeeded; after a failure the name stays unknown and a
    // later call may try again.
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
    if (block == nullptr || text == nullptr) {
        return -1;
    }
    std::string bytes;
    if (!ReadBlock(name, *block, &bytes)) {
        return -1;
    }
    // Without a NUL, find gives npos and assign takes the whole block.
    text->assign(bytes, 0, bytes.find('\0'));
    return 0;
}

int WriteSharedMemory(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    SharedMemory* block = Find(name);
    if (block == nullptr) {
        return -1;
    }
    size_t length = value.size();
    // The comparison is >= to keep room for the NUL: in a block of 8 bytes, values of 8 and of 10
    // bytes are both cut to 7, and byte 7 stays zero.
    if (length >= block->m_size) {
        std::cout << "need write char too length" << std::endl;
        length = block->m_size - 1;
    }
    std::string bytes(block->m_size, '\0');
    bytes.replace(0, length, value, 0, length);
    return WriteBlock(name, *block, bytes) ? 0 : -1;
}

int ClearSharedMemoryIfEqual(const std::string& name, const std::string& expected) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    SharedMemory* block = Find(name);
    if (block == nullptr) {
        return -1;
    }
    std::string bytes;
    if (!ReadBlock(name, *block, &bytes)) {
        return -1;
    }
    // A text that fills the whole block has no NUL behind it.
    if (bytes.substr(0, bytes.find('\0')) != expected) {
        return 1;
    }
    return WriteBlock(name, *block, std::string(block->m_size, '\0')) ? 0 : -1;
}

void ReleaseSharedMemories() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // Set under the same lock as the clear, so a CreateSharedMemory that was waiting for the lock
    // sees the flag. Clearing the map runs ~SharedMemory, which closes the handles.
    g_sharedMemoryReleased = true;
    Registry().clear();
}
