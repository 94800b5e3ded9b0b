// Shared-memory blocks planted before the agent starts, end to end. A block of ours that is
// too short is grown and used; a block that someone else owns, that others may write, or that
// is a symbolic link is refused with the console line and left as it was. In every case the
// agent keeps running, takes its client's records and uploads them, and ends with exit code 0.
//
// The blocks have fixed names: each case restores them to ordinary blocks of ours when it ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
