// tonquill-find-installed: says where JUCE's own VST3 and LV2 hosting find the plug-in in their
// default folders, as a DAW built on JUCE would on this machine. Used by scripts/check-package.sh
// with a throw-away HOME, so that only the system folders count. Prints one line per format,
// "VST3 <bundle>" or "VST3 -" and "LV2 <uri> <name>" or "LV2 -"; exits 0 when both were found.

#include "devtools/host/PluginHost.h"

#include <cstdio>

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::File vst3Bundle;
    const auto vst3 = PluginHost::findInstalledVst3(vst3Bundle);
    const auto lv2 = PluginHost::describeLv2({});
    std::printf("VST3 %s\n", vst3 != nullptr ? vst3Bundle.getFullPathName().toRawUTF8() : "-");
    std::printf("LV2 %s\n", lv2 != nullptr ? (lv2->fileOrIdentifier + " " + lv2->name).toRawUTF8() : "-");
    return vst3 != nullptr && lv2 != nullptr ? 0 : 1;
}
