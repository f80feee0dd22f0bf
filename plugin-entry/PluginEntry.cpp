#include "plugin-entry/PluginEntry.h"

#include "editor/VoiceSendEditor.h"
#include "plugin/VoiceSendProcessor.h"
#include "settings/AppSettings.h"
#include "style/AppFonts.h"

float PluginEntry::interfaceScale()
{
    return AppFonts::scaleFromPercent(AppSettings::getInstance().uiScale);
}

// Read each time a window opens: the settings store is loaded once per process, on the first window.
juce::AudioProcessorEditor* VoiceSendProcessor::createEditor()
{
    return new VoiceSendEditor(*this, PluginEntry::interfaceScale());
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VoiceSendProcessor();
}
