/*
 * Paints the dark rounded glass panel that FxLnF draws behind buttons and combo boxes. The panel
 * is a vertical gradient, a faint top highlight and an outline whose colour and width mark it
 * active or inactive.
 */
#include "style/VoiceStyle.h"

#include "style/Palette.h"
#include "style/ThemeManager.h"

namespace VoiceStyle
{
juce::ColourGradient glassFill(bool hovered, float x, float top, float bottom)
{
    return juce::ColourGradient(hovered ? Palette::glassTopHovered : Palette::glassTop, x, top,
                                hovered ? Palette::glassBottomHovered : Palette::glassBottom, x, bottom,
                                false);
}

juce::Colour glassOutline(bool hovered)
{
    return hovered ? Palette::outlineHovered : Palette::outline;
}

void glass(juce::Graphics& g, juce::Rectangle<float> area, const GlassLook& look)
{
    constexpr float corner = 2.0f;

    // Half a pixel in, so that the strokes fall on pixel centres.
    const float x = area.getX() + 0.5f;
    const float y = area.getY() + 0.5f;
    // A 104 x 24 area becomes 103 x 23 from (0.5, 0.5), so the stroke stays inside the area; jmax
    // stops areas under a pixel from going negative.
    const float w = juce::jmax(area.getWidth() - 1.0f, 0.0f);
    const float h = juce::jmax(area.getHeight() - 1.0f, 0.0f);

    g.setGradientFill(glassFill(look.hovered, x, y, y + h));
    g.fillRoundedRectangle(x, y, w, h, corner);

    // The highlight is inset 2 pixels at each end to clear the corners, and it is skipped when
    // nothing would be left.
    if (w - 4.0f > 0.0f)
    {
        g.setColour(Palette::glassHighlight);
        g.fillRect(x + 2.0f, y, w - 4.0f, 1.0f);
    }

    if (look.active)
    {
        // A fully transparent tint, which is the GlassLook default, falls back to the theme
        // accent.
        g.setColour(look.tint.getAlpha() != 0 ? look.tint : ThemeManager::get().currentTheme().accent());
        g.drawRoundedRectangle(x, y, w, h, corner, 1.5f);
    }
    else
    {
        g.setColour(glassOutline(look.hovered));
        g.drawRoundedRectangle(x, y, w, h, corner, 0.8f);
    }
}
} // namespace VoiceStyle
