#pragma once

/** Where processor and window meet. JUCE's createPluginFilter() and VoiceSendProcessor::createEditor()
    are defined here, so that the processor never includes the window. */
namespace PluginEntry
{
/** The interface scale the family's settings ask for (uiScale, limited to 100 ... 200 %) as a
    factor: the one the window is built with. Message thread. */
float interfaceScale();
} // namespace PluginEntry
