#pragma once

// Loads the plug-in the way a DAW does, through JUCE's own VST3 and LV2 hosting: used by the demo,
// the hosting tests, the loading benchmark and the installed package's check.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace PluginHost
{
/** The bundle this build made, and the one install_plugin puts into ~/.vst3. */
juce::File builtBundle();
juce::File installedBundle();

/** Scans `bundle` and creates its first plug-in, prepared for `sampleRate` and `blockSize`.
    Returns null and fills `error` when that fails. */
std::unique_ptr<juce::AudioPluginInstance> load(const juce::File& bundle, double sampleRate, int blockSize,
                                                juce::String& error);

/** Describes the plug-in found in `bundle` without creating it. */
std::unique_ptr<juce::PluginDescription> describe(const juce::File& bundle);

/** The LV2 bundle this build made (a folder "Tonquill FX.lv2") and the plug-in's LV2 URI. */
juce::File builtLv2Bundle();
juce::String lv2Uri();

/** The LV2 plug-in as JUCE's LV2 hosting finds it: in its default folders (~/.lv2, /usr/lib/lv2,
    /usr/local/lib/lv2) and then in `folders`. Where two folders hold it, the first found wins. */
std::unique_ptr<juce::PluginDescription> describeLv2(const juce::FileSearchPath& folders);

/** As describeLv2, then creates the plug-in, prepared for `sampleRate` and `blockSize`. Returns null
    and fills `error` when that fails. */
std::unique_ptr<juce::AudioPluginInstance> loadLv2(const juce::FileSearchPath& folders, double sampleRate,
                                                   int blockSize, juce::String& error);

/** The VST3 plug-in as JUCE's VST3 hosting finds it in its default folders (~/.vst3, /usr/lib/vst3,
    /usr/local/lib/vst3); null when it is in none. `bundle` is set to where it was found. */
std::unique_ptr<juce::PluginDescription> findInstalledVst3(juce::File& bundle);

/** Within the mount namespace isolateSharedMemory made: lays empty folders over the system's LV2
    folders, so that JUCE's LV2 hosting can find no installed copy of the plug-in, only the folders a
    test names. False when that failed. */
bool hideSystemLv2Folders();

/** Gives this process a private /dev/shm, so that the regions a hosted plug-in creates are seen by
    this process (and its children) only and never meet a running DAW's buses. Must be called before
    any thread starts. Needs the right to create a mount namespace (root); false when it was denied. */
bool isolateSharedMemory();
} // namespace PluginHost

namespace PluginHost
{
/** The names of the programs in the plug-in's VST3 program lists, read straight from its IUnitInfo as
    a DAW's preset browser (or Steinberg's validator) reads them. JUCE's own host shows them only for
    plug-ins with a program-change parameter. */
juce::StringArray programListNames(juce::AudioPluginInstance& instance);
} // namespace PluginHost
