// A small file system for end-to-end tests of a full or read-only disk: a tmpfs mounted on a
// folder of the test's (the e2e tests run as root in a mount namespace of their own), filled
// up or made read-only on demand, unmounted when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <system_error>

namespace e2e {

inline const char* const kMountRefused = "mounting a tmpfs is not permitted here (needs root or CAP_SYS_ADMIN)";

class SmallDisk {
public:
    SmallDisk(const std::string& folder, const std::string& size) : m_folder(folder) {
        std::filesystem::create_directories(folder);
        m_mounted = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted && umount2(m_folder.c_str(), 0) != 0) umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    bool MakeReadOnly() {
        return mount(nullptr, m_folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    // Writes a filler file until the disk refuses more; true when it is full.
    bool Fill() {
        std::ofstream filler(m_folder + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1 << 20 && filler.write(block.data(), block.size()); ++i) filler.flush();
        std::error_code ec;
        const auto space = std::filesystem::space(m_folder, ec);
        return !ec && space.available < 4096;
    }
    void Free() {
        std::error_code ec;
        std::filesystem::remove(m_folder + "/filler", ec);
    }

private:
    std::string m_folder;
    bool m_mounted = false;
};

}  // namespace e2e
