#pragma once

// What every format's hosting test checks of the audio: the track passes bit for bit and the voice
// arrives on the bus, whichever wrapper (VST3, LV2) carries the plug-in.

#include "voicebus/RegionView.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstring>

namespace HostedAudio
{
inline juce::AudioBuffer<float> noise(int channels, int n, int seed)
{
    juce::Random random(seed);
    juce::AudioBuffer<float> block(channels, n);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            block.setSample(ch, i, random.nextFloat() * 2.0f - 1.0f);
    return block;
}

/** Twenty stereo blocks of 512: each comes back untouched and its average lands on bus A in order. */
inline void expectPassThroughAndVoiceOnBusA(juce::AudioPluginInstance& plugin)
{
    auto view = VoiceBus::RegionView::open(0, VoiceBus::RegionView::Access::readOnly);
    ASSERT_NE(nullptr, view.region) << VoiceBus::describe(view.state);
    const uint32_t start = view.region->writePos;

    juce::MidiBuffer midi;
    for (int seed = 1; seed <= 20; ++seed)
    {
        auto block = noise(2, 512, seed);
        const auto original = block;
        plugin.processBlock(block, midi);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(0,
                      std::memcmp(original.getReadPointer(ch), block.getReadPointer(ch), 512 * sizeof(float)))
                << "block " << seed << ", channel " << ch;

        const uint32_t blockStart = start + static_cast<uint32_t>((seed - 1) * 512);
        for (int i = 0; i < 512; ++i)
        {
            const float expected = (original.getSample(0, i) + original.getSample(1, i)) * 0.5f;
            ASSERT_EQ(expected,
                      view.region->ring[(blockStart + static_cast<uint32_t>(i)) & VoiceBus::ringMask]);
        }
    }
    EXPECT_EQ(start + 20 * 512, view.region->writePos);
    EXPECT_EQ(48000.0, view.region->sampleRate);
}

/** One stereo block: its average times `gain` lands on `bus`. */
inline void expectSentOn(juce::AudioPluginInstance& plugin, int bus, float gain)
{
    auto view = VoiceBus::RegionView::open(bus, VoiceBus::RegionView::Access::readOnly);
    ASSERT_NE(nullptr, view.region) << VoiceBus::describe(view.state);
    const uint32_t start = view.region->writePos;
    auto block = noise(2, 256, 99);
    const auto original = block;
    juce::MidiBuffer midi;
    plugin.processBlock(block, midi);
    ASSERT_EQ(start + 256, view.region->writePos);
    for (int i = 0; i < 256; ++i)
    {
        const float expected = ((original.getSample(0, i) + original.getSample(1, i)) * 0.5f) * gain;
        ASSERT_EQ(expected, view.region->ring[(start + static_cast<uint32_t>(i)) & VoiceBus::ringMask]) << i;
    }
}
} // namespace HostedAudio
