#include "plugin/ProcessorState.h"

#include "plugin/StateShape.h"
#include "voicebus/Region.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace
{
constexpr std::string_view stateTagName{"TonquillFX"};
const juce::Identifier stateTag{stateTagName.data()};
const juce::Identifier busAttribute{"bus"};
const juce::Identifier enabledAttribute{"enabled"};
const juce::Identifier gainDbAttribute{"gainDb"};

// The text inside the binary frame, as getXmlFromBinary hands it to the parser: at most the declared
// length, at most what is there, and no further than the first 0 byte. Empty when the frame is unusable.
std::string_view stateText(const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 8)
        return {};
    const auto* bytes = static_cast<const char*>(data);
    const auto declared = static_cast<int>(juce::ByteOrder::littleEndianInt(bytes + 4));
    const int length = juce::jmin(sizeInBytes - 8, declared);
    if (length <= 0)
        return {};
    const std::string_view text(bytes + 8, static_cast<size_t>(length));
    return text.substr(0, text.find('\0'));
}
} // namespace

namespace ProcessorState
{
void write(const Settings& settings, juce::MemoryBlock& block)
{
    juce::XmlElement state(stateTag);
    state.setAttribute(busAttribute, settings.bus);
    state.setAttribute(enabledAttribute, settings.enabled ? 1 : 0);
    state.setAttribute(gainDbAttribute, static_cast<double>(settings.gainDb));
    block.reset();
    juce::AudioProcessor::copyXmlToBinary(state, block);
}

std::optional<Settings> read(const void* data, int sizeInBytes, float maxGainDb, float silencedGainDb)
{
    // JUCE's XML parser can loop, recurse or read past the end on hostile text, so only text of the
    // one shape this processor writes reaches it; anything else is unusable.
    if (!StateShape::hasStateShape(stateText(data, sizeInBytes), stateTagName))
        return std::nullopt;
    const auto state = juce::AudioProcessor::getXmlFromBinary(data, sizeInBytes);
    if (state == nullptr || !state->getTagName().equalsIgnoreCase(stateTag.toString()))
        return std::nullopt;

    Settings settings;
    settings.bus = VoiceBus::clampBus(state->getIntAttribute(busAttribute, 0));
    settings.enabled = state->getBoolAttribute(enabledAttribute, true);
    // Not a number silences the copy, as a trim at the silence floor does; it is kept as the floor
    // because JUCE cannot write NaN back (its number writer then converts NaN to int).
    const auto stored = static_cast<float>(state->getDoubleAttribute(gainDbAttribute, 0.0));
    settings.gainDb = std::isnan(stored) ? silencedGainDb : std::min(stored, maxGainDb);
    return settings;
}
} // namespace ProcessorState
