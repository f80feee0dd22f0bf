#pragma once

#include <JuceHeader.h>

namespace VoiceStyle
{
/** How a glass panel looks. An active panel gets an outline in `tint`, or in the theme's accent when
    `tint` is fully transparent; `hovered` lightens the fill and the inactive outline. */
struct GlassLook
{
    bool active = false;
    bool hovered = false;
    juce::Colour tint = juce::Colours::transparentBlack;
};

/** Paints one dark rounded glass panel into `area`. */
void glass(juce::Graphics& g, juce::Rectangle<float> area, const GlassLook& look);

/** The panel's fill, running from `top` to `bottom` at `x`: also the knob's dial. */
juce::ColourGradient glassFill(bool hovered, float x, float top, float bottom);

/** The outline of an inactive panel: also the knob's ring. */
juce::Colour glassOutline(bool hovered);
} // namespace VoiceStyle
