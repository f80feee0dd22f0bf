// The built bundle, loaded by path through JUCE's VST3 hosting exactly as a DAW loads it.

#include "HostedAudio.h"
#include "devtools/host/PluginHost.h"
#include "support/DamagedState.h"
#include "support/StateBlock.h"
#include "support/TestEnvironment.h"
#include "voicebus/RegionView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace TestEnvironment
{
extern bool sharedMemoryIsolated;
}

namespace
{
using Set = juce::AudioChannelSet;

class HostTest : public testing::Test
{
protected:
    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = PluginHost::load(PluginHost::builtBundle(), 48000.0, 512, error);
        EXPECT_NE(nullptr, instance) << error;
        return instance;
    }

    static void requireIsolation()
    {
        if (!TestEnvironment::sharedMemoryIsolated)
            GTEST_SKIP() << "no private /dev/shm here: the bus is left alone";
    }
};

// The host wraps the plug-in's own state block (IComponent) in an XML of its own.
juce::MemoryBlock componentStateOf(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState, component;
    instance.getStateInformation(hostState);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int)hostState.getSize());
    if (xml != nullptr)
        if (auto* child = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(child->getAllSubText());
    return component;
}

juce::MemoryBlock hostStateWithComponent(const std::string& componentBytes)
{
    juce::XmlElement xml("VST3PluginState");
    juce::MemoryBlock component(componentBytes.data(), componentBytes.size());
    xml.createNewChildElement("IComponent")->addTextElement(component.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(xml, hostState);
    return hostState;
}

// As a DAW restores a project: our block inside the host's own state.
void restoreComponent(juce::AudioPluginInstance& instance, const std::string& componentBytes)
{
    const auto hostState = hostStateWithComponent(componentBytes);
    instance.setStateInformation(hostState.getData(), (int)hostState.getSize());
}

} // namespace

TEST_F(HostTest, TheFactoryDescribesThePlugIn)
{
    const auto description = PluginHost::describe(PluginHost::builtBundle());
    ASSERT_NE(nullptr, description);
    EXPECT_EQ(juce::String("Tonquill FX"), description->name);
    EXPECT_EQ(juce::String("Brindlewick"), description->manufacturerName);
    EXPECT_EQ(juce::String(TONQUILL_VERSION), description->version);
    EXPECT_EQ(juce::String("Fx"), description->category);
    EXPECT_EQ(juce::String("VST3"), description->pluginFormatName);
    EXPECT_FALSE(description->isInstrument);
    EXPECT_EQ(2, description->numInputChannels);
    EXPECT_EQ(2, description->numOutputChannels);
}

TEST_F(HostTest, OnlyMonoOrStereoWithEqualSidesIsAccepted)
{
    auto plugin = load();
    ASSERT_NE(nullptr, plugin);
    plugin->releaseResources(); // only an inactive plug-in is asked about layouts
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::create5point1(), Set::create5point1(), false},
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(c.accepted, plugin->checkBusesLayoutSupported(layout))
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F(HostTest, TheOnlyParameterIsTheWrappersBypass)
{
    auto plugin = load();
    ASSERT_NE(nullptr, plugin);
    const auto& parameters = plugin->getParameters();
    ASSERT_EQ(1, parameters.size());
    EXPECT_EQ(juce::String("Bypass"), parameters[0]->getName(100));
    EXPECT_EQ(0, plugin->getLatencySamples());
    EXPECT_FALSE(plugin->acceptsMidi());
}

// The wrapper publishes a program list whenever there is a program; a nameless one fails
// Steinberg's validator.
TEST_F(HostTest, TheOneProgramHasAName)
{
    auto plugin = load();
    ASSERT_NE(nullptr, plugin);
    EXPECT_EQ(juce::StringArray{"Default"}, PluginHost::programListNames(*plugin));
}

TEST_F(HostTest, AudioPassesBitForBitAndTheVoiceArrivesOnBusA)
{
    requireIsolation();
    auto plugin = load();
    ASSERT_NE(nullptr, plugin);
    HostedAudio::expectPassThroughAndVoiceOnBusA(*plugin);
}

TEST_F(HostTest, StateRoundTripsThroughTheWrapperAndMovesTheBus)
{
    requireIsolation();
    auto first = load();
    ASSERT_NE(nullptr, first);
    const auto ours = StateBlock::withAttributes(R"(bus="2" enabled="1" gainDb="-6.0")");
    restoreComponent(*first, ours);

    // The wrapper hands our block back, followed by a private section of its own.
    const auto component = componentStateOf(*first);
    ASSERT_GE(component.getSize(), ours.size());
    EXPECT_EQ(ours, std::string(static_cast<const char*>(component.getData()), ours.size()));

    juce::MemoryBlock saved;
    first->getStateInformation(saved);
    first.reset();

    auto second = load();
    ASSERT_NE(nullptr, second);
    second->setStateInformation(saved.getData(), (int)saved.getSize());
    EXPECT_EQ(component, componentStateOf(*second));

    // The restored instance sends on bus C, 6 dB down.
    HostedAudio::expectSentOn(*second, 2, std::pow(10.0f, -6.0f * 0.05f));
}

// A damaged block in a project (it once made JUCE's XML parser loop for ever) must not freeze the
// DAW that opens it: the restore returns and the plug-in keeps its settings.
TEST_F(HostTest, ADamagedStateInTheProjectReturnsAndChangesNothing)
{
    requireIsolation();
    auto instance = load();
    ASSERT_NE(nullptr, instance);
    const auto before = StateBlock::withAttributes(R"(bus="3" enabled="0" gainDb="-2.0")");
    restoreComponent(*instance, before);

    restoreComponent(*instance, DamagedState::hangingBlock());

    const auto component = componentStateOf(*instance);
    ASSERT_GE(component.getSize(), before.size());
    EXPECT_EQ(before, std::string(static_cast<const char*>(component.getData()), before.size()));
}
