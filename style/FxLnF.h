#pragma once

#include <JuceHeader.h>

/** The plug-in's look: glass buttons and combo boxes, dark pop-up menus, text at the interface
    scale it is given (1.0 ... 2.0). */
class FxLnF : public juce::LookAndFeel_V4
{
public:
    explicit FxLnF(float interfaceScale = 1.0f);
    ~FxLnF() override = default;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool shouldDrawButtonAsHighlighted,
                        bool shouldDrawButtonAsDown) override;
    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;

private:
    const float scale;
};
