#include "plugin/VoiceSendProcessor.h"

#include "plugin/ProcessorState.h"
#include "plugin/SendPath.h"

VoiceSendProcessor::VoiceSendProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
    // An odd identity is never 0, the value that means "nobody has published yet".
    endpoint.senderId = static_cast<uint64_t>(juce::Random::getSystemRandom().nextInt64()) | 1u;
    endpoint.open(0);
}

VoiceSendProcessor::~VoiceSendProcessor() = default;

const juce::String VoiceSendProcessor::getName() const
{
    return "Tonquill FX";
}

void VoiceSendProcessor::prepareToPlay(double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate = newSampleRate;

    // Twice the announced block, so hosts that overshoot a little are still sent.
    const int length = 2 * std::max(maximumExpectedSamplesPerBlock, 64);
    if (monoBuffer.getNumChannels() != 1 || monoBuffer.getNumSamples() != length)
        monoBuffer.setSize(1, length);
}

void VoiceSendProcessor::releaseResources() {}

// The host's audio passes through untouched while a mono, trimmed copy is metered and published onto
// the voice bus. Audio thread: no allocation, no lock, no system call; the scratch buffer was sized
// by prepareToPlay.
void VoiceSendProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const SendPath::DenormalsFlushed noDenormals;

    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() <= 0 || n > monoBuffer.getNumSamples())
        return;

    const float* const* channels = buffer.getArrayOfReadPointers();
    const SendPath::Mix mix = mixing(buffer.getNumChannels(), gainDb.load());
    float* copy = monoBuffer.getWritePointer(0);

    // Sending, the pass writes each sample into the scratch copy and its ring slot at once, after
    // the header and before the write position, as publishing a finished copy would.
    float peak = 0.0f;
    const bool published =
        enabled.load() &&
        endpoint.publishInPlace(n, sampleRate,
                                [&](uint32_t from, uint32_t count, float* slots)
                                {
                                    const auto start = static_cast<int>(from);
                                    const auto end = start + static_cast<int>(count);
                                    peak = SendPath::largerPeak(
                                        peak, SendPath::mixRun(channels, mix, start, end, copy, slots));
                                });
    if (!published)
        peak = SendPath::mixRun(channels, mix, 0, n, copy, nullptr);

    // Only the window reads the peak, for display: it needs no ordering with the other stores, and
    // a sequentially consistent store would wait here for all of the block's stores to drain.
    sendPeak.store(peak, std::memory_order_relaxed);
}

double VoiceSendProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool VoiceSendProcessor::acceptsMidi() const
{
    return false;
}

bool VoiceSendProcessor::producesMidi() const
{
    return false;
}

bool VoiceSendProcessor::isMidiEffect() const
{
    return false;
}

bool VoiceSendProcessor::hasEditor() const
{
    return true;
}

int VoiceSendProcessor::getNumPrograms()
{
    return 1;
}

int VoiceSendProcessor::getCurrentProgram()
{
    return 0;
}

void VoiceSendProcessor::setCurrentProgram(int) {}

// Hosts and validators expect every program in the list the VST3 wrapper publishes to have a name.
const juce::String VoiceSendProcessor::getProgramName(int)
{
    return "Default";
}

void VoiceSendProcessor::changeProgramName(int, const juce::String&) {}

void VoiceSendProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    ProcessorState::write({bus, enabled.load(), gainDb.load()}, destData);
}

// An unusable block changes nothing at all; a usable one sets all three settings, those it does not
// mention to their defaults.
void VoiceSendProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto restored = ProcessorState::read(data, sizeInBytes, maxGainDb, SendPath::silenceFloorDb);
    if (!restored)
        return;
    selectBus(restored->bus);
    enabled.store(restored->enabled);
    gainDb.store(restored->gainDb);
    settingsChanged();
}

bool VoiceSendProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    const auto& out = layouts.getMainOutputChannelSet();
    return !in.isDisabled() && !out.isDisabled() && in == out &&
           (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

void VoiceSendProcessor::setSending(bool on)
{
    enabled.store(on);
    settingsChanged();
    tellTheHostTheStateChanged();
}

void VoiceSendProcessor::setTrimDb(float db)
{
    gainDb.store(db);
    settingsChanged();
    tellTheHostTheStateChanged();
}

void VoiceSendProcessor::chooseBus(int newBus)
{
    selectBus(newBus);
    settingsChanged();
    tellTheHostTheStateChanged();
}

void VoiceSendProcessor::takeOverForeignBus()
{
    // Laying out a region of our own afresh would wipe what its receiver is reading.
    if (endpoint.versionMismatch.load())
        endpoint.takeOver();
}

// Bumped after the settings are stored, while the window reads the count before them: a change that
// lands between its two reads shows again at its next tick.
void VoiceSendProcessor::settingsChanged() noexcept
{
    generation.fetch_add(1, std::memory_order_release);
}

// The send settings are not host parameters, so without this the host would not know that the
// project has unsaved changes.
void VoiceSendProcessor::tellTheHostTheStateChanged()
{
    updateHostDisplay(juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
}

void VoiceSendProcessor::selectBus(int newBus)
{
    newBus = VoiceBus::clampBus(newBus);
    if (newBus == bus && endpoint.region != nullptr)
        return;
    bus = newBus;
    endpoint.open(newBus);
}
