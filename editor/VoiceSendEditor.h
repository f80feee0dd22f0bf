#pragma once

#include "editor/ConnectionStatus.h"
#include "editor/VoiceKnob.h"
#include "plugin/VoiceSendProcessor.h"
#include "style/FxLnF.h"
#include "style/Palette.h"

#include <JuceHeader.h>

#include <functional>

namespace LevelMeter
{
/** Everything the meter and its readout show, for one level: equal looks paint equal pixels. */
struct Look
{
    float barEnd = 0.0f; // x where the level ends on the bar, within its drawable width
    int litZones = 0;    // how many zones, from the quietest, the level reaches
    juce::String readout;
    bool bright = false; // the readout shows a number rather than "--"
};

/** 20 log10(peak), floored at -100 dB; -100 for a peak at or below 0.00001. */
float levelDb(float peak) noexcept;

/** The readout: the level rounded half to even with " dB", or "--" at or below -99 dB. */
juce::String readout(float levelDb);
} // namespace LevelMeter

/** The plug-in's window: title, bus chooser, send switch, trim knob, level meter and status line.
    The controls change the processor's settings through the methods it keeps for the window. A 50 ms
    timer reads the status and the sent peak, and shows the settings in effect on the controls when
    they changed meanwhile, a state the host restored included (without telling the host of a change
    it made itself); it repaints the meter and its readout only when their look changes, the status
    line only when its text or colour does, and nothing at all while nothing shown changes. */
class VoiceSendEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    /** A window on `owner`, drawn at `interfaceScale` (1.0 ... 2.0), which whoever builds the window
        reads from the settings. */
    VoiceSendEditor(VoiceSendProcessor& owner, float interfaceScale);
    ~VoiceSendEditor() override;

    /** The interface scale the window was built with. */
    float interfaceScale() const noexcept { return scale; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;

    /** Shows the processor's bus, switch and trim on the controls, without telling anyone. */
    void showSettingsInEffect();

    /** The meter's look for `peak` in the current layout. */
    LevelMeter::Look meterLookFor(float peak) const;

    /** Where the status line is drawn. */
    juce::Rectangle<int> statusArea() const;

    /** The area to repaint when a part of the window drawn inside `part` changes. */
    juce::Rectangle<int> repaintArea(juce::Rectangle<int> part) const;

    // The tests look at the window's parts the way a user would, through these.
    friend struct VoiceSendEditorProbe;

    VoiceSendProcessor& proc;
    const float scale;
    ConnectionStatus::Monitor monitor;
    // The monitor's clock, monotonic, in milliseconds; the tests move it on instead of waiting.
    std::function<double()> clock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    FxLnF lnf{scale};
    juce::ComboBox busBox;
    juce::TextButton sendButton;
    VoiceKnob trimKnob{"SEND", scale};
    juce::Rectangle<float> meterBounds;
    juce::Rectangle<int> readoutBounds;
    juce::String statusText{"Starting..."};
    juce::Colour statusColour = Palette::dimText;
    float shownPeak = 0.0f;       // the peak the meter shows, read at the last tick; never the live one
    uint32_t shownGeneration = 0; // the processor's count of setting changes the controls show

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VoiceSendEditor)
};
