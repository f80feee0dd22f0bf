/*
 * Drives VoiceBus endpoints against real shared-memory objects and fallback files, checking the
 * bytes that open, publish, takeOver and close leave in a bus's region. Each test starts with no
 * regions and a TMPDIR of its own, so fallback files from one test never reach another. Where a
 * SharedMemoryFails is alive, the endpoint cannot use shared memory and turns to its fallback file
 * instead. The RegionFiles helpers read and plant objects and files directly, so a test can
 * compare a region's bytes before and after an endpoint touched it. RegionView is held to the same
 * refusals as the endpoint.
 */
#include "voicebus/Endpoint.h"
#include "SharedMemoryFault.h"
#include "support/RegionFiles.h"
#include "support/TestEnvironment.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace RegionFiles;
namespace fs = std::filesystem;

namespace
{
// Fixture shared by every test below. It clears leftover regions before and after each test, and
// it points TMPDIR at a fresh folder so fallback files land where the test can find them.
class EndpointTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Removing the regions first matters because an object left by an earlier run would be
        // mapped as it stands and never initialised.
        TestEnvironment::removeRegions();
        // Setting TMPDIR makes the endpoint's fallback file resolve inside this folder, which
        // fallbackFile() and readFile() then look at.
        tmpDir = TestEnvironment::makeFolder("tmp");
        ::setenv("TMPDIR", tmpDir.c_str(), 1);
    }

    // Shared-memory objects outlive the process, so they are removed again after each test.
    void TearDown() override { TestEnvironment::removeRegions(); }

    // Builds the fallback path the same way the endpoint does, from the bus number and this test's
    // TMPDIR.
    std::string fallbackFile(int bus) const { return VoiceBus::fallbackPath(bus, tmpDir.c_str()); }

    // A closed endpoint holds no mapping, no descriptor and no bus; each failed open below must
    // leave all three in this state.
    static void expectClosed(const VoiceBus::Endpoint& e)
    {
        EXPECT_EQ(nullptr, e.region);
        EXPECT_EQ(-1, e.fd);
        EXPECT_EQ(-1, e.openBus);
    }

    // The folder that SetUp exports as TMPDIR.
    std::string tmpDir;
};

// Returns n consecutive values, so a ring slot shows which sample landed in it: ramp(4, 1.0f)
// gives 1, 2, 3, 4.
std::vector<float> ramp(int n, float start)
{
    std::vector<float> samples(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        samples[static_cast<std::size_t>(k)] = start + static_cast<float>(k);
    return samples;
}
} // namespace

// An open on a bus with no object yet creates the object at full regionSize, writes the layout tag
// and starts writing at position zero.
TEST_F(EndpointTest, FirstOpenCreatesAndInitialisesTheRegion)
{
    VoiceBus::Endpoint endpoint;
    endpoint.open(2);

    ASSERT_NE(nullptr, endpoint.region);
    EXPECT_EQ(2, endpoint.openBus);
    EXPECT_GE(endpoint.fd, 0);
    EXPECT_FALSE(endpoint.versionMismatch);

    const auto bytes = readObject(2);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(VoiceBus::regionSize, bytes->size());
    EXPECT_EQ(VoiceBus::layoutMagic, magicOf(*bytes));
    EXPECT_EQ(0u, endpoint.region->writePos);
}

// A second open on a region that already holds the right tag must keep its contents. The writePos
// of 300, the single block and the sample value 300 at ring[299] all come from the first
// endpoint's publish of ramp(300, 1.0f).
TEST_F(EndpointTest, SecondEndpointMapsTheRegionWithoutClearingIt)
{
    VoiceBus::Endpoint first;
    first.senderId = 11;
    first.open(0);
    const auto block = ramp(300, 1.0f);
    ASSERT_TRUE(first.publish(block.data(), 300, 48000.0));
    const auto before = readObject(0);

    VoiceBus::Endpoint second;
    second.open(0);
    ASSERT_NE(nullptr, second.region);
    EXPECT_EQ(before, readObject(0));
    EXPECT_EQ(300u, second.region->writePos);
    EXPECT_EQ(1u, second.region->blockCounter);
    EXPECT_EQ(11u, second.region->senderId);
    EXPECT_EQ(300.0f, second.region->ring[299]);
}

// Each case plants a patterned region with a given tag. A zero tag is laid out afresh and gives no
// mismatch. The current layoutMagic is used as it stands. Any other tag flags a mismatch and
// leaves the region unchanged.
TEST_F(EndpointTest, WhatAnOpenDoesWithTheTagItFinds)
{
    struct Case
    {
        uint32_t magic;
        bool initialised;
        bool mismatch;
    };
    // Only the zero tag leads to initialisation, so zero is the only value with initialised true.
    const Case cases[] = {
        {0, true, false},
        {VoiceBus::layoutMagic, false, false},
        {1, false, true},
        {0xDEADBEEF, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.magic);
        const auto prepared = patternedRegion(c.magic);
        writeObject(5, prepared);

        VoiceBus::Endpoint endpoint;
        endpoint.open(5);
        ASSERT_NE(nullptr, endpoint.region);
        EXPECT_EQ(c.mismatch, endpoint.versionMismatch.load());

        // An initialised region should hold the tag in its first 4 bytes and zeros after them; the
        // other cases should still hold the planted bytes exactly.
        auto expected = prepared;
        if (c.initialised)
        {
            expected = patternedRegion(VoiceBus::layoutMagic);
            std::fill(expected.begin() + 4, expected.end(), 0);
        }
        EXPECT_EQ(expected, readObject(5));

        // A region of another layout is never written by the send side.
        const auto block = ramp(64, 0.5f);
        // publish should succeed exactly when the tag matched, so a mismatched region still equals
        // what was planted.
        EXPECT_EQ(!c.mismatch, endpoint.publish(block.data(), 64, 44100.0));
        if (c.mismatch)
        {
            EXPECT_EQ(prepared, readObject(5));
            // Counted as a fresh mapping, so that the status monitor starts its idle count again.
            EXPECT_EQ(1u, endpoint.openings());
        }
    }
}

// openings() increases by one on each successful open, even a reopen of the same bus, and close
// leaves it unchanged. Two opens, a close and one more open therefore end at 3.
TEST_F(EndpointTest, EveryMappingIsCountedAndNothingElse)
{
    VoiceBus::Endpoint endpoint;
    EXPECT_EQ(0u, endpoint.openings());
    endpoint.open(2);
    endpoint.open(2); // the same region again, most likely at the same address
    EXPECT_EQ(2u, endpoint.openings());
    endpoint.close();
    EXPECT_EQ(2u, endpoint.openings());
    endpoint.open(5);
    EXPECT_EQ(3u, endpoint.openings());
}

// A mismatch flag belongs only to the bus that raised it. After moving to bus 3 the flag is clear
// and publishing works again, while bus 1 still holds its planted bytes.
TEST_F(EndpointTest, SwitchingFromAMismatchedBusToAGoodOneResumesPublishing)
{
    writeObject(1, patternedRegion(1));
    VoiceBus::Endpoint endpoint;
    endpoint.open(1);
    ASSERT_TRUE(endpoint.versionMismatch);

    endpoint.open(3);
    EXPECT_FALSE(endpoint.versionMismatch);
    const auto block = ramp(32, 0.0f);
    EXPECT_TRUE(endpoint.publish(block.data(), 32, 44100.0));
    EXPECT_EQ(32u, endpoint.region->writePos);
    EXPECT_EQ(patternedRegion(1), readObject(1));
}

// takeOver rewrites a mismatched region so that it is byte for byte what initialise produces on a
// zeroed Region; after that, publishing is accepted.
TEST_F(EndpointTest, TakeOverLaysAMismatchedRegionOutAfresh)
{
    writeObject(4, patternedRegion(7));
    VoiceBus::Endpoint endpoint;
    endpoint.open(4);
    ASSERT_TRUE(endpoint.versionMismatch);

    endpoint.takeOver();
    EXPECT_FALSE(endpoint.versionMismatch);
    auto expected = VoiceBus::Region{};
    VoiceBus::initialise(expected);
    const auto* expectedBytes = reinterpret_cast<const unsigned char*>(&expected);
    EXPECT_EQ(Bytes(expectedBytes, expectedBytes + VoiceBus::regionSize), readObject(4));

    const auto block = ramp(8, 0.0f);
    EXPECT_TRUE(endpoint.publish(block.data(), 8, 44100.0));
}

// Closing unmaps the region but never deletes it. A later endpoint continues from the old
// position: 1000 samples plus 10 give writePos 1010, two blocks, and the new block begins at
// ring[1000].
TEST_F(EndpointTest, TheRegionOutlivesItsEndpointsAndALaterOneResumes)
{
    {
        VoiceBus::Endpoint endpoint;
        endpoint.open(6);
        const auto block = ramp(1000, 0.0f);
        endpoint.publish(block.data(), 1000, 44100.0);
        endpoint.close();
        expectClosed(endpoint);
        EXPECT_TRUE(readObject(6).has_value());
    }
    EXPECT_TRUE(readObject(6).has_value());

    VoiceBus::Endpoint later;
    later.open(6);
    const auto block = ramp(10, 5000.0f);
    later.publish(block.data(), 10, 44100.0);
    EXPECT_EQ(1010u, later.region->writePos);
    EXPECT_EQ(2u, later.region->blockCounter);
    EXPECT_EQ(5000.0f, later.region->ring[1000]);
}

// Each case plants a senderId, then publishes 16 samples starting at writePos 32760. A sender of
// 0, or our own 0x1235, adds no collision; any other id adds one. In every case the region ends up
// carrying our id and the new rate.
TEST_F(EndpointTest, PublishingFollowsTheProtocol)
{
    VoiceBus::Endpoint endpoint;
    endpoint.senderId = 0x1235;
    endpoint.open(0);
    auto& region = *endpoint.region;

    struct Case
    {
        uint64_t senderFound;
        int collisionsAdded;
    };
    const Case cases[] = {{0, 0}, {0x1235, 0}, {0x9999, 1}};
    for (const auto& c : cases)
    {
        region.senderId = c.senderFound;
        region.writePos = 32760;
        const int collisionsBefore = endpoint.collisionCount;
        const uint64_t blocksBefore = region.blockCounter;
        const auto block = ramp(16, 1.0f);

        ASSERT_TRUE(endpoint.publish(block.data(), 16, 96000.0));
        EXPECT_EQ(collisionsBefore + c.collisionsAdded, endpoint.collisionCount);
        EXPECT_EQ(0x1235u, region.senderId);
        EXPECT_EQ(96000.0, region.sampleRate);
        EXPECT_EQ(blocksBefore + 1, region.blockCounter);
        // The position keeps counting past the ring, 32760 + 16 = 32776, while the slot index
        // wraps. Samples 1 to 8 fill slots 32760 to 32767 and samples 9 to 16 fill slots 0 to 7.
        EXPECT_EQ(32776u, region.writePos);
        EXPECT_EQ(1.0f, region.ring[32760]);
        EXPECT_EQ(8.0f, region.ring[32767]);
        EXPECT_EQ(9.0f, region.ring[0]);
        EXPECT_EQ(16.0f, region.ring[7]);
    }
}

// writePos is a 32-bit count. Starting at 0xFFFFFFF8 (8 short of wrapping), adding 16 wraps it to
// 8. Its slot index, 32760, is the same as in the test above, so sample 16 lands in ring[7] here
// too.
TEST_F(EndpointTest, WriteResumesAcrossTheWrapOfTheThirtyTwoBitPosition)
{
    VoiceBus::Endpoint endpoint;
    endpoint.open(0);
    endpoint.region->writePos = 0xFFFFFFF8u;
    const auto block = ramp(16, 1.0f);
    endpoint.publish(block.data(), 16, 44100.0);
    EXPECT_EQ(8u, endpoint.region->writePos);
    EXPECT_EQ(16.0f, endpoint.region->ring[7]);
}

// With shared memory failing, the endpoint uses a plain file in TMPDIR. The file must end up at
// the same path whether or not TMPDIR ends in a slash.
TEST_F(EndpointTest, WithoutSharedMemoryTheFallbackFileIsUsed)
{
    for (const bool trailingSlash : {false, true})
    {
        SCOPED_TRACE(trailingSlash);
        ::setenv("TMPDIR", (tmpDir + (trailingSlash ? "/" : "")).c_str(), 1);
        fs::remove(fallbackFile(7));

        const SharedMemoryFails noSharedMemory;
        VoiceBus::Endpoint endpoint;
        endpoint.open(7);
        ASSERT_NE(nullptr, endpoint.region);
        const auto block = ramp(4, 1.0f);
        endpoint.publish(block.data(), 4, 44100.0);
        endpoint.close();

        // The fallback file for bus 7 is expected at the folder, a single slash, namePrefix() and
        // then "H". No shared-memory object may be created alongside it.
        const auto bytes = readFile(tmpDir + "/" + VoiceBus::namePrefix() + "H");
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(VoiceBus::regionSize, bytes->size());
        EXPECT_EQ(VoiceBus::layoutMagic, magicOf(*bytes));
        EXPECT_FALSE(readObject(7).has_value());

        // A later endpoint resumes on the file's write position.
        VoiceBus::Endpoint later;
        later.open(7);
        ASSERT_NE(nullptr, later.region);
        EXPECT_EQ(4u, later.region->writePos);
    }
}

// Each case plants something other than a plain file under the fallback name. The open must fail
// and leave the endpoint closed, the victim must keep its bytes, and nothing may be created at the
// dangling link's target.
TEST_F(EndpointTest, FallbackNameThatIsNotAPlainFileIsRefusedAndItsTargetUntouched)
{
    const auto victim = TestEnvironment::makeFolder("elsewhere") + "/victim";
    const Bytes victimBytes = {'k', 'e', 'e', 'p'};
    writeFile(victim, victimBytes);

    struct Case
    {
        const char* what;
        void (*plant)(const std::string& path, const std::string& victim);
    };
    const Case cases[] = {
        {"symbolic link", [](const std::string& p, const std::string& v) { fs::create_symlink(v, p); }},
        {"dangling link",
         [](const std::string& p, const std::string& v) { fs::create_symlink(v + ".new", p); }},
        {"hard link", [](const std::string& p, const std::string& v) { fs::create_hard_link(v, p); }},
        {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
        {"fifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0666); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto path = fallbackFile(3);
        fs::remove_all(path);
        c.plant(path, victim);

        const SharedMemoryFails noSharedMemory;
        VoiceBus::Endpoint endpoint;
        endpoint.open(3);
        expectClosed(endpoint);
        EXPECT_EQ(victimBytes, readFile(victim));
        EXPECT_FALSE(fs::exists(victim + ".new"));
        fs::remove_all(path);
    }
}

// Another local user can create a bus's object or file first, world-writable, to hear the voice or
// feed the receiver. Neither the endpoint nor a receiver's view may use it, nor write a byte to it.
TEST_F(EndpointTest, ARegionOfAnotherUserIsRefusedAndLeftUntouched)
{
    // Four runs: the planted region is either an object or a fallback file, and its tag is either
    // zero or the current one. A region owned by another user must be refused even when its tag
    // would be accepted.
    for (const bool inFallbackFile : {false, true})
        for (const uint32_t magic : {0u, VoiceBus::layoutMagic})
        {
            SCOPED_TRACE(testing::Message() << (inFallbackFile ? "file" : "object") << ", tag " << magic);
            TestEnvironment::removeRegions();
            fs::remove(fallbackFile(2));
            const auto planted = patternedRegion(magic);
            bool given = false;
            if (inFallbackFile)
            {
                writeFile(fallbackFile(2), planted);
                given = giveFileToAnotherUser(fallbackFile(2));
            }
            else
            {
                writeObject(2, planted);
                given = giveObjectToAnotherUser(2);
            }
            // Handing a file to another user needs privileges, so the test is skipped where that
            // is not possible.
            if (!given)
                GTEST_SKIP() << "this process may not give files to another user (not root)";

            // Shared memory is made to fail only for the file case, so that the endpoint reaches
            // the planted fallback file.
            std::optional<SharedMemoryFails> noSharedMemory;
            if (inFallbackFile)
                noSharedMemory.emplace();
            VoiceBus::Endpoint endpoint;
            endpoint.open(2);
            expectClosed(endpoint);
            const float block[4] = {1.0f, 2.0f, 3.0f, 4.0f};
            endpoint.publish(block, 4, 48000.0);
            EXPECT_EQ(planted, inFallbackFile ? readFile(fallbackFile(2)) : readObject(2));

            // The receiver's view reports the foreign owner and maps nothing.
            auto view = VoiceBus::RegionView::open(2, VoiceBus::RegionView::Access::readWrite);
            EXPECT_EQ(VoiceBus::RegionState::otherOwner, view.state);
            EXPECT_EQ(anotherUser, view.owner);
            EXPECT_EQ(nullptr, view.region);
        }
}

// A 10-byte object is grown to regionSize and then tagged, since its zero bytes read as an
// uninitialised tag.
TEST_F(EndpointTest, AShortObjectIsGrownAndInitialised)
{
    writeObject(2, Bytes(10, 0));
    VoiceBus::Endpoint endpoint;
    endpoint.open(2);
    ASSERT_NE(nullptr, endpoint.region);
    EXPECT_EQ(VoiceBus::regionSize, readObject(2)->size());
    EXPECT_EQ(VoiceBus::layoutMagic, magicOf(*readObject(2)));
}

// Each case runs in a forked child because the file-size limit and the SharedMemoryFails leaked
// with new both stay for the rest of the process. The child exits 0 only if the open failed
// cleanly. SIGXFSZ is ignored so that an attempt to grow the file returns an error instead of
// killing the child.
TEST_F(EndpointTest, AShortRegionThatCannotGrowFailsTheOpenInsteadOfFaulting)
{
    const auto shortRegion = Bytes(100, 0);
    writeObject(2, shortRegion);
    writeFile(fallbackFile(2), shortRegion);

    // A file size limit makes growing impossible, even for root. Run in a child so the limit
    // stays there.
    for (const bool sharedMemory : {true, false})
    {
        SCOPED_TRACE(sharedMemory);
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, 1000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            if (!sharedMemory)
                new SharedMemoryFails(); // stays for the life of the child
            VoiceBus::Endpoint endpoint;
            endpoint.open(2);
            ::_exit(endpoint.region == nullptr && endpoint.fd == -1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    // A failed attempt to grow must not have changed either short region.
    EXPECT_EQ(shortRegion, readObject(2));
    EXPECT_EQ(shortRegion, readFile(fallbackFile(2)));
}

// A TMPDIR that does not exist and no shared memory leave the endpoint with nowhere to map. It
// stays closed, counts no opening, and publish returns false.
TEST_F(EndpointTest, NoRegionAtAllLeavesTheEndpointClosed)
{
    ::setenv("TMPDIR", (tmpDir + "/does-not-exist").c_str(), 1);
    const SharedMemoryFails noSharedMemory;
    VoiceBus::Endpoint endpoint;
    endpoint.open(0);
    expectClosed(endpoint);
    EXPECT_EQ(0u, endpoint.openings());
    const auto block = ramp(4, 0.0f);
    EXPECT_FALSE(endpoint.publish(block.data(), 4, 44100.0));
}
