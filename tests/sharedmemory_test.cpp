/*
 * Exercises a registry of named shared memory blocks through its free functions for creating,
 * writing, reading, clearing and releasing. Blocks are looked at from two sides, through the
 * registry calls and as files under /dev/shm, so that size, mode and raw bytes are checked without
 * relying on the code under test. Blocks that exist beforehand are planted as files before the
 * create call. A block has to be created before it can be read or written, and
 * ReleaseSharedMemories ends the registry for the whole process, so that call is made in a child
 * process only.
 */
#include "trevassel/sharedmemory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Every test works on blocks of its own, so runs in parallel never meet.
std::string UniqueBlockName(const std::string& tag) {
    // The process id keeps parallel test processes apart and the counter keeps blocks within one
    // process apart. In process 812 the first call with the tag "write" gives
    // trvtest.shm.812.1.write.
    static std::atomic<int> counter{0};
    return "trvtest.shm." + std::to_string(getpid()) + "." + std::to_string(++counter) + "." + tag;
}

// On Linux a POSIX shared memory object shows up as a file in /dev/shm, which lets the tests use
// plain file calls on it.
fs::path BlockFile(const std::string& name) { return fs::path("/dev/shm") / name; }

std::string FileBytes(const fs::path& path) {
    // Binary mode and the stream iterators keep NUL bytes, so the result includes the tail that a
    // registry read stops short of. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A block made by "another process": a file in /dev/shm with the given bytes and mode.
void PlantBlock(const std::string& name, const std::string& bytes, fs::perms mode) {
    {
        // The inner scope closes the stream, and with it flushes the bytes, before the mode
        // changes and the registry opens the block.
        std::ofstream out(BlockFile(name), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Set explicitly because the umask limits the mode of a newly made file and could strip the
    // very group or other write bits that the refusal cases need.
    fs::permissions(BlockFile(name), mode);
}

// Removes the test's blocks from the system (the registry itself never unlinks).
class BlockCleanup {
public:
    explicit BlockCleanup(std::string name) : m_name(std::move(name)) {}
    ~BlockCleanup() {
        // The error_code overload keeps the destructor from throwing; a block that was never made
        // is no error either.
        std::error_code ec;
        fs::remove(BlockFile(m_name), ec);
    }

private:
    std::string m_name;
};

std::string CaptureCreate(const std::string& name, uint32_t size, int* rc) {
    // Only one stdout capture can be active at a time, so nothing between its start and its end
    // may return early. The result code goes out through rc because the return value carries the
    // printed text.
    testing::internal::CaptureStdout();
    *rc = CreateSharedMemory(name, size);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(sharedmemory, create_makesPrivateBlockOfTheSizeAndKeepsFirstSizeOnRepeat) {
    const std::string name = UniqueBlockName("create");
    BlockCleanup cleanup(name);
    int rc = -1;
    EXPECT_EQ(CaptureCreate(name, 256, &rc), "");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(fs::file_size(BlockFile(name)), 256u);
    // The mask leaves the nine read, write and execute bits, so the comparison demands exactly
    // 0600.
    EXPECT_EQ(fs::status(BlockFile(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A repeated create under a registered name succeeds without a message and ignores the new
    // size: file and entry both stay at 256, not 4096.
    EXPECT_EQ(CaptureCreate(name, 4096, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fs::file_size(BlockFile(name)), 256u);
    EXPECT_EQ(g_sharedMemories.at(name)->m_size, 256u);
    EXPECT_EQ(g_sharedMemories.at(name)->m_protect, kPageReadWrite);

    // The start value shows whether the read assigns its output: a fresh block is all zeros, so
    // the text must become empty.
    std::string text = "untouched";
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, "");
}

TEST(sharedmemory, create_reusesExistingBlockWithItsContent) {
    const std::string name = UniqueBlockName("reuse");
    BlockCleanup cleanup(name);
    // 21 characters and 235 NULs make 256 bytes, exactly the size asked for below, so only the
    // reuse is tested and no growth.
    PlantBlock(name, std::string("tcp://127.0.0.1:40001") + std::string(235, '\0'),
               fs::perms::owner_read | fs::perms::owner_write);
    int rc = -1;
    // Finding an existing block is reported on stdout but still counts as success.
    EXPECT_EQ(CaptureCreate(name, 256, &rc), " create " + name + " CreateFileMapping has exits:\n");
    ASSERT_EQ(rc, 0);
    std::string text;
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, "tcp://127.0.0.1:40001");
}

TEST(sharedmemory, create_growsShortExistingBlockInsteadOfFaulting) {
    const std::string name = UniqueBlockName("grow");
    BlockCleanup cleanup(name);
    // The length 6 takes in the literal's own NUL, so the planted text is terminated and the file
    // is 6 bytes long.
    PlantBlock(name, std::string("short", 6), fs::perms::owner_read | fs::perms::owner_write);
    int rc = -1;
    CaptureCreate(name, 10240, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(fs::file_size(BlockFile(name)), 10240u);
    std::string text;
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, "short");
    // Touches the last page, which would be past the end of the old object.
    const std::string big(10239, 'x');
    // 10239 characters are the longest text that a 10240-byte block holds together with its NUL,
    // so this write must not be cut.
    ASSERT_EQ(WriteSharedMemory(name, big), 0);
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, big);
}

TEST(sharedmemory, create_neverShrinksLargerExistingBlock) {
    const std::string name = UniqueBlockName("noshrink");
    BlockCleanup cleanup(name);
    PlantBlock(name, std::string(1024, '\0'), fs::perms::owner_read | fs::perms::owner_write);
    int rc = -1;
    CaptureCreate(name, 256, &rc);
    ASSERT_EQ(rc, 0);
    // Shrinking would throw away bytes 256 to 1023, where another process may still keep data.
    EXPECT_EQ(fs::file_size(BlockFile(name)), 1024u);
}

TEST(sharedmemory, create_refusesBlocksOthersCanWriteOrBadNames) {
    struct Case {
        const char* tag;
        fs::perms mode;
    };
    // Both blocks belong to the user running the test, so the mode bits alone have to cause the
    // refusal.
    const Case cases[] = {
        {"worldwritable", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
        {"groupwritable", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string name = UniqueBlockName(c.tag);
        BlockCleanup cleanup(name);
        PlantBlock(name, std::string("planted request", 16), c.mode);
        int rc = 0;
        const std::string out = CaptureCreate(name, 256, &rc);
        EXPECT_EQ(rc, -1);
        // 13 is EACCES on Linux.
        EXPECT_EQ(out, " create " + name + " CreateFileMapping  error  code :13\n");
        std::string text = "untouched";
        EXPECT_EQ(ReadSharedMemory(name, &text), -1);
        EXPECT_EQ(text, "untouched");
        // A refused block must leave no entry behind, otherwise later reads would hand out the
        // planted text.
        EXPECT_EQ(g_sharedMemories.count(name), 0u);
    }
    // 22 is EINVAL on Linux. There is no BlockCleanup here because BlockFile would turn these
    // names into the directory itself, its parent or a path through other directories.
    for (const std::string& name : {std::string(), std::string("a/b"), std::string(".."),
                                    std::string("../dev/shm/x")}) {
        SCOPED_TRACE(name);
        int rc = 0;
        const std::string out = CaptureCreate(name, 256, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, " create " + name + " CreateFileMapping  error  code :22\n");
    }
}

TEST(sharedmemory, create_refusesBlockOwnedByAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand a block to another user";
    }
    const std::string name = UniqueBlockName("foreign");
    BlockCleanup cleanup(name);
    PlantBlock(name, std::string("planted", 8), fs::perms::owner_read | fs::perms::owner_write);
    // The numeric id needs no user account to exist. With mode 0600 the permission bits are
    // acceptable, so the owner is what has to cause the refusal. The name consists of letters,
    // digits and dots, so the shell needs no quoting.
    ASSERT_EQ(std::system(("chown 54321 " + BlockFile(name).string()).c_str()), 0);
    int rc = 0;
    EXPECT_EQ(CaptureCreate(name, 256, &rc), " create " + name + " CreateFileMapping  error  code :13\n");
    EXPECT_EQ(rc, -1);
}

TEST(sharedmemory, write_cutsTooLongTextAndClearsTheWholeTail) {
    const std::string name = UniqueBlockName("write");
    BlockCleanup cleanup(name);
    ASSERT_EQ(CreateSharedMemory(name, 256), 0);
    struct Case {
        size_t length;
        const char* printed;
        size_t stored;
    };
    // One byte of the 256 is kept for the NUL: 255 characters fit, 256 lose one and print the
    // message, 1000 are cut to the same 255. A cut write still returns 0.
    const Case cases[] = {{255, "", 255}, {256, "need write char too length\n", 255},
                          {1000, "need write char too length\n", 255}, {0, "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // These 300 characters are cut as well, so each case starts on a full block. The call
        // stands before the capture, which keeps its own message out of the text compared below.
        ASSERT_EQ(WriteSharedMemory(name, std::string(300, 'o')), 0);  // a long stale text first
        const std::string value(c.length, 'v');
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteSharedMemory(name, value), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        std::string text;
        ASSERT_EQ(ReadSharedMemory(name, &text), 0);
        EXPECT_EQ(text, value.substr(0, c.stored));
        // Nothing of the older text survives behind the NUL.
        const std::string bytes = FileBytes(BlockFile(name));
        ASSERT_EQ(bytes.size(), 256u);
        // A read ends at the first NUL, so only the raw file shows whether the tail was zeroed.
        // For length 0 all 256 bytes must be NUL.
        EXPECT_EQ(bytes, value.substr(0, c.stored) + std::string(256 - c.stored, '\0'));
    }
}

TEST(sharedmemory, read_blockWithoutNulGivesExactlyItsSize) {
    const std::string name = UniqueBlockName("nonul");
    BlockCleanup cleanup(name);
    // No byte of this block is NUL, so the block size has to end the read; a search for the
    // terminator alone would run past the end.
    PlantBlock(name, std::string(256, 'z'), fs::perms::owner_read | fs::perms::owner_write);
    int rc = -1;
    CaptureCreate(name, 256, &rc);
    ASSERT_EQ(rc, 0);
    std::string text;
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, std::string(256, 'z'));
}

TEST(sharedmemory, unregisteredName_failsWithoutOutput) {
    const std::string name = UniqueBlockName("never");
    std::string text = "untouched";
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadSharedMemory(name, &text), -1);
    EXPECT_EQ(WriteSharedMemory(name, "value"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(text, "untouched");
    // Neither failing call may create the block as a side effect.
    EXPECT_FALSE(fs::exists(BlockFile(name)));
}

TEST(sharedmemory, teardown_keepsBlocksInTheSystemAndLaterCallsFail) {
    // In this style the child is a fresh run of the test binary rather than a bare fork, and so
    // has a process id of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: hand it the parent's block name.
    const char* inherited = std::getenv("TRV_SHMTEST_TEARDOWN_BLOCK");
    const std::string name = inherited != nullptr ? inherited : UniqueBlockName("teardown");
    // Has to be set before EXPECT_EXIT starts the child, which inherits the environment. A name
    // made by the child would hold the child's process id, and the parent would then check a block
    // that nobody wrote.
    setenv("TRV_SHMTEST_TEARDOWN_BLOCK", name.c_str(), 1);
    BlockCleanup cleanup(name);
    // The registry stays unusable after the release, so it happens in a child and the parent's
    // registry keeps working for other tests. std::exit does not destroy local objects, so the
    // child's BlockCleanup leaves the block in place for the parent's check.
    EXPECT_EXIT(
        {
            bool ok = CreateSharedMemory(name, 256) == 0 && WriteSharedMemory(name, "last") == 0;
            ReleaseSharedMemories();
            std::string text = "untouched";
            ok = ok && g_sharedMemories.empty() && ReadSharedMemory(name, &text) == -1 &&
                 text == "untouched" && WriteSharedMemory(name, "x") == -1 &&
                 CreateSharedMemory(name, 256) == -1;
            ReleaseSharedMemories();  // a second teardown (the at-exit one) is harmless
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The five bytes are "last" and its NUL.
    EXPECT_EQ(FileBytes(BlockFile(name)).substr(0, 5), std::string("last", 5));
}

namespace {

// What another process of the user can do to a block at any moment: cut it (a shell's `>` cuts
// to 0 before it writes), or grow it.
void ResizeBlockFile(const std::string& name, uintmax_t size) {
    std::error_code ec;
    fs::resize_file(BlockFile(name), size, ec);
    // A failed assertion returns from this helper only; the calling test carries on with the
    // failure recorded.
    ASSERT_FALSE(ec) << ec.message();
}

}  // namespace

// A block cut or grown by another process between two accesses: every access works on what is
// there, the block gets its size back (a grown one keeps its length) and nothing is printed.
// The mailbox's size, so that a cut to a few bytes leaves pages behind the end.
TEST(sharedmemory, access_copesWithBlockCutOrGrownBetweenAccesses) {
    // With 4096-byte pages the block spans three pages. A cut to 3 bytes leaves the last two
    // wholly behind the end of the file, where touching a mapping raises SIGBUS.
    constexpr uint32_t kSize = 10240;
    const std::string stored = "tcp://127.0.0.1:40001";
    const std::string written = "tcp://127.0.0.1:40002";
    enum class Op { Read, Write, Clear };
    struct Case {
        const char* tag;
        Op op;
        uintmax_t resizedTo;
        const char* textAfterResize;  // what the block holds once resized
    };
    const Case cases[] = {
        {"read_cut_to_0", Op::Read, 0, ""},
        {"read_cut_to_3", Op::Read, 3, "tcp"},
        {"read_grown", Op::Read, 1 << 20, "tcp://127.0.0.1:40001"},
        {"write_cut_to_0", Op::Write, 0, ""},
        {"write_cut_to_3", Op::Write, 3, "tcp"},
        {"write_grown", Op::Write, 1 << 20, "tcp://127.0.0.1:40001"},
        {"clear_cut_to_0", Op::Clear, 0, ""},
        {"clear_cut_to_3", Op::Clear, 3, "tcp"},
        {"clear_grown", Op::Clear, 1 << 20, "tcp://127.0.0.1:40001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string name = UniqueBlockName(c.tag);
        BlockCleanup cleanup(name);
        ASSERT_EQ(CreateSharedMemory(name, kSize), 0);
        ASSERT_EQ(WriteSharedMemory(name, stored), 0);
        ResizeBlockFile(name, c.resizedTo);

        // gtest reports failures on stdout too, so a failed check inside the switch also turns up
        // in the comparison with empty output below.
        testing::internal::CaptureStdout();
        std::string text = "untouched";
        std::string expectedBytes;
        switch (c.op) {
            case Op::Read:
                EXPECT_EQ(ReadSharedMemory(name, &text), 0);
                EXPECT_EQ(text, c.textAfterResize);
                // After the cut to 3 bytes this is "tcp" followed by 10237 NULs: the lost part
                // comes back as zeros, not as the old text.
                expectedBytes = std::string(c.textAfterResize) + std::string(kSize - text.size(), '\0');
                break;
            case Op::Write:
                EXPECT_EQ(WriteSharedMemory(name, written), 0);
                expectedBytes = written + std::string(kSize - written.size(), '\0');
                break;
            case Op::Clear:
                // The call returns 0 when the text matched and was cleared, and 1 when it
                // differed. A grown block still holds the stored text, so the first call clears it
                // and the second finds a difference; in a cut block only the remaining text
                // matches, so the results swap.
                EXPECT_EQ(ClearSharedMemoryIfEqual(name, stored), c.resizedTo > kSize ? 0 : 1);
                EXPECT_EQ(ClearSharedMemoryIfEqual(name, c.textAfterResize), c.resizedTo > kSize ? 1 : 0);
                expectedBytes = std::string(kSize, '\0');
                break;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // A cut block is back at 10240 bytes, while one grown to 1 MiB keeps its 1048576.
        EXPECT_EQ(fs::file_size(BlockFile(name)), std::max<uintmax_t>(c.resizedTo, kSize));
        EXPECT_EQ(FileBytes(BlockFile(name)).substr(0, kSize), expectedBytes);
        // And the next access finds it as it should be.
        ASSERT_EQ(ReadSharedMemory(name, &text), 0);
        EXPECT_EQ(text, expectedBytes.substr(0, expectedBytes.find('\0')));
    }
}

// Another process cuts, regrows and grows the block while the registry reads, writes and clears
// it: no access faults or fails, and a read only ever sees the last text written, the part of
// it a cut left (a cut during a read ends the text where the read met it), or nothing.
TEST(sharedmemory, access_copesWithBlockCutWhileItRuns) {
    constexpr uint32_t kSize = 10240;
    const std::string name = UniqueBlockName("cutter");
    BlockCleanup cleanup(name);
    ASSERT_EQ(CreateSharedMemory(name, kSize), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> cuts{0};
    std::thread cutter([&] {
        // 5000 lies inside the 6021-character value written below, so that size cuts a text in its
        // middle; 0 and 3 leave nothing or only its start.
        const uintmax_t sizes[] = {0, 3, kSize, 1 << 20, 5000};
        for (size_t i = 0; !stop.load(); ++i) {
            std::error_code ec;
            fs::resize_file(BlockFile(name), sizes[i % 5], ec);
            cuts.fetch_add(1);
        }
    });
    while (cuts.load() == 0) std::this_thread::yield();

    int failures = 0;
    // Failures are counted rather than asserted, because leaving the test early would destroy the
    // running thread object and end the process. Five of them are enough to show the problem.
    for (int i = 0; i < 2000 && failures < 5; ++i) {
        const std::string value = "tcp://127.0.0.1:" + std::to_string(40000 + i) + std::string(6000, 'p');
        testing::internal::CaptureStdout();
        const int written = WriteSharedMemory(name, value);
        std::string text;
        const int read = ReadSharedMemory(name, &text);
        // The cutter may have changed the block since the read, so a result of 1 for a differing
        // text is fine and only a negative one counts as a failure.
        const int cleared = ClearSharedMemoryIfEqual(name, text);
        const std::string printed = testing::internal::GetCapturedStdout();
        // True when the text is a prefix of the value, which includes an empty text. A text left
        // from the turn before fails on the number, such as 40000 against 40001.
        const bool seen = value.compare(0, text.size(), text) == 0;
        if (written != 0 || read != 0 || cleared < 0 || !printed.empty() || !seen) {
            ++failures;
            ADD_FAILURE() << "turn " << i << ": write " << written << ", read " << read << ", clear " << cleared
                          << ", printed \"" << printed << "\", read " << text.size() << " bytes";
        }
    }
    stop.store(true);
    cutter.join();
    // The first cut was awaited before the loop, so a count above 1 shows that the cutter went on
    // after it.
    EXPECT_GT(cuts.load(), 1);
}
