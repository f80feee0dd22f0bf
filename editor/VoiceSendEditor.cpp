#include "editor/VoiceSendEditor.h"

#include "style/AppFonts.h"
#include "style/Palette.h"
#include "style/ThemeManager.h"
#include "style/VoiceStyle.h"

#include <cmath>
#include <limits>

namespace
{
using Palette::brightText;
using Palette::dimText;

struct MeterZone
{
    float fromDb, toDb;
    juce::Colour colour;
};

// From the quietest up; a level lights every zone whose start it reaches.
const MeterZone meterZones[] = {
    {-60.0f, -18.0f, Palette::quiet},
    {-18.0f, -6.0f, Palette::green},
    {-6.0f, -3.0f, Palette::amber},
    {-3.0f, 0.0f, Palette::red},
};

// Where the bar's drawable part lies inside the meter's bounds.
struct Bar
{
    float x0, y0, w, h;

    explicit Bar(juce::Rectangle<float> meter)
        : x0(meter.getX() + 2.0f), y0(meter.getY() + 2.5f), w(std::max(meter.getWidth() - 4.0f, 0.0f)),
          h(std::max(meter.getHeight() - 5.0f, 0.0f))
    {
    }

    float at(float db) const { return x0 + w * juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 60.0f); }
};

juce::Colour accent()
{
    return ThemeManager::get().currentTheme().accent();
}
} // namespace

namespace LevelMeter
{
float levelDb(float peak) noexcept
{
    // An infinite sample from a broken plug-in upstream reads as the loudest finite one, so the
    // readout never converts an infinite level to an integer.
    peak = std::min(peak, std::numeric_limits<float>::max());
    return peak > 0.00001f ? std::max(20.0f * std::log10(peak), -100.0f) : -100.0f;
}

juce::String readout(float levelDb)
{
    if (!(levelDb > -99.0f))
        return "--";
    // nearbyint rounds in the current mode, which is to-nearest with ties to even.
    return juce::String(static_cast<int>(std::nearbyint(levelDb))) + " dB";
}
} // namespace LevelMeter

VoiceSendEditor::VoiceSendEditor(VoiceSendProcessor& owner, float interfaceScale)
    : juce::AudioProcessorEditor(owner), proc(owner), scale(interfaceScale)
{
    setLookAndFeel(&lnf);

    for (int bus = 0; bus < VoiceBus::numBuses; ++bus)
        busBox.addItem(
            "Bus " + juce::String::charToString(static_cast<juce::juce_wchar>(VoiceBus::busLetter(bus))),
            bus + 1);
    busBox.onChange = [this] { proc.chooseBus(busBox.getSelectedId() - 1); };
    addAndMakeVisible(busBox);

    sendButton.setButtonText("SENDING");
    sendButton.setClickingTogglesState(true);
    sendButton.onClick = [this] { proc.setSending(sendButton.getToggleState()); };
    addAndMakeVisible(sendButton);

    trimKnob.setRange(VoiceSendProcessor::minGainDb, VoiceSendProcessor::maxGainDb, 0.5);
    trimKnob.setTextValueSuffix(" dB");
    trimKnob.resetValue = 0.0;
    trimKnob.hasReset = true;
    trimKnob.setTooltip("Trim on the SENT copy only - your track is untouched.\n"
                        "Raise it if the receiving Tonquill reads too quiet.");
    trimKnob.onValueChange = [this] { proc.setTrimDb(static_cast<float>(trimKnob.getValue())); };
    addAndMakeVisible(trimKnob);

    showSettingsInEffect();
    setSize(320, 190);
    shownPeak = proc.sentPeak();
    startTimer(50);
}

void VoiceSendEditor::showSettingsInEffect()
{
    // Read before the settings: a change that lands in between is shown again at the next tick.
    // The controls are set without notification, so none of their callbacks tells the processor.
    shownGeneration = proc.settingsGeneration();
    busBox.setSelectedId(proc.busIndex() + 1, juce::dontSendNotification);
    sendButton.setToggleState(proc.isSending(), juce::dontSendNotification);
    trimKnob.setValue(proc.trimDb(), juce::dontSendNotification);
}

VoiceSendEditor::~VoiceSendEditor()
{
    // The controls still point at lnf until this tells them otherwise; it outlives them all.
    setLookAndFeel(nullptr);
}

void VoiceSendEditor::resized()
{
    auto area = getLocalBounds().reduced(20);
    area.removeFromTop(30); // header band

    auto row = area.removeFromTop(24);
    busBox.setBounds(row.removeFromLeft(104));
    row.removeFromLeft(8);
    sendButton.setBounds(row.removeFromLeft(84));

    area.removeFromTop(12);

    auto knobRow = area.removeFromTop(50);
    trimKnob.setBounds(knobRow.removeFromLeft(52));
    knobRow.removeFromLeft(12);
    readoutBounds = knobRow.removeFromRight(52);
    knobRow.removeFromRight(6);
    meterBounds = knobRow.withHeight(12).withY(knobRow.getY() + (knobRow.getHeight() - 12) / 2).toFloat();
}

void VoiceSendEditor::paint(juce::Graphics& g)
{
    g.fillAll(Palette::windowFill);
    VoiceStyle::glass(g, getLocalBounds().reduced(10).toFloat(), {});

    const auto content = getLocalBounds().reduced(20);
    const auto header = content.withHeight(std::min(22, content.getHeight())).toFloat();

    g.setFont(AppFonts::bold(13.0f, scale));
    g.setColour(accent());
    g.drawText("Tonquill FX", header, juce::Justification::centredLeft, true);

    g.setFont(AppFonts::bold(9.0f, scale));
    g.setColour(dimText);
    g.drawText("VOICE SEND", header, juce::Justification::centredRight, true);

    const juce::Rectangle<float> frame(meterBounds.getX() + 0.5f, meterBounds.getY() + 0.5f,
                                       std::max(meterBounds.getWidth() - 1.0f, 0.0f),
                                       std::max(meterBounds.getHeight() - 1.0f, 0.0f));
    g.setColour(Palette::meterFill);
    g.fillRoundedRectangle(frame, 2.0f);
    g.setColour(Palette::outline);
    g.drawRoundedRectangle(frame, 2.0f, 0.8f);

    const auto look = meterLookFor(shownPeak);
    const Bar bar(meterBounds);
    int zone = 0;
    for (const auto& z : meterZones)
    {
        const float a = bar.at(z.fromDb);
        const float b = bar.at(z.toDb);
        const bool lit = zone++ < look.litZones;
        const float right = lit ? std::min(look.barEnd, b) : b;
        if (right > a)
        {
            g.setColour(z.colour.withAlpha(lit ? 0.85f : 0.16f));
            g.fillRect(juce::Rectangle<float>(a, bar.y0, right - a, bar.h));
        }
    }

    g.setFont(AppFonts::bold(9.5f, scale));
    g.setColour(look.bright ? brightText : dimText);
    g.drawText(look.readout, readoutBounds.toFloat(), juce::Justification::centredRight, true);

    g.setFont(AppFonts::bold(10.0f, scale));
    g.setColour(statusColour);
    g.drawText(statusText, statusArea().toFloat(), juce::Justification::centredLeft, true);
}

LevelMeter::Look VoiceSendEditor::meterLookFor(float peak) const
{
    const float levelDb = LevelMeter::levelDb(peak);
    LevelMeter::Look look;
    look.barEnd = Bar(meterBounds).at(levelDb);
    for (const auto& zone : meterZones)
        look.litZones += levelDb >= zone.fromDb ? 1 : 0;
    look.readout = LevelMeter::readout(levelDb);
    look.bright = levelDb > -99.0f;
    return look;
}

juce::Rectangle<int> VoiceSendEditor::statusArea() const
{
    const auto content = getLocalBounds().reduced(20);
    return content.withTop(content.getBottom() - std::min(20, content.getHeight()));
}

juce::Rectangle<int> VoiceSendEditor::repaintArea(juce::Rectangle<int> part) const
{
    // On to the window's right edge: where a clip's right edge cuts through a filled shape (the
    // panel's gradient), JUCE's renderer blends the clip's last column a shade darker than a full
    // repaint does. Left, top and bottom edges render exactly; right of these parts is only panel.
    return part.withRight(getWidth());
}

void VoiceSendEditor::timerCallback()
{
    if (proc.settingsGeneration() != shownGeneration)
        showSettingsInEffect();

    const auto verdict = monitor.tick(proc.busEndpoint(), proc.isSending(), proc.busIndex(), clock());
    if (verdict.takeOver)
        proc.takeOverForeignBus();

    // Only what looks different is repainted: an idle window costs next to nothing.
    if (verdict.text != statusText || verdict.colour != statusColour)
    {
        statusText = verdict.text;
        statusColour = verdict.colour;
        repaint(repaintArea(statusArea()));
    }

    const float peak = proc.sentPeak();
    const auto before = meterLookFor(shownPeak);
    const auto now = meterLookFor(peak);
    shownPeak = peak; // equal looks paint the same pixels, so this is safe even when nothing changes
    if (now.barEnd != before.barEnd || now.litZones != before.litZones)
        repaint(repaintArea(meterBounds.getSmallestIntegerContainer())); // the bar and its frame keep inside
    if (now.readout != before.readout || now.bright != before.bright)
        repaint(repaintArea(readoutBounds));
}
