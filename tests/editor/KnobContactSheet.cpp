// Writes a contact sheet of the knob and the glass controls in their states, for a person to look at:
// <build>/test-output/knob-and-button-states.png

#include "editor/VoiceKnob.h"
#include "style/FxLnF.h"
#include "style/VoiceStyle.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
// Everything is drawn at three times its size, so each column is 360 image pixels wide and each
// row 300 high.
constexpr float zoom = 3.0f;
constexpr int cellW = 120, cellH = 100;

// One control on the sheet: the label printed under it, its own size (used to centre it in its
// cell) and the code that paints it at the cell's origin.
struct Cell
{
    juce::String label;
    int w, h;
    std::function<void(juce::Graphics&)> draw;
};

Cell knobCell(juce::String label, int w, int h, double value, bool enabled, bool mouseOver)
{
    // The lambda captures by value because it runs after knobCell has returned. The knob is built
    // afresh on each draw and painted with the given hover state, with no real mouse.
    return {label, w, h,
            [=](juce::Graphics& g)
            {
                VoiceKnob knob("SEND");
                knob.setSize(w, h);
                knob.setRange(-12.0, 24.0, 0.5);
                knob.setTextValueSuffix(" dB");
                knob.setValue(value, juce::dontSendNotification);
                knob.setEnabled(enabled);
                knob.paintWithMouseState(g, mouseOver);
            }};
}

Cell buttonCell(juce::String label, bool on, bool highlighted)
{
    return {label, 84, 24,
            [=](juce::Graphics& g)
            {
                // A default FxLnF has scale 1.0, so the text is 9.5 high. The draw calls are made
                // directly; the highlighted flag stands for hover, and the down flag is always
                // false.
                FxLnF lnf;
                juce::TextButton button("SEND");
                button.setSize(84, 24);
                button.setToggleState(on, juce::dontSendNotification);
                lnf.drawButtonBackground(g, button, button.findColour(juce::TextButton::buttonColourId),
                                         highlighted, false);
                lnf.drawButtonText(g, button, highlighted, false);
            }};
}
} // namespace

TEST(ContactSheet, KnobAndButtonStates)
{
    std::vector<std::vector<Cell>> rows = {
        {knobCell("-12 idle", 52, 50, -12, true, false), knobCell("0 idle", 52, 50, 0, true, false),
         knobCell("+6 idle", 52, 50, 6, true, false), knobCell("+24 idle", 52, 50, 24, true, false),
         knobCell("0 hovered", 52, 50, 0, true, true), knobCell("+6 hovered", 52, 50, 6, true, true)},
        {knobCell("+6 disabled", 52, 50, 6, false, false),
         knobCell("+6 disabled, mouse", 52, 50, 6, false, true), knobCell("52x9", 52, 9, 6, true, false),
         knobCell("30x50 narrow", 30, 50, 6, true, true), knobCell("104x76", 104, 76, 18, true, true)},
        {buttonCell("off", false, false),
         buttonCell("off hovered", false, true),
         buttonCell("on", true, false),
         buttonCell("on hovered", true, true),
         {"combo box", 104, 24,
          [](juce::Graphics& g)
          {
              FxLnF lnf;
              juce::ComboBox box;
              box.setLookAndFeel(&lnf);
              box.setSize(104, 24);
              box.addItem("Bus A", 1);
              box.setSelectedId(1, juce::dontSendNotification);
              // paintEntireComponent also paints the box's children, so the selected item's text
              // shows as well as FxLnF's glass and chevron.
              box.paintEntireComponent(g, false);
              box.setLookAndFeel(nullptr);
          }},
         {"glass, red tint", 104, 24,
          [](juce::Graphics& g) {
              VoiceStyle::glass(g, {0, 0, 104, 24}, {.active = true, .tint = juce::Colour(0xffe11d48u)});
          }}},
    };

    // The sheet is as wide as the longest row of six cells: 2160 x 900 pixels at zoom 3.
    size_t columns = 0;
    for (const auto& row : rows)
        columns = std::max(columns, row.size());
    juce::Image sheet(juce::Image::ARGB, juce::roundToInt((float)(columns * cellW) * zoom),
                      juce::roundToInt((float)(rows.size() * cellH) * zoom), true, juce::SoftwareImageType());
    {
        juce::Graphics g(sheet);
        // This fill comes before the scale transform, so it covers the whole image.
        g.fillAll(juce::Colour(0xff1b1b24u)); // a window-like dark background
        g.addTransform(juce::AffineTransform::scale(zoom));
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t c = 0; c < rows[r].size(); ++c)
            {
                const auto& cell = rows[r][c];
                const int x = (int)c * cellW, y = (int)r * cellH;
                {
                    // The saved state undoes each cell's origin; setOrigin is relative, so without
                    // this the offsets would add up from cell to cell.
                    const juce::Graphics::ScopedSaveState state(g);
                    // A 52-wide knob starts (120 - 52) / 2 = 34 pixels into its column and 6 below
                    // the top.
                    g.setOrigin(x + (cellW - cell.w) / 2, y + 6);
                    cell.draw(g);
                }
                g.setColour(juce::Colours::grey);
                g.setFont(9.0f);
                // The label takes the last 14 rows of the cell, under the control.
                g.drawText(cell.label, x, y + cellH - 14, cellW, 12, juce::Justification::centred);
            }
    }

    const auto file = juce::File(TONQUILL_BUILD_DIR).getChildFile("test-output/knob-and-button-states.png");
    ASSERT_TRUE(file.getParentDirectory().createDirectory());
    // The old file is removed first because FileOutputStream writes onto the end of an existing
    // file.
    file.deleteFile();
    {
        juce::FileOutputStream out(file);
        ASSERT_TRUE(out.openedOk());
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(sheet, out));
    }
    // The stream's scope has closed, so the size counts everything written.
    EXPECT_GT(file.getSize(), 0);
    std::cout << "contact sheet: " << file.getFullPathName() << std::endl;
}
