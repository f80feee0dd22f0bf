/*
 * Paints the plug-in's buttons and combo boxes as glass panels through VoiceStyle::glass and
 * colours pop-up menus and combo-box text from Palette. Buttons read the accent from
 * ThemeManager's current theme on every paint, but the menu highlight takes the accent only once,
 * in the constructor. Button text uses AppFonts::bold at the scale given on construction.
 */
#include "style/FxLnF.h"

#include "style/AppFonts.h"
#include "style/Palette.h"
#include "style/ThemeManager.h"
#include "style/VoiceStyle.h"

namespace
{
juce::Colour accent()
{
    return ThemeManager::get().currentTheme().accent();
}
} // namespace

FxLnF::FxLnF(float interfaceScale) : scale(interfaceScale)
{
    setColour(juce::PopupMenu::backgroundColourId, Palette::glassTop);
    setColour(juce::PopupMenu::textColourId, Palette::brightText);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, accent().withAlpha(0.25f));
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
    setColour(juce::ComboBox::textColourId, Palette::brightText);
}

void FxLnF::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                 bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const bool on = button.getToggleState();
    const auto bounds = button.getLocalBounds().toFloat();
    // The backgroundColour argument is not used, and a pressed button gets the same lighter fill
    // as a hovered one.
    VoiceStyle::glass(
        g, bounds,
        {.active = on, .hovered = shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown, .tint = accent()});

    if (on)
    {
        g.setColour(accent().withAlpha(0.16f));
        // This tinted wash sits one pixel inside the outline. For an 84 x 24 button it covers 82 x
        // 22 from (1, 1), and jmax stops a button under 2 pixels from getting a negative size.
        g.fillRoundedRectangle(1.0f, 1.0f, juce::jmax(bounds.getWidth() - 2.0f, 0.0f),
                               juce::jmax(bounds.getHeight() - 2.0f, 0.0f), 2.0f);
    }
}

void FxLnF::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // The text is 9.5 high at scale 1.0 and 14.25 at 1.5.
    g.setFont(AppFonts::bold(9.5f, scale));
    g.setColour(button.getToggleState() ? Palette::brightText : Palette::dimText);
    g.drawText(button.getButtonText(), button.getLocalBounds().toFloat(), juce::Justification::centred, true);
}

void FxLnF::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                         juce::ComboBox& box)
{
    VoiceStyle::glass(g, {0.0f, 0.0f, (float)width, (float)height}, {.hovered = box.isMouseOver(false)});

    // At 104 x 24 the chevron's V runs from (88.5, 10.5) down to (92, 14) and back up to (95.5,
    // 10.5).
    const float cx = (float)width - 12.0f;
    const float cy = (float)height * 0.5f;
    juce::Path arrow;
    arrow.startNewSubPath(cx - 3.5f, cy - 1.5f);
    arrow.lineTo(cx, cy + 2.0f);
    arrow.lineTo(cx + 3.5f, cy - 1.5f);
    g.setColour(Palette::chevron);
    g.strokePath(arrow, juce::PathStrokeType(1.3f));
}
