// For programs that host the built bundle: the plug-in inside names its regions as the product does,
// so these programs get a private /dev/shm instead of a name prefix, and see no system LV2 folder.

#include "devtools/host/PluginHost.h"
#include "support/TestEnvironment.h"
#include "voicebus/Region.h"

#include <gtest/gtest.h>

namespace TestEnvironment
{
bool sharedMemoryIsolated = false;
}

int main(int argc, char** argv)
{
    // Before any thread. The LV2 tests must find the build's bundle, never an installed copy.
    TestEnvironment::sharedMemoryIsolated =
        PluginHost::isolateSharedMemory() && PluginHost::hideSystemLv2Folders();
    TestEnvironment::enter(argv[0]);
    VoiceBus::setNamePrefix(VoiceBus::productNamePrefix); // the hosted plug-in's names
    testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    TestEnvironment::leave();
    return result;
}
