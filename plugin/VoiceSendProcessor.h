#pragma once

#include "plugin/SendPath.h"
#include "voicebus/Endpoint.h"

#include <JuceHeader.h>
#include <atomic>

/** The processor the host drives: passes the track through untouched and publishes a mono, trimmed
    copy of every block onto the chosen voice bus. The three send settings (sending, trim, bus) are
    not host parameters: the window changes them through the methods below, each of which tells the
    host that the saved state changed; a restored state sets them without telling it. The window is
    not known here: createEditor is defined where processor and window are joined (plugin-entry/). */
class VoiceSendProcessor : public juce::AudioProcessor
{
public:
    VoiceSendProcessor();
    ~VoiceSendProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** The trim knob's range. A restored trim above the top is applied as the top, so that what the
        knob shows is what is applied and no stored value can make the sent copy infinite. */
    static constexpr float minGainDb = -12.0f;
    static constexpr float maxGainDb = 24.0f;

    // What the window may change. Message thread: each stores the setting and tells the host that its
    // saved state changed, as the settings are not parameters it would see change otherwise.

    /** Starts or pauses sending; the track passes through either way. */
    void setSending(bool on);

    /** Sets the trim on the sent copy, in dB, as the knob gives it. */
    void setTrimDb(float db);

    /** Moves the endpoint to `newBus` (clamped) unless it already holds that bus's region; the host is
        told either way, as it is for every pick in the window. */
    void chooseBus(int newBus);

    /** Lays the mapped region of another layout out afresh in ours, once the window has seen it sit
        idle long enough; a region of our layout is left as it is. Not part of the saved state, so the
        host is not told. */
    void takeOverForeignBus();

    // What others read. Any thread may read the switch, the trim and the peak; the bus and the
    // endpoint are the message thread's, the rate and the scratch copy prepareToPlay's caller's.

    /** Counts the changes of bus, switch and trim: the setters' and those of a state the host restored
        (a preset recalled, an undo, a project reloaded in place). An open window shows the settings
        anew when it moves. */
    uint32_t settingsGeneration() const noexcept { return generation.load(std::memory_order_acquire); }

    bool isSending() const noexcept { return enabled.load(); }
    float trimDb() const noexcept { return gainDb.load(); }
    int busIndex() const noexcept { return bus; }

    /** The largest |sample| of the last block's sent copy, for display. */
    float sentPeak() const noexcept { return sendPeak.load(std::memory_order_relaxed); }

    /** The endpoint on the chosen bus, for reading: the status monitor looks at its region. */
    const VoiceBus::Endpoint& busEndpoint() const noexcept { return endpoint; }

    /** The rate and the scratch copy prepareToPlay set up. */
    double preparedSampleRate() const noexcept { return sampleRate; }
    const juce::AudioBuffer<float>& monoCopy() const noexcept { return monoBuffer; }

private:
    /** Moves the endpoint to `newBus` (clamped) unless it already holds that bus's region. */
    void selectBus(int newBus);
    void tellTheHostTheStateChanged();
    void settingsChanged() noexcept;

    // The tests reach the endpoint to stage what no host does (a mapping closed or made anew).
    friend struct VoiceSendProcessorProbe;

    // Written on the message thread, read by the audio thread.
    std::atomic<bool> enabled{true};
    std::atomic<float> gainDb{0.0f};
    std::atomic<uint32_t> generation{0}; // bumped on the message thread once a change is in effect
    // The endpoint publishes on the audio thread; it is opened, re-opened and closed on the message
    // thread (Endpoint.h tells how the two keep apart).
    VoiceBus::Endpoint endpoint;
    int32_t bus = 0;                     // message thread
    double sampleRate = 44100.0;         // set by prepareToPlay, read by the audio thread
    juce::AudioBuffer<float> monoBuffer; // sized by prepareToPlay, written by the audio thread
    std::atomic<float> sendPeak{0.0f};   // written by the audio thread, read for display
    SendPath::RememberedMix mixing;      // audio thread only

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VoiceSendProcessor)
};
