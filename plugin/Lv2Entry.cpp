// The LV2 library's plug-in entry point.
//
// JUCE's LV2 client refuses to start unless the host maps URIs, promises a bounded block length and
// states the maximum block length as an option. Minimal hosts such as lv2apply offer none of these,
// and the plug-in needs none of them: it has no parameters and no sequence traffic. This entry wraps
// JUCE's (compiled as tonquill_juce_lv2_descriptor, cmake/Lv2.cmake) and hands JUCE whatever the host
// left out: a URI map of its own, the bounded block length, and fallbackMaxBlockLength as the largest
// block. What a host does offer is passed through unchanged.

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" const LV2_Descriptor* tonquill_juce_lv2_descriptor(uint32_t index);

namespace
{
/** The largest block assumed of a host that states none (the processor still sends blocks of up
    to twice as many; longer ones pass through unsent). */
constexpr int32_t fallbackMaxBlockLength = 4096;

/** URIs numbered in the order they were first asked for, for hosts that map none. */
class FallbackUridMap
{
public:
    LV2_URID_Map feature{this, &FallbackUridMap::mapUri};

private:
    static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<FallbackUridMap*>(handle);
        const std::scoped_lock lock(self.mutex);
        for (size_t i = 0; i < self.uris.size(); ++i)
            if (self.uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        self.uris.emplace_back(uri);
        return static_cast<LV2_URID>(self.uris.size());
    }

    std::mutex mutex;
    std::vector<std::string> uris;
};

FallbackUridMap& fallbackUridMap()
{
    static FallbackUridMap map;
    return map;
}

bool is(const LV2_Feature& feature, const char* uri)
{
    return std::strcmp(feature.URI, uri) == 0;
}

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* hostFeatures)
{
    std::vector<const LV2_Feature*> features;
    const LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* hostOptions = nullptr;
    bool bounded = false;
    for (auto feature = hostFeatures; feature != nullptr && *feature != nullptr; ++feature)
    {
        if (is(**feature, LV2_URID__map))
            map = static_cast<const LV2_URID_Map*>((*feature)->data);
        else if (is(**feature, LV2_BUF_SIZE__boundedBlockLength))
            bounded = true;
        else if (is(**feature, LV2_OPTIONS__options))
        {
            hostOptions = static_cast<const LV2_Options_Option*>((*feature)->data);
            continue; // offered again below, completed
        }
        features.push_back(*feature);
    }

    const LV2_Feature mapFeature{LV2_URID__map, &fallbackUridMap().feature};
    if (map == nullptr)
    {
        map = &fallbackUridMap().feature;
        features.push_back(&mapFeature);
    }
    const LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    if (!bounded)
        features.push_back(&boundedFeature);

    const LV2_URID maxBlockLength = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    std::vector<LV2_Options_Option> options;
    bool statesMaximum = false;
    for (auto option = hostOptions; option != nullptr && option->key != 0; ++option)
    {
        options.push_back(*option);
        statesMaximum = statesMaximum || option->key == maxBlockLength;
    }
    if (!statesMaximum)
        options.push_back({LV2_OPTIONS_INSTANCE, 0, maxBlockLength, sizeof(fallbackMaxBlockLength),
                           map->map(map->handle, LV2_ATOM__Int), &fallbackMaxBlockLength});
    options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
    const LV2_Feature optionsFeature{LV2_OPTIONS__options, options.data()};
    features.push_back(&optionsFeature);
    features.push_back(nullptr);

    const LV2_Descriptor* juce = tonquill_juce_lv2_descriptor(0);
    return juce->instantiate(juce, sampleRate, bundlePath, features.data());
}
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    static const LV2_Descriptor descriptor = []
    {
        LV2_Descriptor wrapped = *tonquill_juce_lv2_descriptor(0);
        wrapped.instantiate = instantiate;
        return wrapped;
    }();
    return index == 0 ? &descriptor : nullptr;
}
