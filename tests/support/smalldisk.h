// A small file system for end-to-end tests of a full or read-only disk: a tmpfs mounted on a
// folder of the test's (the e2e tests run as root in a mount namespace of their own), filled
// up or made read-only on demand, unmounted when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/agentrunner.h"

namespace e2e {

inline const char* const kMountRefused = "mounting a tmpfs is not permitted here (needs root or CAP_SYS_ADMIN)";

class SmallDisk {
public:
    SmallDisk(const std::string& folder, const std::string& size) : m_folder(folder) {
        std::filesystem::create_directories(folder);
        const std::string command =
            "mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs " + ShellQuote(folder) + " 2>/dev/null";
        m_mounted = std::system(command.c_str()) == 0;
    }
    ~SmallDisk() {
        if (!m_mounted) return;
        if (std::system(("umount " + ShellQuote(m_folder) + " 2>/dev/null").c_str()) != 0) {
            std::system(("umount -l " + ShellQuote(m_folder)).c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    bool MakeReadOnly() { return std::system(("mount -o remount,ro " + ShellQuote(m_folder)).c_str()) == 0; }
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
