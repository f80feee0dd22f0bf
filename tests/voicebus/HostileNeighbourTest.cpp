// What another local user, or a buggy program of our own, can do to a bus: /dev/shm and the fallback
// directory are writable by everyone, and any of the user's programs may truncate a region.

#include "SharedMemoryFault.h"
#include "support/RegionFiles.h"
#include "support/TestEnvironment.h"
#include "voicebus/Endpoint.h"
#include "voicebus/MappingGuard.h"
#include "voicebus/Receiver.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace RegionFiles;

namespace
{
class HostileNeighbour : public testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::removeRegions();
        tmpDir = TestEnvironment::makeFolder("tmp");
        ::setenv("TMPDIR", tmpDir.c_str(), 1);
    }

    void TearDown() override { TestEnvironment::removeRegions(); }

    std::string fallbackFile(int bus) const { return VoiceBus::fallbackPath(bus, tmpDir.c_str()); }

    std::string tmpDir;
};

std::string objectPath(int bus)
{
    return "/dev/shm" + VoiceBus::objectName(bus);
}

mode_t permissionsOf(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

/** Runs `body` in a child process and returns how it ended: its exit code, or 128 + the signal.
    Waits by polling, so that a child stuck in a blocking open fails the test instead of hanging it. */
int inChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) != child)
    {
        if (std::chrono::steady_clock::now() > giveUp)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1; // it hung
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

// The ring carries a microphone's voice: nobody else may read it, whatever the umask, and a region of
// ours that an older version left open to others is closed when the endpoint opens it.
TEST_F(HostileNeighbour, RegionsAreOwnerOnlyWhateverTheUmaskAndOpenOnesAreClosed)
{
    const mode_t oldMask = ::umask(0);
    for (const bool inFile : {false, true})
        for (const bool existing : {false, true})
        {
            SCOPED_TRACE(testing::Message()
                         << (inFile ? "file" : "object") << (existing ? ", existing 0666" : ", new"));
            TestEnvironment::removeRegions();
            std::filesystem::remove(fallbackFile(4));
            const auto path = inFile ? fallbackFile(4) : objectPath(4);
            if (existing)
            {
                inFile ? writeFile(path, patternedRegion(VoiceBus::layoutMagic))
                       : writeObject(4, patternedRegion(VoiceBus::layoutMagic));
                ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
            }
            std::optional<SharedMemoryFails> noSharedMemory;
            if (inFile)
                noSharedMemory.emplace();

            VoiceBus::Endpoint endpoint;
            endpoint.open(4);
            ASSERT_NE(nullptr, endpoint.region);
            EXPECT_EQ(0600u, permissionsOf(path));
        }
    ::umask(oldMask);
}

// Nothing under a region's name may make an open wait: a FIFO planted there would otherwise hang the
// host's message thread, or a reader, before it does anything.
TEST_F(HostileNeighbour, AFifoUnderARegionsNameIsRefusedWithoutWaiting)
{
    for (const bool inFile : {false, true})
    {
        SCOPED_TRACE(inFile ? "fallback file" : "shared-memory object");
        TestEnvironment::removeRegions();
        std::filesystem::remove(fallbackFile(2));
        ASSERT_EQ(0, ::mkfifo((inFile ? fallbackFile(2) : objectPath(2)).c_str(), 0666));
        const int ended = inChild(
            [&]
            {
                if (inFile)
                    new SharedMemoryFails(); // for the rest of the child's life
                VoiceBus::Endpoint endpoint;
                endpoint.open(2);
                const auto reading = VoiceBus::RegionView::open(2, VoiceBus::RegionView::Access::readOnly);
                const auto receiving = VoiceBus::RegionView::open(2, VoiceBus::RegionView::Access::readWrite);
                return endpoint.region == nullptr && reading.state == VoiceBus::RegionState::unusable &&
                               receiving.state == VoiceBus::RegionState::unusable
                           ? 0
                           : 1;
            });
        EXPECT_EQ(0, ended) << "-1: an open waited on the FIFO";
        std::filesystem::remove(inFile ? fallbackFile(2) : objectPath(2));
    }
}

// Owner-only regions cannot even be opened by another user: the view still says whose it is.
TEST_F(HostileNeighbour, AnotherUserSeesWhoseRegionItMayNotOpen)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    VoiceBus::Endpoint endpoint;
    endpoint.open(5);
    ASSERT_NE(nullptr, endpoint.region);

    const int ended = inChild(
        []
        {
            if (::setgid(anotherUser) != 0 || ::setuid(anotherUser) != 0)
                return 2;
            const auto view = VoiceBus::RegionView::open(5, VoiceBus::RegionView::Access::readWrite);
            return view.state == VoiceBus::RegionState::otherOwner && view.owner == 0 &&
                           view.region == nullptr
                       ? 0
                       : 1;
        });
    EXPECT_EQ(0, ended);
}

// A region cut short under a reader would kill it with SIGBUS at its next look. Watched, the reader
// finds the tag gone instead, learns why, and takes nothing from the ring; an unwatched mapping still
// faults as before, so the guard hides no other bug.
TEST_F(HostileNeighbour, AReaderSurvivesItsRegionBeingCutShortAndKnowsWhy)
{
    VoiceBus::Endpoint sender;
    sender.senderId = 3;
    sender.open(1);
    ASSERT_NE(nullptr, sender.region);
    const float block[4] = {1.0f, 2.0f, 3.0f, 4.0f};

    const int watched = inChild(
        [&]
        {
            VoiceBus::MappingGuard::install();
            auto view = VoiceBus::RegionView::open(1, VoiceBus::RegionView::Access::readWrite);
            if (view.region == nullptr)
                return 2;
            VoiceBus::Receiver receiver(*view.region);
            sender.publish(block, 4, 48000.0);
            const int fd = ::shm_open(VoiceBus::objectName(1).c_str(), O_RDWR, 0);
            if (::ftruncate(fd, 0) != 0)
                return 3;
            float out[8];
            const auto arrival = receiver.read(out, 8);
            return arrival.layoutLost && arrival.read == 0 && VoiceBus::MappingGuard::shrank(view.region) ? 0
                                                                                                          : 1;
        });
    EXPECT_EQ(0, watched);

    const int unwatched = inChild(
        []
        {
            VoiceBus::MappingGuard::install();
            const int fd = ::shm_open(VoiceBus::objectName(1).c_str(), O_RDWR, 0);
            if (::ftruncate(fd, VoiceBus::regionSize) != 0)
                return 3;
            auto* bytes = static_cast<volatile unsigned char*>(
                ::mmap(nullptr, VoiceBus::regionSize, PROT_READ, MAP_SHARED, fd, 0));
            if (::ftruncate(fd, 0) != 0)
                return 3;
            return static_cast<int>(bytes[0]);
        });
    EXPECT_EQ(128 + SIGBUS, unwatched);
}

// The guard watches a fixed number of mappings at a time. A region it cannot watch is refused rather
// than read unwatched, where its being cut short would kill the reader; once a view is let go, its
// place is free for the next.
TEST_F(HostileNeighbour, AReaderRefusesARegionTheGuardCannotWatch)
{
    VoiceBus::Endpoint sender;
    sender.senderId = 3;
    sender.open(2);
    ASSERT_NE(nullptr, sender.region);

    const int ended = inChild(
        []
        {
            VoiceBus::MappingGuard::install();
            std::vector<VoiceBus::RegionView> views;
            for (;;)
            {
                auto view = VoiceBus::RegionView::open(2, VoiceBus::RegionView::Access::readWrite);
                if (view.region == nullptr)
                {
                    if (view.state != VoiceBus::RegionState::unusable || view.error != ENOMEM)
                        return 1;
                    break;
                }
                views.push_back(std::move(view));
                if (views.size() > VoiceBus::MappingGuard::capacity)
                    return 2; // more than the guard can watch were mapped
            }
            if (views.size() != VoiceBus::MappingGuard::capacity)
                return 3;
            views.pop_back();
            const auto next = VoiceBus::RegionView::open(2, VoiceBus::RegionView::Access::readWrite);
            return next.region != nullptr && next.state == VoiceBus::RegionState::current ? 0 : 4;
        });
    EXPECT_EQ(0, ended) << "1: refused for another reason, 2: mapped unwatched, 3: refused too early, "
                           "4: a view let go left its place taken";
}
