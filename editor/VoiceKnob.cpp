/*
 * Draws and drives a rotary trim dial. The constructor sets up JUCE's Slider for vertical dragging
 * over a 270-degree sweep. The mouse handlers repaint when hover changes and handle the reset.
 * Painting takes every measure from layoutFor and the pointer angle from angleForValue. Hover
 * changes the colours and turns the text under the dial from the caption into the formatted value.
 */
#include "editor/VoiceKnob.h"

#include "style/AppFonts.h"
#include "style/Palette.h"
#include "style/ThemeManager.h"
#include "style/VoiceStyle.h"

#include <cmath>

VoiceKnob::VoiceKnob(juce::String captionText, float interfaceScale)
    : caption(std::move(captionText)), drawingScale(interfaceScale)
{
    setSliderStyle(juce::Slider::RotaryVerticalDrag);
    setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    setRotaryParameters(startAngle, endAngle, true);
    setVelocityBasedMode(false);
    // A vertical drag of 180 pixels covers the whole range, and with velocity mode off only
    // distance sets the change.
    setMouseDragSensitivity(180);
}

void VoiceKnob::mouseEnter(const juce::MouseEvent& e)
{
    juce::Slider::mouseEnter(e);
    // What paint draws depends on the hover state, so the new state has to be drawn.
    repaint();
}

void VoiceKnob::mouseExit(const juce::MouseEvent& e)
{
    juce::Slider::mouseExit(e);
    repaint();
}

void VoiceKnob::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (!hasReset)
    {
        // Without a reset value, the Slider's own double-click behaviour applies.
        juce::Slider::mouseDoubleClick(e);
        return;
    }
    // JUCE delivers mouse events to disabled components too; a disabled knob must keep its value.
    if (!isEnabled())
        return;
    // Synchronous notification runs onValueChange before this returns, so listeners hear the reset
    // at once.
    setValue(resetValue, juce::sendNotificationSync);
}

KnobLayout VoiceKnob::layoutFor(int w, int h, float scale)
{
    KnobLayout l;
    // A 50-pixel-high knob gives s = 1. For 52 x 50: side = 36, textH = 14, x0 = 8 and y0 = 0, so
    // the dial fills the top and the text the bottom 14 pixels.
    const float s = (float)h / 50.0f;
    // The dial is never wider than the knob and never under 12 pixels. When that floor exceeds h,
    // textH clamps to 0.
    const int side = juce::jmax(juce::jmin((int)std::roundf(36.0f * s), w), 12);
    const int textH = juce::jlimit(0, juce::jmax(h, 0), h - side);
    const int x0 = (w - side) / 2;
    const int y0 = (h - textH - side) / 2;
    l.dial = {x0, y0, side, side};
    l.text = {0, h - textH, w, textH};

    // k is 1 for a 36-pixel dial, so the constants below are in 36-pixel units. There, arcRadius =
    // 18 - 2.5 = 15.5, and the pointer runs from radius 8.5 to 13.5.
    const float k = (float)side / 36.0f;
    const float radius = (float)side / 2.0f;
    l.unit = k;
    l.centreX = (float)x0 + radius;
    l.centreY = (float)y0 + radius;
    l.trackWidth = 2.5f * k;
    l.arcRadius = radius - l.trackWidth;

    const float inset = 4.0f * k;
    const float bodySide = juce::jmax((float)side - 2.0f * inset, 0.0f);
    l.body = {(float)x0 + inset, (float)y0 + inset, bodySide, bodySide};
    l.outlineThickness = juce::jmax(0.8f * k, 0.8f);
    l.strokeThickness = juce::jmax(l.trackWidth, 2.5f);
    l.pointerInner = l.arcRadius - 7.0f * k;
    l.pointerOuter = l.arcRadius - 2.0f * k;
    l.pointerThickness = juce::jmax(1.6f * k, 1.6f);
    // At scale 2 and s = 1, 9 * s / scale is 4.5, which the floor lifts to 7.
    l.fontSize = juce::jmax(9.0f * s / scale, 7.0f);
    return l;
}

float VoiceKnob::angleForValue(double v, double min, double max)
{
    // An empty, inverted or NaN range puts the pointer at the start.
    if (!(max > min))
        return startAngle;
    const auto fraction = (float)((v - min) / (max - min));
    // The sweep is 1.5 pi from startAngle, so the range's midpoint gives 2 pi and the pointer
    // stands straight up.
    return startAngle + fraction * juce::MathConstants<float>::pi * 1.5f;
}

void VoiceKnob::paint(juce::Graphics& g)
{
    paintWithMouseState(g, isMouseOverOrDragging());
}

void VoiceKnob::paintWithMouseState(juce::Graphics& g, bool mouseOverOrDragging)
{
    // Recomputed on each paint from the current size, so a resize needs no cached layout.
    const auto l = layoutFor(getWidth(), getHeight(), drawingScale);
    const auto accent = ThemeManager::get().currentTheme().accent();

    const bool enabled = isEnabled();
    // A disabled knob never shows hover and draws its value parts at 38 % opacity.
    const bool hovered = enabled && mouseOverOrDragging;
    const float alpha = enabled ? 1.0f : 0.38f;
    const auto range = getRange();
    const float angle = angleForValue(getValue(), range.getStart(), range.getEnd());

    const auto dial = l.dial.toFloat();
    g.setGradientFill(VoiceStyle::glassFill(hovered, dial.getX(), dial.getY(), dial.getBottom()));
    g.fillEllipse(l.body);

    g.setColour(VoiceStyle::glassOutline(hovered).withMultipliedAlpha(alpha));
    g.drawEllipse(l.body, l.outlineThickness);

    const juce::PathStrokeType stroke(l.strokeThickness, juce::PathStrokeType::mitered,
                                      juce::PathStrokeType::butt);
    juce::Path track;
    track.addCentredArc(l.centreX, l.centreY, l.arcRadius, l.arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour(Palette::knobTrack);
    g.strokePath(track, stroke);

    // At the minimum the value arc would have no length, so it is skipped.
    if (std::abs(angle - startAngle) > 0.001f)
    {
        juce::Path arc;
        arc.addCentredArc(l.centreX, l.centreY, l.arcRadius, l.arcRadius, 0.0f, startAngle, angle, true);
        g.setColour(accent.withMultipliedAlpha(alpha));
        g.strokePath(arc, stroke);
    }

    const float sinA = std::sin(angle);
    const float cosA = std::cos(angle);
    g.setColour((hovered ? juce::Colours::white : Palette::brightText).withMultipliedAlpha(alpha));
    // Because screen y grows downward, sin gives x and -cos gives y, so angle 0 points up.
    g.drawLine(l.centreX + l.pointerInner * sinA, l.centreY - l.pointerInner * cosA,
               l.centreX + l.pointerOuter * sinA, l.centreY - l.pointerOuter * cosA, l.pointerThickness);

    g.setFont(AppFonts::bold(l.fontSize, drawingScale));
    g.setColour(hovered ? accent : Palette::dimText);
    // The text is kept to one line and squeezed horizontally to as little as 65 % before it is
    // shortened.
    g.drawFittedText(hovered ? getTextFromValue(getValue()) : caption, l.text, juce::Justification::centred,
                     1, 0.65f);
}
