// Shared-memory blocks planted before the agent starts, or resized by a client while it runs,
// end to end. A block of ours that is too short is grown and used; a block that someone else
// owns, that others may write, or that is a symbolic link is refused with the console line and
// left as it was. A block that a client cuts or grows while the agent runs is grown back and
// served on. In every case the agent keeps running, takes its client's records and uploads them,
// and ends with exit code 0.
//
// When shared memory is full at start, the agent cannot make its blocks: it says so for each,
// leaves nothing under their names and runs on without them.
//
// The blocks have fixed names: each case restores them to ordinary blocks of ours when it ends.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Block {
    const char* name;
    std::uint32_t size;  // what the agent asks for
};
const Block kBlocks[] = {{e2e::kHeartbeatBlockName, 256},
                         {e2e::kDumpMailboxBlockName, 10240},
                         {e2e::kPullAddressBlockName, 256}};

// What this text looks like in a block nobody should trust: a listener address the agent must
// not bind, filling the whole short block without a NUL.
const std::string kPlanted = "tcp://127.0.0.1:";

enum class Plant { Short, ForeignOwner, WritableByOthers, Symlink };

struct ShmCase {
    const char* name;
    Plant plant;
    const char* consoleLine;  // printed for each block, after " create " and the name
    bool used;                // the agent uses the blocks (publishes its address, heartbeat)
};

void PrintTo(const ShmCase& c, std::ostream* os) { *os << c.name; }

// Puts every block back as an ordinary block of ours of at least its size, keeping a mapping
// that another process may hold valid (never shrinks, never unlinks a regular block).
void Restore() {
    for (const Block& b : kBlocks) {
        const std::string path = e2e::BlockPath(b.name);
        std::error_code ec;
        if (fs::is_symlink(path, ec)) {
            fs::remove(path, ec);
            e2e::WriteFile(path, std::string(b.size, '\0'));
        }
        std::system(("chown \"$(id -u):$(id -g)\" " + e2e::ShellQuote(path) + " 2>/dev/null").c_str());
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (fs::exists(path, ec) && fs::file_size(path, ec) < b.size) fs::resize_file(path, b.size, ec);
    }
}

struct RestoreOnExit {
    ~RestoreOnExit() { Restore(); }
};

// Replaces each block with the planted one; the decoy files live in `folder`. Returns false
// when a block cannot be given to another owner (only root can), true otherwise; planting
// failures show as test failures through `planted`.
bool PlantBlocks(Plant plant, const std::string& folder, bool* planted) {
    *planted = false;
    for (const Block& b : kBlocks) {
        const std::string path = e2e::BlockPath(b.name);
        std::error_code ec;
        fs::remove(path, ec);  // a mapping someone holds stays valid; the name is free
        std::string content = kPlanted;
        if (plant != Plant::Short) content.resize(b.size, '\0');
        const std::string target = plant == Plant::Symlink ? folder + "/decoy-" + b.name : path;
        e2e::WriteFile(target, content);
        fs::permissions(target, plant == Plant::WritableByOthers ? fs::perms::owner_read | fs::perms::owner_write |
                                                                      fs::perms::group_write | fs::perms::others_write |
                                                                      fs::perms::group_read | fs::perms::others_read
                                                                : fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
        if (ec) return true;
        if (plant == Plant::ForeignOwner &&
            std::system(("chown 65534:65534 " + e2e::ShellQuote(path) + " 2>/dev/null").c_str()) != 0) {
            return false;
        }
        if (plant == Plant::Symlink) {
            fs::create_symlink(target, path, ec);
            if (ec) return true;
        }
    }
    *planted = true;
    return true;
}

class SharedMemoryFault : public ::testing::TestWithParam<ShmCase> {};

TEST_P(SharedMemoryFault, Agent_growsOrRefusesThePlantedBlocksAndKeepsWorking) {
    const ShmCase& c = GetParam();
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_shm.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.Write();

    RestoreOnExit restore;
    bool planted = false;
    if (!PlantBlocks(c.plant, dir.path(), &planted)) GTEST_SKIP() << "giving a block to another owner needs root";
    ASSERT_TRUE(planted) << "could not plant the blocks";
    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));

    // A client that finds no published address uses the configured port, as the agent binds
    // it when it has no usable previous address.
    std::string address = "tcp://127.0.0.1:" + std::to_string(setup.zmqPort);
    if (c.used) {
        ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadBlock(e2e::kPullAddressBlockName) == address; }, 10s))
            << "published: " << e2e::ReadBlock(e2e::kPullAddressBlockName) << "\n"
            << e2e::ReadFile(setup.OutputPath());
    }
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));
    const std::string marker = std::string("shm-") + c.name;
    ASSERT_TRUE(client.Send(e2e::MarkerMessage(marker)));
    EXPECT_TRUE(e2e::WaitFor([&] { return service.Uploads().accepted.count(marker) == 1; }, 15s))
        << "the record was not uploaded\n" << e2e::ReadFile(setup.OutputPath());
    // Still there past its first client-count test (about 6 s after start).
    EXPECT_FALSE(e2e::WaitFor([&] { return !agent.Running(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(agent.started() + 8s -
                                                                                    e2e::Clock::now())))
        << "the agent ended while its client was connected";
    client.Close();
    ASSERT_TRUE(agent.Wait(20s)) << "the agent did not end";
    EXPECT_EQ(agent.exitCode(), 0);

    const std::string out = e2e::ReadFile(setup.OutputPath());
    for (const Block& b : kBlocks) {
        const std::string line = std::string(" create ") + b.name + c.consoleLine;
        EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << out;
        const std::string path = e2e::BlockPath(b.name);
        std::error_code ec;
        if (c.used) {
            EXPECT_EQ(fs::file_size(path, ec), b.size) << b.name << " not grown";
        } else {
            // Refused blocks keep what was planted: nothing was written into them.
            const std::string bytes = e2e::ReadFile(path);
            EXPECT_EQ(bytes.substr(0, kPlanted.size()), kPlanted) << b.name;
            EXPECT_EQ(bytes.size(), b.size) << b.name;
        }
    }
    if (c.used) {
        const std::string beat = e2e::ReadBlock(e2e::kHeartbeatBlockName);
        EXPECT_EQ(beat.size(), 13u) << "heartbeat \"" << beat << "\"";
        EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), address);
    }
    std::cout << c.name << ": \"" << e2e::LineWith(out, std::string(" create ") + e2e::kPullAddressBlockName)
              << "\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Plants, SharedMemoryFault,
    ::testing::Values(ShmCase{"short", Plant::Short, " CreateFileMapping has exits:", true},
                      ShmCase{"foreign_owner", Plant::ForeignOwner, " CreateFileMapping  error  code :13", false},
                      ShmCase{"writable_by_others", Plant::WritableByOthers, " CreateFileMapping  error  code :13",
                              false},
                      ShmCase{"symlink", Plant::Symlink, " CreateFileMapping  error  code :40", false}),
    [](const ::testing::TestParamInfo<ShmCase>& info) { return std::string(info.param.name); });

// What any process of the user can do to a block: cut it (a shell's `>` cuts to 0 before it
// writes), or grow it again.
void ResizeBlock(const char* name, std::uintmax_t size) {
    std::error_code ec;
    fs::resize_file(e2e::BlockPath(name), size, ec);
}

std::uintmax_t BlockSize(const char* name) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(e2e::BlockPath(name), ec);
    return ec ? 0 : size;
}

// A client that keeps cutting and regrowing every block until it is stopped.
class BlockCutter {
public:
    BlockCutter()
        : m_thread([this] {
              for (std::size_t turn = 0; !m_stop.load(); ++turn) {
                  const Block& b = kBlocks[turn % 3];
                  const std::uintmax_t sizes[] = {0, 3, b.size};
                  ResizeBlock(b.name, sizes[turn / 3 % 3]);
                  m_cuts.fetch_add(1);
              }
          }) {}
    ~BlockCutter() { Stop(); }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    int cuts() const { return m_cuts.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cuts{0};
    std::thread m_thread;
};

class SharedMemoryResize : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        ASSERT_TRUE(m_service.Start());
        m_setup.folder = m_dir.path();
        m_setup.serviceBase = m_service.base();
        m_setup.quickAgent = true;
        m_setup.Write();
        // A client that finds no published address uses the configured port, as the agent binds
        // it when it has no usable previous address.
        m_address = "tcp://127.0.0.1:" + std::to_string(m_setup.zmqPort);
        for (const Block& b : kBlocks) e2e::ClearBlock(b.name);
    }

    // Sends a marker record and waits for its upload; false (with what the agent said) when it
    // does not arrive.
    ::testing::AssertionResult Delivered(e2e::PushClient& client, const std::string& marker) {
        if (!client.Send(e2e::MarkerMessage(marker))) return ::testing::AssertionFailure() << "not sent";
        if (e2e::WaitFor([&] { return m_service.Uploads().accepted.count(marker) == 1 || !m_agent.Running(); }, 30s) &&
            m_service.Uploads().accepted.count(marker) == 1) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << marker << " not uploaded; agent " << Ended() << "\n"
                                             << e2e::ReadFile(m_setup.OutputPath());
    }

    std::string Ended() {
        if (m_agent.Running()) return "running";
        return "ended with exit code " + std::to_string(m_agent.exitCode());
    }

    // The client leaves; the agent must end by itself with exit code 0.
    void ExpectCleanEnd(e2e::PushClient& client) {
        client.Close();
        ASSERT_TRUE(m_agent.Wait(30s)) << "the agent did not end";
        EXPECT_EQ(m_agent.exitCode(), 0) << e2e::ReadFile(m_setup.OutputPath());
    }

    e2e::FixedNamesLock m_lock;
    RestoreOnExit m_restore;
    e2e::TempFolder m_dir{"fault_shm_resize."};
    e2e::Standin m_service;
    e2e::AgentSetup m_setup;
    e2e::AgentProcess m_agent;
    std::string m_address;
};

// Cut while the agent runs: the mailbox to nothing and to a few bytes, a request written with a
// shell's `>` as a short file, the heartbeat to nothing, the address block to nothing and back.
// The agent grows each block back as it next uses it, serves the request, keeps its heartbeat
// going and keeps uploading.
TEST_F(SharedMemoryResize, Agent_servesOnWhileAClientCutsAndRegrowsItsBlocks) {
    ASSERT_TRUE(m_agent.Start(m_setup));
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(m_address));
    ASSERT_TRUE(Delivered(client, "before-cuts"));

    // The heartbeat first: the agent writes it about every 15 s.
    const auto cutAt = std::chrono::system_clock::now();
    ResizeBlock(e2e::kHeartbeatBlockName, 0);

    // The mailbox, read once a second: grown back by its next read.
    for (const std::uintmax_t size : {0, 3}) {
        SCOPED_TRACE(size);
        ResizeBlock(e2e::kDumpMailboxBlockName, size);
        EXPECT_TRUE(e2e::WaitFor([&] { return BlockSize(e2e::kDumpMailboxBlockName) == 10240 || !m_agent.Running(); },
                                 10s) &&
                    m_agent.Running())
            << "mailbox not grown back; agent " << Ended();
    }

    // A request written the obvious way: the shell cuts the block and writes a short file.
    const std::string dumpSource = m_dir.path() + "/client-crash.dmp";
    const std::string dumpBytes("MDMP\0cut block", 15);
    e2e::WriteFile(dumpSource, dumpBytes);
    const nlohmann::json request = {{"appname", "cutApp"},
                                    {"time", "20240102-030405"},
                                    {"type", "EXE"},
                                    {"filepath", dumpSource},
                                    {"sentrykey", "cut-key"},
                                    {"sentryurl", m_service.base() + "/api/5/minidump/"}};
    ASSERT_EQ(std::system(("printf '%s' " + e2e::ShellQuote(request.dump()) + " > " +
                           e2e::ShellQuote(e2e::BlockPath(e2e::kDumpMailboxBlockName)))
                              .c_str()),
              0);
    EXPECT_TRUE(e2e::WaitFor([&] { return !m_service.Minidumps().empty() || !m_agent.Running(); }, 30s) &&
                m_agent.Running())
        << "the request was not served; agent " << Ended() << "\n"
        << e2e::ReadFile(m_setup.OutputPath());
    const auto posts = m_service.Minidumps();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/5/minidump/?sentry_key=cut-key");
    EXPECT_EQ(e2e::ReadBlock(e2e::kDumpMailboxBlockName), "");
    EXPECT_EQ(BlockSize(e2e::kDumpMailboxBlockName), 10240u);

    // The address block: read and written by the agent only when its listener starts, read by
    // clients; cutting it must not disturb the running agent.
    ResizeBlock(e2e::kPullAddressBlockName, 0);
    ResizeBlock(e2e::kPullAddressBlockName, 256);

    // The heartbeat comes back, newer than the cut, in a block of its size again.
    std::string beat;
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            beat = e2e::ReadBlock(e2e::kHeartbeatBlockName);
            return !beat.empty() || !m_agent.Running();
        },
        40s))
        << "no heartbeat after the cut; agent " << Ended();
    ASSERT_TRUE(m_agent.Running()) << "agent " << Ended() << "\n" << e2e::ReadFile(m_setup.OutputPath());
    const long long cutMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(cutAt.time_since_epoch()).count();
    EXPECT_GE(std::atoll(beat.c_str()), cutMs) << "heartbeat \"" << beat << "\"";
    EXPECT_EQ(BlockSize(e2e::kHeartbeatBlockName), 256u);

    EXPECT_TRUE(Delivered(client, "after-cuts"));
    ExpectCleanEnd(client);
}

// A client that cuts and regrows all three blocks without pause while the agent starts, binds
// and publishes its address, and serves its first mailbox turns.
TEST_F(SharedMemoryResize, Agent_startsAndServesWhileAClientKeepsCuttingItsBlocks) {
    BlockCutter cutter;
    ASSERT_TRUE(e2e::WaitFor([&] { return cutter.cuts() > 0; }, 10s));
    ASSERT_TRUE(m_agent.Start(m_setup));
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(m_address));
    EXPECT_TRUE(Delivered(client, "while-cutting"));
    // On through a few mailbox turns (the quick agent's loop starts 2 s after start-up).
    EXPECT_FALSE(e2e::WaitFor([&] { return !m_agent.Running(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(m_agent.started() + 6s -
                                                                                    e2e::Clock::now())))
        << "agent " << Ended() << "\n" << e2e::ReadFile(m_setup.OutputPath());
    cutter.Stop();
    std::cout << "cuts made while the agent started: " << cutter.cuts() << "\n";

    EXPECT_TRUE(Delivered(client, "after-cutting"));
    ExpectCleanEnd(client);
}

// /dev/shm replaced by a tmpfs of a few pages, filled to the last byte, for as long as this
// object lives. Only over the /dev/shm of the test's own mount namespace (run-private.sh mounts
// it as "trv-private"): anywhere else it mounts nothing and ok() says why.
class FullSharedMemory {
public:
    FullSharedMemory() {
        std::ifstream mounts("/proc/self/mounts");
        std::string line;
        bool privateShm = false;
        while (std::getline(mounts, line)) privateShm = privateShm || line.rfind("trv-private /dev/shm ", 0) == 0;
        if (!privateShm) {
            m_problem = "/dev/shm is not this test's own (run it through ctest, as root)";
            return;
        }
        if (mount("trv-full", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0) {
            m_problem = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
            return;
        }
        m_mounted = true;
        FILE* filler = std::fopen("/dev/shm/filler", "w");
        if (filler == nullptr) {
            m_problem = std::string("cannot create the filler: ") + std::strerror(errno);
            return;
        }
        std::setvbuf(filler, nullptr, _IONBF, 0);
        const std::string page(4096, 'x');
        int error = 0;
        while (error == 0) {
            if (std::fwrite(page.data(), 1, page.size(), filler) != page.size()) error = errno;
        }
        std::fclose(filler);
        if (error != ENOSPC) m_problem = std::string("filling stopped with: ") + std::strerror(error);
    }
    ~FullSharedMemory() {
        if (m_mounted) umount2("/dev/shm", MNT_DETACH);
    }
    FullSharedMemory(const FullSharedMemory&) = delete;
    FullSharedMemory& operator=(const FullSharedMemory&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& problem() const { return m_problem; }

private:
    bool m_mounted = false;
    std::string m_problem;
};

// No room for any block at start: each creation fails with ENOSPC (28), printed, and leaves no
// empty file behind under the block's name; the agent still binds its configured port, takes
// its client's records, uploads them and ends with exit code 0.
TEST(SharedMemoryFull, Agent_leavesNoEmptyBlockBehindAndKeepsWorking) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_shm_full.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.quickAgent = true;
    setup.Write();

    FullSharedMemory full;
    if (!full.mounted()) GTEST_SKIP() << full.problem();
    ASSERT_EQ(full.problem(), "");

    const auto leftBehind = [] {
        std::string names;
        for (const Block& b : kBlocks) {
            std::error_code ec;
            if (fs::exists(e2e::BlockPath(b.name), ec)) {
                names += std::string(" ") + b.name + " (" + std::to_string(fs::file_size(e2e::BlockPath(b.name), ec)) +
                         " bytes)";
            }
        }
        return names;
    };

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect("tcp://127.0.0.1:" + std::to_string(setup.zmqPort)));
    ASSERT_TRUE(client.Send(e2e::MarkerMessage("shm-full")));
    EXPECT_TRUE(e2e::WaitFor([&] { return service.Uploads().accepted.count("shm-full") == 1; }, 15s))
        << "the record was not uploaded\n" << e2e::ReadFile(setup.OutputPath());
    // Every block has been tried by now: the listener has bound and published nothing.
    EXPECT_EQ(leftBehind(), "") << "while the agent runs";
    client.Close();
    ASSERT_TRUE(agent.Wait(30s)) << "the agent did not end";
    EXPECT_EQ(agent.exitCode(), 0);

    const std::string out = e2e::ReadFile(setup.OutputPath());
    for (const Block& b : kBlocks) {
        const std::string line = std::string(" create ") + b.name + " CreateFileMapping  error  code :28";
        EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << out;
    }
    EXPECT_EQ(leftBehind(), "") << "after the agent ended";
}

}  // namespace
